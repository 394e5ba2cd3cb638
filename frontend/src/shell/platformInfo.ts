import { useEffect, useState } from "react";

/** Apple platforms name the modifier "Cmd"; everything else, Windows included, "Ctrl". */
export function isApplePlatform(nav: Pick<Navigator, "platform" | "userAgent"> = navigator): boolean {
  return /mac|iphone|ipad|ipod/i.test(`${nav.platform ?? ""} ${nav.userAgent ?? ""}`);
}

export function modifierLabel(): "Cmd" | "Ctrl" {
  return isApplePlatform() ? "Cmd" : "Ctrl";
}

/** Follows a media query live. */
export function useMediaQuery(query: string): boolean {
  const [matches, setMatches] = useState(() => window.matchMedia(query).matches);
  useEffect(() => {
    const list = window.matchMedia(query);
    const onChange = () => setMatches(list.matches);
    onChange();
    list.addEventListener("change", onChange);
    return () => list.removeEventListener("change", onChange);
  }, [query]);
  return matches;
}

export const COMPACT_LAYOUT_QUERY = "(max-width: 920px)";
