// Values exchanged with the back ends, with the key names the desktop program writes and reads,
// and the front end's own session records built from them.

/** Direction of a traffic record: "TX" from this computer, "RX" towards it. */
export type Direction = "TX" | "RX";

/** One COM port as the inventory lists it; sent back to the desktop program unchanged. */
export interface Device {
  name: string;
  label: string;
  identity: string;
}

export type Parity = "none" | "odd" | "even";
export type FlowControl = "none" | "software" | "hardware";

/** Line settings of a Control connection, keys in the order the desktop program declares them. */
export interface Settings {
  baud: number;
  dataBits: number;
  parity: Parity;
  stopBits: number;
  flowControl: FlowControl;
}

/** Disk recording of new sessions: a folder and two size limits in MiB. */
export interface RecordingOptions {
  directory: string;
  fileMib: number;
  totalMib: number;
}

/**
 * One traffic record. `status` is absent in browser mode and null when the record has none;
 * `transferred` may be null or absent only in a session file.
 */
export interface Record {
  sequence: number;
  elapsedMs: number;
  direction: Direction;
  bytes: number[];
  status?: number | null;
  transferred?: number | null;
}

export type RecordingState = "recording" | "complete" | "limitReached" | "failed";

/** Progress of a session's disk recording, as each poll reports it. */
export interface RecordingStatus {
  directory: string;
  state: RecordingState;
  files: number;
  bytes: number;
  error: string | null;
}

/**
 * The answer of a poll and of a disconnect. `dropped` is a running total; `active` is false once
 * the session's worker has ended. Browser mode sends no `recording` key.
 */
export interface PollResult {
  records: Record[];
  dropped: number;
  active: boolean;
  error: string | null;
  recording?: RecordingStatus | null;
}

/** Kind of session: a connection that owns the port, or a passive USB capture. */
export type SessionMode = "control" | "monitor";

/** A saved session document (`.wrenport`), keys in the order they are written. */
export interface SessionFile {
  version: number;
  source: SessionMode;
  port: string;
  identity: string;
  startedAt: string;
  dropped: number;
  discarded: number;
  records: Record[];
}

/** Capture back end of `start_monitor`. */
export type MonitorBackend = "usbPcap" | "pro";

/** A virtual null-modem pair: the simulator's endpoint, the test application's endpoint. */
export interface VirtualPair {
  simulator: Device;
  peer: Device;
  ownership: string | null;
}

/** The session that the poll loop currently serves. */
export interface LiveSession {
  id: number;
  port: string;
  mode: SessionMode;
}

/** What a session file needs to know about the last desktop session started. */
export interface SessionMetadata {
  source: SessionMode;
  port: string;
  identity: string;
  /** ISO-8601 in UTC with milliseconds, e.g. 2026-01-02T03:04:05.678Z. */
  startedAt: string;
}

/** Records kept for display and saving, oldest first, with what retention dropped. */
export interface TrafficHistory {
  records: Record[];
  discarded: number;
  /** Sum of the payload lengths of `records`. */
  bytes: number;
}

/** Payload bytes per direction since the session started, and the back end's dropped total. */
export interface TrafficCounts {
  TX: number;
  RX: number;
  dropped: number;
}

/** Snapshot shown while the Monitor display is paused. */
export interface PausedView {
  history: TrafficHistory;
  counts: TrafficCounts;
}

/** The part of a back end that carries a running session, the same in both modes. */
export interface SessionBackend {
  /** Resolves with the records taken since the last poll; rejects with the failure text. */
  poll(sessionId: number): Promise<PollResult>;
  /** Resolves once the bytes were written. */
  send(sessionId: number, bytes: number[]): Promise<void>;
  /** Ends the session and resolves with its final poll result. */
  disconnect(sessionId: number): Promise<PollResult>;
}

/** The browser's back end over Web Serial: Control sessions only, the port chosen by the user. */
export interface BrowserSessionBackend extends SessionBackend {
  /** Whether the browser offers Web Serial on this page; decided once at load. */
  readonly available: boolean;
  /** Resolves with the new session id, or null when the port chooser was cancelled. */
  connect(settings: Settings): Promise<number | null>;
}
