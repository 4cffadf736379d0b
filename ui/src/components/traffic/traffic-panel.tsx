// The traffic section of the Control tab, the Monitor tab and the offline view.
// It never calls the back end: `App` owns every input and the view state, and
// the panel asks for changes through `onViewChange` and `onPausedViewChange`.
// The panel also hosts the "Payload" dialog of the row being inspected.
import { useMemo, useRef } from "react";

import { groupTrafficRows, type TrafficRow } from "@/lib/traffic-rows";
import type {
  LiveSession,
  PausedView,
  RecordingStatus,
  SessionFile,
  SessionMode,
  TrafficCounts,
  TrafficHistory,
} from "@/lib/types";

import { TrafficTable } from "./traffic-table";
import {
  groupingModeOf,
  type TrafficTab,
  type TrafficViewState,
  type TrafficViewUpdate,
} from "./traffic-view-state";

export {
  initialTrafficViewState,
  type DirectionFilter,
  type GroupingChoice,
  type TrafficTab,
  type TrafficViewState,
  type TrafficViewUpdate,
} from "./traffic-view-state";

/** Rows kept in the live view after grouping; an offline document shows all of its rows. */
export const LIVE_ROW_LIMIT = 1500;

export interface TrafficPanelProps {
  /** The tab in which the panel stands (the offline view passes the tab it covers). */
  tab: TrafficTab;
  /** The opened session file; it replaces every live source while open. */
  document: SessionFile | null;
  /** History of the current or last session. */
  history: TrafficHistory;
  /** Snapshot shown while the Monitor display is paused. */
  pausedView: PausedView | null;
  /** Counts of the current or last session. */
  counts: TrafficCounts;
  /** Recording status of the last poll. */
  recording: RecordingStatus | null;
  /** Port name of the current or last session. */
  sessionPort: string;
  /** Mode of the last session started. */
  sessionMode: SessionMode;
  liveSession: LiveSession | null;
  /** A start or stop is under way. */
  busy: boolean;
  /** True in the desktop program, false in browser mode. */
  desktop: boolean;
  view: TrafficViewState;
  /** Apply a partial change of the view state (merge it into the held state). */
  onViewChange: (update: TrafficViewUpdate) => void;
  /** Store (pause) or drop (resume) the snapshot of the display. */
  onPausedViewChange: (paused: PausedView | null) => void;
}

export function TrafficPanel(props: TrafficPanelProps) {
  const { document, history, pausedView, view, onViewChange } = props;
  const viewport = useRef<HTMLDivElement | null>(null);
  const paused = document === null && pausedView !== null;
  const source = document?.records ?? (paused ? pausedView.history.records : history.records);

  const mode = useMemo(
    () => groupingModeOf(view.grouping, view.terminatorText, view.gapText),
    [view.grouping, view.terminatorText, view.gapText],
  );
  const grouped = useMemo(() => groupTrafficRows(source, mode), [source, mode]);
  const offline = document !== null;
  const kept = useMemo(
    () => (offline || grouped.length <= LIVE_ROW_LIMIT ? grouped : grouped.slice(-LIVE_ROW_LIMIT)),
    [grouped, offline],
  );
  const shown = useMemo(
    () => (view.filter === "all" ? kept : kept.filter((row) => row.direction === view.filter)),
    [kept, view.filter],
  );

  const onInspect = (row: TrafficRow, button: HTMLElement) =>
    onViewChange({ inspectedRow: row, inspectButton: button, followLive: false });

  return (
    <section className="rounded-lg border">
      <TrafficTable
        rows={shown}
        view={view.format}
        viewport={viewport}
        desktop={props.desktop}
        follow={view.followLive && !paused}
        onScrollAway={() => onViewChange({ followLive: false })}
        onInspect={onInspect}
      />
    </section>
  );
}
