// Pure helpers behind the traffic view: regrouping received records into
// rows, the texts in which payloads, terminators and times are shown, and the
// division of a row into the inspector's pages. Nothing here keeps state.
import type { Direction, Record as TrafficRecord } from "@/lib/types";

export type PayloadView = "text" | "hex";

/** One displayed row: a record as received, or received bytes regrouped. */
export interface TrafficRow {
  sequence: number;
  elapsedMs: number;
  direction: Direction;
  bytes: readonly number[];
  status?: number | null;
  transferred?: number | null;
  /** Index of the row's first byte in its first record; set on grouped rows. */
  offset?: number;
  /** Number of terminator bytes at the end of `bytes`; set when the row ended on one. */
  terminatorLength?: number;
}

export type GroupingMode =
  | { kind: "raw" }
  | { kind: "terminator"; bytes: readonly number[] }
  | { kind: "gap"; milliseconds: number };

const PREVIEW_BYTES = 128;
const PAGE_BYTES = 512;

/** The row's identity in the table: sequence and offset joined by a colon. */
export function trafficRowKey(row: TrafficRow): string {
  return `${row.sequence}:${row.offset ?? 0}`;
}

function isGroupable(record: TrafficRecord): boolean {
  return (
    record.direction === "RX" &&
    (record.status == null || record.status === 0) &&
    (record.transferred == null || record.transferred === record.bytes.length)
  );
}

/**
 * The row being grouped. Its bytes are kept as slices of the records they came
 * from and copied once, when the row closes: the whole history is regrouped on
 * every change, so this runs over up to 2 MiB of payload at a time.
 */
class OpenRow {
  private readonly slices: { bytes: readonly number[]; start: number; end: number }[] = [];
  private length = 0;

  constructor(
    private readonly sequence: number,
    private readonly elapsedMs: number,
    private readonly offset: number,
  ) {}

  append(bytes: readonly number[], start: number, end: number) {
    this.slices.push({ bytes, start, end });
    this.length += end - start;
  }

  finish(terminatorLength?: number): TrafficRow {
    let bytes: number[];
    if (this.slices.length === 1) {
      const only = this.slices[0];
      bytes = only.bytes.slice(only.start, only.end);
    } else {
      bytes = new Array<number>(this.length);
      let at = 0;
      for (const slice of this.slices) {
        for (let i = slice.start; i < slice.end; i += 1) bytes[at++] = slice.bytes[i];
      }
    }
    const row: TrafficRow = {
      sequence: this.sequence,
      elapsedMs: this.elapsedMs,
      direction: "RX",
      bytes,
      offset: this.offset,
    };
    if (terminatorLength !== undefined) row.terminatorLength = terminatorLength;
    return row;
  }
}

/**
 * For each prefix of the terminator, the length of its longest proper prefix
 * that is also its suffix: lets the match continue after a mismatch without
 * looking back, so a terminator split over reads is found in one pass.
 */
function fallbacks(terminator: readonly number[]): number[] {
  const result = new Array<number>(terminator.length).fill(0);
  let matched = 0;
  for (let i = 1; i < terminator.length; i += 1) {
    while (matched > 0 && terminator[i] !== terminator[matched]) matched = result[matched - 1];
    if (terminator[i] === terminator[matched]) matched += 1;
    result[i] = matched;
  }
  return result;
}

export function groupTrafficRows(
  records: readonly TrafficRecord[],
  mode: GroupingMode,
): readonly TrafficRow[] {
  if (mode.kind === "raw") return records;

  const terminator = mode.kind === "terminator" ? mode.bytes : null;
  const fallback = terminator === null ? [] : fallbacks(terminator);
  const rows: TrafficRow[] = [];
  let open: OpenRow | null = null;
  // How many terminator bytes the open row currently ends with.
  let matched = 0;
  let previous: TrafficRecord | null = null;

  for (const record of records) {
    if (!isGroupable(record)) {
      if (open !== null) rows.push(open.finish());
      open = null;
      matched = 0;
      rows.push(record);
      previous = null;
      continue;
    }
    if (
      previous !== null &&
      (record.sequence !== previous.sequence + 1 ||
        (mode.kind === "gap" && record.elapsedMs - previous.elapsedMs >= mode.milliseconds))
    ) {
      if (open !== null) rows.push(open.finish());
      open = null;
      matched = 0;
    }
    const payload = record.bytes;
    let start = 0;
    if (terminator !== null) {
      for (let index = 0; index < payload.length; index += 1) {
        const byte = payload[index];
        while (matched > 0 && terminator[matched] !== byte) matched = fallback[matched - 1];
        if (terminator[matched] === byte) matched += 1;
        if (matched === terminator.length) {
          open ??= new OpenRow(record.sequence, record.elapsedMs, start);
          open.append(payload, start, index + 1);
          rows.push(open.finish(terminator.length));
          open = null;
          matched = 0;
          start = index + 1;
        }
      }
    }
    if (start < payload.length) {
      open ??= new OpenRow(record.sequence, record.elapsedMs, start);
      open.append(payload, start, payload.length);
    }
    previous = record;
  }
  if (open !== null) rows.push(open.finish());
  return rows;
}

