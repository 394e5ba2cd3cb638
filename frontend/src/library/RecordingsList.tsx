import { useLayoutEffect, useRef, useState, type DragEvent, type KeyboardEvent } from "react";
import type { Folder, Recording } from "../ipc";
import { useI18n } from "../i18n/i18n";
import { formatLength } from "../shell/clock";
import { DRAG_RECORDINGS, folderPathLabel, type FolderFilter } from "./folders";
import { formatRecordingDay } from "./format";
import { MiniWave } from "./MiniWave";

export const ROW_HEIGHT = 72;
const OVERSCAN = 6;
const UNMEASURED_ROWS = 8;

export interface RecordingsListProps {
  rows: Recording[];
  folders: Folder[];
  filter: FolderFilter;
  selectedId: string | null;
  selectMode: boolean;
  checked: ReadonlySet<string>;
  draggable: boolean;
  emptyMessage: string;
  onRowClick: (recording: Recording) => void;
  onDragCount: (count: number | null) => void;
}

/** The recordings, drawing only the rows in view and a few around them. */
export function RecordingsList(props: RecordingsListProps) {
  const { rows, selectMode, checked, draggable, emptyMessage, onDragCount } = props;
  const { t, tp, locale } = useI18n();
  const scroller = useRef<HTMLDivElement>(null);
  const ghost = useRef<HTMLDivElement>(null);
  const [viewport, setViewport] = useState({ top: 0, height: 0 });
  const pendingFocus = useRef<number | null>(null);

  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const measure = () => setViewport({ top: el.scrollTop, height: el.clientHeight });
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  useLayoutEffect(() => {
    if (pendingFocus.current === null) return;
    const index = pendingFocus.current;
    pendingFocus.current = null;
    scroller.current?.querySelector<HTMLElement>(`[data-index="${index}"] .row-main`)?.focus();
  });

  let first = 0;
  let last = Math.min(rows.length, UNMEASURED_ROWS) - 1;
  if (viewport.height > 0) {
    first = Math.max(0, Math.floor(viewport.top / ROW_HEIGHT) - OVERSCAN);
    last = Math.min(rows.length - 1, Math.ceil((viewport.top + viewport.height) / ROW_HEIGHT) + OVERSCAN);
  }

  const now = new Date();

  const onDragStart = (e: DragEvent) => {
    if (!e.dataTransfer.types.includes(DRAG_RECORDINGS)) return;
    let count = 1;
    try {
      const ids: unknown = JSON.parse(e.dataTransfer.getData(DRAG_RECORDINGS));
      if (Array.isArray(ids)) count = ids.length;
    } catch {
      count = 1;
    }
    if (ghost.current) {
      ghost.current.textContent = tp("fd.dragCount", count);
      e.dataTransfer.setDragImage(ghost.current, 12, 12);
    }
    onDragCount(count);
  };

  // The arrow keys walk the rows, also into those not drawn yet.
  const onKeyDown = (e: KeyboardEvent) => {
    const index = Number((e.target as HTMLElement).closest<HTMLElement>("[data-index]")?.dataset.index);
    if (Number.isNaN(index)) return;
    let next = index;
    if (e.key === "ArrowDown") next = Math.min(rows.length - 1, index + 1);
    else if (e.key === "ArrowUp") next = Math.max(0, index - 1);
    else if (e.key === "Home") next = 0;
    else if (e.key === "End") next = rows.length - 1;
    else return;
    e.preventDefault();
    const el = scroller.current!;
    const top = next * ROW_HEIGHT;
    if (top < el.scrollTop) el.scrollTop = top;
    else if (top + ROW_HEIGHT > el.scrollTop + el.clientHeight) el.scrollTop = top + ROW_HEIGHT - el.clientHeight;
    pendingFocus.current = next;
    setViewport({ top: el.scrollTop, height: el.clientHeight });
  };

  return (
    <div
      ref={scroller}
      className="rec-list"
      onScroll={(e) => setViewport({ top: e.currentTarget.scrollTop, height: e.currentTarget.clientHeight })}
      onDragStart={draggable ? onDragStart : undefined}
      onDragEnd={draggable ? () => onDragCount(null) : undefined}
      onKeyDown={onKeyDown}
    >
      {rows.length === 0 ? (
        <p className="rec-list-empty">{emptyMessage}</p>
      ) : (
        <div className="rec-list-inner" role="list" style={{ height: rows.length * ROW_HEIGHT }}>
          {rows.slice(first, last + 1).map((recording, offset) => {
            const index = first + offset;
            return (
              <RecordingRow
                key={recording.id}
                index={index}
                recording={recording}
                dayLabel={formatRecordingDay(recording.date, now, locale, t)}
                folderPath={
                  props.filter === "all" && recording.folderId && props.folders.some((f) => f.id === recording.folderId)
                    ? folderPathLabel(props.folders, recording.folderId)
                    : null
                }
                folderColor={props.folders.find((f) => f.id === recording.folderId)?.color ?? null}
                selected={recording.id === props.selectedId}
                selectMode={selectMode}
                checked={checked.has(recording.id)}
                draggable={draggable}
                checkedIds={checked}
                onClick={() => props.onRowClick(recording)}
              />
            );
          })}
        </div>
      )}
      <div ref={ghost} className="drag-ghost" aria-hidden />
    </div>
  );
}

function RecordingRow({
  index,
  recording,
  dayLabel,
  folderPath,
  folderColor,
  selected,
  selectMode,
  checked,
  checkedIds,
  draggable,
  onClick,
}: {
  index: number;
  recording: Recording;
  dayLabel: string;
  folderPath: string | null;
  folderColor: string | null;
  selected: boolean;
  selectMode: boolean;
  checked: boolean;
  checkedIds: ReadonlySet<string>;
  draggable: boolean;
  onClick: () => void;
}) {
  const { t } = useI18n();
  const onDragStart = (e: DragEvent) => {
    const ids = checked ? [...checkedIds] : [recording.id];
    e.dataTransfer.setData(DRAG_RECORDINGS, JSON.stringify(ids));
    e.dataTransfer.effectAllowed = "move";
  };
  return (
    <div
      className="rec-row"
      role="listitem"
      data-index={index}
      data-selected={selected || undefined}
      data-checked={(selectMode && checked) || undefined}
      style={{ top: index * ROW_HEIGHT, animationDelay: index < 10 ? `${index * 0.03}s` : undefined }}
      draggable={draggable}
      onDragStart={draggable ? onDragStart : undefined}
    >
      {selectMode && (
        <input
          type="checkbox"
          className="rec-check"
          checked={checked}
          aria-label={t("fd.selectRow", { title: recording.title })}
          onChange={onClick}
        />
      )}
      <button type="button" className="row-main" aria-current={selected || undefined} onClick={onClick}>
        <span className="rec-title" title={recording.title}>
          {recording.title}
        </span>
        <span className="rec-meta">
          {dayLabel} · {formatLength(recording.duration)}
          {folderPath && (
            <span className="rec-folder">
              <span className="folder-dot" style={{ background: folderColor ?? "var(--text-3)" }} aria-hidden />
              <span className="ellipsis">{folderPath}</span>
            </span>
          )}
        </span>
        <MiniWave peaks={recording.previewPeaks} />
      </button>
    </div>
  );
}
