import { ipcSession } from "./session";

/** The address from which the page's audio element plays a recording's file. */
export function assetUrl(filePath: string): string {
  return `/asset/${encodeURIComponent(filePath)}?token=${encodeURIComponent(ipcSession().token)}`;
}
