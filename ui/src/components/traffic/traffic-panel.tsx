// The traffic section of the Control tab, the Monitor tab and the offline view.
// It never calls the back end: `App` owns every input and the view state, and
// the panel asks for changes through `onViewChange` and `onPausedViewChange`.
// The panel also hosts the "Payload" dialog of the row being inspected.
import { Activity, Pause, Play } from "lucide-react";
import { useId, useMemo, useRef } from "react";

import { RecordingStatusAlert } from "@/components/recording-status-alert";
import { Alert, AlertDescription } from "@/components/ui/alert";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { Empty, EmptyDescription, EmptyHeader, EmptyIcon, EmptyTitle } from "@/components/ui/empty";
import { Field, FieldContent, FieldError, FieldLabel } from "@/components/ui/field";
import { Input } from "@/components/ui/input";
import { Label } from "@/components/ui/label";
import { NativeSelect, NativeSelectOption } from "@/components/ui/native-select";
import { Separator } from "@/components/ui/separator";
import { Switch } from "@/components/ui/switch";
import { groupTrafficRows, type TrafficRow } from "@/lib/traffic-rows";
import type {
  LiveSession,
  PausedView,
  Record as TrafficRecord,
  RecordingStatus,
  SessionFile,
  SessionMode,
  TrafficCounts,
  TrafficHistory,
} from "@/lib/types";
import { cn } from "@/lib/utils";

import { ChoiceToggle, FormatToggle } from "./format-toggle";
import { groupedNumber } from "@/lib/grouped-number";
import { PayloadDialog } from "./payload-dialog";
import { TrafficTable } from "./traffic-table";
import {
  groupingModeOf,
  parseGapText,
  parseTerminatorText,
  type DirectionFilter,
  type GroupingChoice,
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
  /** The tab in which the panel stands (the offline view passes the current tab). */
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
  /** Merge a partial change into the held view state. */
  onViewChange: (update: TrafficViewUpdate) => void;
  /** Store (pause) or drop (resume) the snapshot of the display. */
  onPausedViewChange: (paused: PausedView | null) => void;
}

const DIRECTION_OPTIONS = [
  { value: "all", text: "All" },
  { value: "TX", text: "TX" },
  { value: "RX", text: "RX" },
] as const;

function payloadTotals(records: readonly TrafficRecord[]): TrafficCounts {
  let TX = 0;
  let RX = 0;
  for (const record of records) {
    if (record.direction === "TX") TX += record.bytes.length;
    else if (record.direction === "RX") RX += record.bytes.length;
  }
  return { TX, RX, dropped: 0 };
}