function hexPair(byte: number): string {
  return byte.toString(16).toUpperCase().padStart(2, "0");
}

function formatHex(bytes: readonly number[]): string {
  return bytes.map(hexPair).join(" ");
}

// The WHATWG decoder: malformed input becomes U+FFFD and a leading byte-order
// mark is dropped.
const utf8 = new TextDecoder("utf-8");
const CONTROL_CHARACTERS = /[\u0000-\u0008\u000B\u000C\u000E-\u001F\u007F]/g;

export function formatPayloadBytes(bytes: readonly number[], view: PayloadView): string {
  if (view === "hex") return formatHex(bytes);
  return utf8.decode(Uint8Array.from(bytes)).replace(CONTROL_CHARACTERS, "\u00B7");
}

export function formatTerminator(bytes: readonly number[], view: PayloadView): string {
  if (view === "hex") return formatHex(bytes);
  return bytes
    .map((byte) => {
      if (byte === 13) return "\\r";
      if (byte === 10) return "\\n";
      if (byte >= 32 && byte <= 126) return String.fromCharCode(byte);
      return `\\x${hexPair(byte)}`;
    })
    .join("");
}

/** Start of the row's terminator part: its length when it has none. */
function terminatorStart(row: TrafficRow): number {
  return row.bytes.length - (row.terminatorLength ?? 0);
}

export function formatRowText(
  row: TrafficRow,
  view: PayloadView,
  start = 0,
  end = row.bytes.length,
): string {
  const split = terminatorStart(row);
  const payload = formatPayloadBytes(row.bytes.slice(start, Math.min(end, split)), view);
  const terminator =
    end > split ? formatTerminator(row.bytes.slice(Math.max(start, split), end), view) : "";
  const separator = view === "hex" && payload !== "" && terminator !== "" ? " " : "";
  return payload + separator + terminator;
}

// Any run of white space, line breaks included.
const WHITE_SPACE_RUN = /\s+/gu;

/**
 * The table's one-line text of a row. Runs of white space are collapsed to one space here rather
 * than left to the cell's style: some engines drop a CR LF in a no-wrap cell instead of showing a
 * space, which runs the lines' words together.
 */
export function formatRowPreview(row: TrafficRow, view: PayloadView): string {
  return rowPreviewText(row, view).replace(WHITE_SPACE_RUN, " ");
}

function rowPreviewText(row: TrafficRow, view: PayloadView): string {
  const split = terminatorStart(row);
  if (split <= PREVIEW_BYTES) return formatRowText(row, view);
  const head = `${formatRowText(row, view, 0, PREVIEW_BYTES)}\u2026`;
  if (split === row.bytes.length) return head;
  const terminator = formatTerminator(row.bytes.slice(split), view);
  return view === "hex" ? `${head} ${terminator}` : head + terminator;
}

function pad(value: number, width: number): string {
  return String(value).padStart(width, "0");
}

export function formatElapsed(ms: number): string {
  if (ms < 999.95) return `${ms.toFixed(1)} ms`;
  const total = Math.floor(ms + 0.5);
  const millis = total % 1000;
  const totalSeconds = Math.floor(total / 1000);
  if (total < 60_000) return `${totalSeconds}.${pad(millis, 3)} s`;
  const seconds = totalSeconds % 60;
  const minutes = Math.floor(totalSeconds / 60) % 60;
  const hours = Math.floor(totalSeconds / 3600);
  const clock = `${pad(minutes, 2)}:${pad(seconds, 2)}.${pad(millis, 3)}`;
  return hours > 0 ? `${hours}:${clock}` : clock;
}

function isContinuationByte(byte: number): boolean {
  return (byte & 0xc0) === 0x80;
}

/**
 * Exclusive end offsets of the inspector's pages. A page holds 512 bytes,
 * stretched by up to 3 bytes to finish a UTF-8 character, and the page that
 * reaches the terminator takes all of it.
 */
export function payloadPageEnds(row: TrafficRow): number[] {
  const length = row.bytes.length;
  if (length === 0) return [0];
  const split = terminatorStart(row);
  const hasTerminator = split < length;
  const ends: number[] = [];
  let position = 0;
  while (position < length) {
    const tentative = Math.min(position + PAGE_BYTES, length);
    let end = tentative;
    while (
      end < length &&
      isContinuationByte(row.bytes[end]) &&
      end < split &&
      end - tentative < 3
    ) {
      end += 1;
    }
    if (hasTerminator && end >= split) end = length;
    ends.push(end);
    position = end;
  }
  return ends;
}
