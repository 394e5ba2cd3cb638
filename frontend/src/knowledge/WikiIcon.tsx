import { BookOpen } from "lucide-react";

/** A wiki's coloured book, in the lists and the picker. */
export function WikiIcon({ color, large = false }: { color: string | null; large?: boolean }) {
  return (
    <span className="kb-icon" data-large={large || undefined} style={{ background: color ?? "var(--text-3)" }} aria-hidden>
      <BookOpen size={large ? 16 : 12} />
    </span>
  );
}