export function TrafficPanel(props: TrafficPanelProps) {
  const { tab, document, history, pausedView, counts, view, onViewChange } = props;
  const headingId = useId();
  const viewport = useRef<HTMLDivElement | null>(null);

  const offline = document !== null;
  const paused = !offline && pausedView !== null;
  const belongs = offline || props.sessionMode === tab;
  const source = document?.records ?? (paused ? pausedView.history.records : history.records);

  const mode = useMemo(
    () => groupingModeOf(view.grouping, view.terminatorText, view.gapText),
    [view.grouping, view.terminatorText, view.gapText],
  );
  const groupedRows = useMemo(() => groupTrafficRows(source, mode), [source, mode]);
  const kept = useMemo(
    () =>
      offline || groupedRows.length <= LIVE_ROW_LIMIT ? groupedRows : groupedRows.slice(-LIVE_ROW_LIMIT),
    [groupedRows, offline],
  );
  const shown = useMemo(
    () => (view.filter === "all" ? kept : kept.filter((row) => row.direction === view.filter)),
    [kept, view.filter],
  );
  const hidden = groupedRows.length - kept.length;
  const documentTotals = useMemo(() => (document ? payloadTotals(document.records) : null), [document]);
  const totals = !belongs ? null : (documentTotals ?? (paused ? pausedView.counts : counts));

  const title = offline ? "Offline traffic" : tab === "monitor" ? "Captured traffic" : "Connection traffic";
  const port = document?.port ?? props.sessionPort;
  const monitorLive = !offline && tab === "monitor" && props.liveSession?.mode === "monitor";
  const dropped = document?.dropped ?? counts.dropped;
  const discarded = document?.discarded ?? history.discarded;

  const onInspect = (row: TrafficRow, button: HTMLElement) =>
    onViewChange({ inspectedRow: row, inspectButton: button, followLive: false });

  return (
    <>
      <section
        aria-labelledby={headingId}
        className={cn("flex flex-col gap-1 rounded-lg border p-1.5", props.desktop && "grow basis-0")}
      >
        <div className="flex flex-wrap items-center justify-between gap-2">
          <div className="flex min-w-0 items-center gap-2">
            <h2 id={headingId} className="text-sm font-semibold">
              {title}
            </h2>
            {belongs && port !== "" && <Badge variant="outline">{port}</Badge>}
          </div>
          <div className="flex flex-wrap items-center gap-2">
            <ChoiceToggle<DirectionFilter>
              label="Traffic direction"
              options={DIRECTION_OPTIONS}
              value={view.filter}
              onChange={(filter) => onViewChange({ filter })}
            />
            <FormatToggle label="Traffic format" value={view.format} onChange={(format) => onViewChange({ format })} />
            {monitorLive && (
              <Button
                variant="outline"
                size="sm"
                disabled={props.busy}
                onClick={() => props.onPausedViewChange(paused ? null : { history, counts })}
              >
                {paused ? (
                  <Play aria-hidden="true" data-icon="inline-start" />
                ) : (
                  <Pause aria-hidden="true" data-icon="inline-start" />
                )}
                {paused ? "Resume display" : "Pause display"}
              </Button>
            )}
          </div>
        </div>

        <GroupingRow view={view} onViewChange={onViewChange} />

        {tab === "monitor" && paused && (
          <p role="status" className="text-sm text-muted-foreground">
            Display paused. Capture is still running.
          </p>
        )}

        {/* The separators close the table off directly, without the section's gap. */}
        <Separator className="-mb-1" />
        {belongs && shown.length > 0 ? (
          <TrafficTable
            rows={shown}
            view={view.format}
            viewport={viewport}
            desktop={props.desktop}
            follow={view.followLive && !paused}
            onScrollAway={() => onViewChange({ followLive: false })}
            onInspect={onInspect}
          />
        ) : (
          <TrafficEmpty
            filteredOut={belongs && kept.length > 0}
            waiting={props.liveSession?.mode === tab}
            tab={tab}
          />
        )}
        <Separator className="-mt-1" />

        {/* As high as "Jump to latest", so that the table keeps its height when the button comes and goes. */}
        <div className="flex min-h-6 flex-wrap items-center justify-between gap-2 text-sm text-muted-foreground">
          <p className="tabular-nums">
            {`TX ${groupedNumber(totals?.TX ?? 0)} B · RX ${groupedNumber(totals?.RX ?? 0)} B`}
            {belongs && hidden > 0 && " · Showing latest 1,500 rows"}
          </p>
          {!offline && (
            <div className="flex items-center gap-3">
              {!view.followLive && !paused && (
                <Button variant="ghost" size="xs" onClick={() => onViewChange({ followLive: true })}>
                  Jump to latest
                </Button>
              )}
              <Label className="font-normal">
                <Switch
                  checked={view.followLive}
                  disabled={paused}
                  onCheckedChange={(followLive) => onViewChange({ followLive })}
                />
                Follow live
              </Label>
            </div>
          )}
        </div>
      </section>

      {belongs && !offline && props.recording !== null && <RecordingStatusAlert recording={props.recording} />}
      {belongs && dropped > 0 && (
        <Alert variant="destructive">
          <AlertDescription>
            {`${dropped} traffic records could not reach the live view. Byte totals are incomplete.`}
          </AlertDescription>
        </Alert>
      )}
      {belongs && discarded > 0 && (
        <Alert>
          <AlertDescription>{`${discarded} oldest records exceeded the session retention limit.`}</AlertDescription>
        </Alert>
      )}

      {belongs && (
        <PayloadDialog
          row={view.inspectedRow}
          inspectButton={view.inspectButton}
          viewport={viewport}
          view={view.format}
          onViewChange={(format) => onViewChange({ format })}
          onClose={() => onViewChange({ inspectedRow: null, inspectButton: null })}
        />
      )}
    </>
  );
}

