import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { ChevronDown, Folder as FolderIcon, Inbox } from "lucide-react";
import type { Folder } from "../ipc";
import { useI18n } from "../i18n/i18n";
import { buildFolderTree, flattenTree, folderPathLabel } from "./folders";

/** "Move to…": the folders in tree order, "No project" first. */
export function MoveToMenu({
  folders,
  disabled,
  onMove,
}: {
  folders: Folder[];
  disabled: boolean;
  onMove: (folderId: string | null) => void;
}) {
  const { t } = useI18n();
  const [open, setOpen] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const nodes = flattenTree(buildFolderTree(folders));

  useEffect(() => {
    if (disabled) setOpen(false);
  }, [disabled]);

  useEffect(() => {
    if (!open) return;
    menu.current?.querySelector<HTMLElement>("[role=menuitem]")?.focus();
    const onPointerDown = (e: PointerEvent) => {
      const target = e.target as Node;
      if (!menu.current?.contains(target) && !button.current?.contains(target)) setOpen(false);
    };
    document.addEventListener("pointerdown", onPointerDown);
    return () => document.removeEventListener("pointerdown", onPointerDown);
  }, [open]);

  const choose = (folderId: string | null) => {
    setOpen(false);
    onMove(folderId);
  };

  const onMenuKeyDown = (e: KeyboardEvent) => {
    const items = [...(menu.current?.querySelectorAll<HTMLElement>("[role=menuitem]") ?? [])];
    const at = items.indexOf(document.activeElement as HTMLElement);
    const focus = (i: number) => items[(i + items.length) % items.length]?.focus();
    switch (e.key) {
      case "ArrowDown":
        e.preventDefault();
        focus(at + 1);
        break;
      case "ArrowUp":
        e.preventDefault();
        focus(at - 1);
        break;
      case "Home":
        e.preventDefault();
        focus(0);
        break;
      case "End":
        e.preventDefault();
        focus(items.length - 1);
        break;
      case "Escape":
        e.preventDefault();
        e.stopPropagation();
        setOpen(false);
        button.current?.focus();
        break;
      case "Tab":
        setOpen(false);
        break;
    }
  };

  return (
    <div className="move-menu">
      <button
        ref={button}
        type="button"
        className="button small"
        disabled={disabled}
        title={t("fd.moveToAria")}
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
        onKeyDown={(e) => {
          if (e.key === "ArrowDown" || e.key === "ArrowUp") {
            e.preventDefault();
            setOpen(true);
          }
        }}
      >
        {t("fd.moveTo")}
        <ChevronDown size={12} aria-hidden />
      </button>
      {open && (
        <div ref={menu} className="menu" role="menu" aria-label={t("fd.moveToAria")} onKeyDown={onMenuKeyDown}>
          <button type="button" role="menuitem" tabIndex={-1} className="menu-item" onClick={() => choose(null)}>
            <Inbox size={14} aria-hidden />
            {t("fd.moveToNone")}
          </button>
          {nodes.length > 0 && <div className="menu-separator" role="separator" />}
          {nodes.map(({ folder, depth }) => (
            <button
              key={folder.id}
              type="button"
              role="menuitem"
              tabIndex={-1}
              className="menu-item"
              style={{ paddingLeft: 8 + 14 * depth }}
              title={folderPathLabel(folders, folder.id)}
              onClick={() => choose(folder.id)}
            >
              <FolderIcon size={14} style={{ color: folder.color ?? "var(--text-3)" }} aria-hidden />
              <span className="ellipsis">{folder.name}</span>
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