const GROUPING_OPTIONS: readonly { value: GroupingChoice; text: string }[] = [
  { value: "raw", text: "Raw reads" },
  { value: "terminator", text: "Terminator" },
  { value: "gap", text: "Idle gap" },
];

// A label beside its control, both at their own width; an error stands under the control.
const INLINE_FIELD = "w-auto max-w-md *:data-[slot=field-label]:flex-none";

function GroupingRow({ view, onViewChange }: { view: TrafficViewState; onViewChange: (update: TrafficViewUpdate) => void }) {
  const selectId = useId();
  const terminatorId = useId();
  const gapId = useId();
  const terminatorInvalid = view.grouping === "terminator" && parseTerminatorText(view.terminatorText) === null;
  const gapInvalid = view.grouping === "gap" && parseGapText(view.gapText) === null;

  return (
    <div className="flex flex-wrap items-start gap-x-4 gap-y-1.5">
      <Field orientation="horizontal" className={INLINE_FIELD}>
        <FieldLabel htmlFor={selectId}>Group received bytes</FieldLabel>
        <NativeSelect
          id={selectId}
          size="sm"
          value={view.grouping}
          onChange={(event) => onViewChange({ grouping: event.target.value as GroupingChoice })}
        >
          {GROUPING_OPTIONS.map((option) => (
            <NativeSelectOption key={option.value} value={option.value}>
              {option.text}
            </NativeSelectOption>
          ))}
        </NativeSelect>
      </Field>
      {view.grouping === "terminator" && (
        <Field orientation="horizontal" className={INLINE_FIELD} data-invalid={terminatorInvalid || undefined}>
          <FieldLabel htmlFor={terminatorId} className="h-7">
            Terminator (Hex)
          </FieldLabel>
          <FieldContent className="w-48">
            <Input
              id={terminatorId}
              className="h-7 font-mono"
              value={view.terminatorText}
              aria-invalid={terminatorInvalid || undefined}
              onChange={(event) => onViewChange({ terminatorText: event.target.value })}
            />
            {terminatorInvalid && <FieldError>Enter 1 to 32 complete hex byte pairs. Showing raw reads.</FieldError>}
          </FieldContent>
        </Field>
      )}
      {view.grouping === "gap" && (
        <Field orientation="horizontal" className={INLINE_FIELD} data-invalid={gapInvalid || undefined}>
          <FieldLabel htmlFor={gapId} className="h-7">
            Idle gap (ms)
          </FieldLabel>
          <FieldContent className="w-48">
            <Input
              id={gapId}
              type="number"
              min={1}
              max={60000}
              className="h-7"
              value={view.gapText}
              aria-invalid={gapInvalid || undefined}
              onChange={(event) => onViewChange({ gapText: event.target.value })}
            />
            {gapInvalid && <FieldError>Enter a whole number from 1 to 60,000. Showing raw reads.</FieldError>}
          </FieldContent>
        </Field>
      )}
    </div>
  );
}

function TrafficEmpty({ filteredOut, waiting, tab }: { filteredOut: boolean; waiting: boolean; tab: TrafficTab }) {
  const [title, description] = filteredOut
    ? ["No traffic in this direction", "Choose All to see the session traffic."]
    : waiting
      ? ["No traffic yet", "Waiting for data."]
      : tab === "monitor"
        ? ["No traffic yet", "Select a COM port and start monitoring."]
        : ["No traffic yet", "Select a COM port and connect."];
  return (
    <Empty className="min-h-36 border">
      <EmptyHeader>
        <EmptyIcon variant="icon">
          <Activity aria-hidden="true" />
        </EmptyIcon>
        <EmptyTitle>{title}</EmptyTitle>
        <EmptyDescription>{description}</EmptyDescription>
      </EmptyHeader>
    </Empty>
  );
}
