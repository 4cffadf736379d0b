// The simulator's engine: one asynchronous loop on the page's thread that polls the simulator's
// Control session, frames what the test application wrote, and sends each reply in arrival order.
// Exactly one command is outstanding at a time (the poll, then each send), so replies can never
// overtake each other, and every framed request is either answered, logged as answering nothing,
// or counted as cancelled when the user stops.
import { errorMessage } from "@/backend/bridge";
import { FrameMatcher, type FrameMatch } from "@/lib/simulator/frame-matcher";
import { portToOpen } from "@/lib/simulator/pairs";
import type { SimulatorProfile } from "@/lib/simulator/profile";
import type { Device, PollResult, Settings } from "@/lib/types";

/** The commands the engine needs; `desktopBackend` provides them. */
export interface SimulatorBackend {
  connect(device: Device, settings: Settings): Promise<number>;
  poll(sessionId: number): Promise<PollResult>;
  send(sessionId: number, bytes: number[]): Promise<void>;
  disconnect(sessionId: number): Promise<unknown>;
}

/** One answered request, as the log shows it. */
export interface SimulatorLogEntry {
  /** Local time of the answer, in the user's locale. */
  time: string;
  request: number[];
  reply: number[] | null;
  rule: number | null;
  delay: number;
  outcome: string;
}

/** What the engine shows; every change is handed to `RunOptions.update`. */
export interface EngineView {
  running: boolean;
  status: string;
  error: string;
  /** Newest last, at most `LOG_LIMIT` entries. */
  log: SimulatorLogEntry[];
}

export const LOG_LIMIT = 100;
/** Matches waiting for their turn; one more ends the run. */
export const QUEUE_LIMIT = 128;
/** Matches served between two polls. */
export const SERVED_PER_ROUND = 16;
const ROUND_PAUSE_MS = 25;

/**
 * A run's stop request. The engine looks at it between steps; it cuts the pause between rounds
 * short but never a command in flight. Page thread only.
 */
export class StopHandle {
  private stopped = false;
  private wake: (() => void) | null = null;

  get requested(): boolean {
    return this.stopped;
  }

  request(): void {
    this.stopped = true;
    this.wake?.();
  }

  /** Resolves after `ms` milliseconds, or at once when a stop is or gets requested. */
  pause(ms: number): Promise<void> {
    if (this.stopped) {
      return Promise.resolve();
    }
    return new Promise((resolve) => {
      const finish = () => {
        clearTimeout(timer);
        this.wake = null;
        resolve();
      };
      const timer = setTimeout(finish, ms);
      this.wake = finish;
    });
  }
}

export interface RunOptions {
  profile: SimulatorProfile;
  /** The port that the simulator opens. */
  port: Device;
  /** The managed pair's test application port; null in existing-pair mode. */
  testPort: Device | null;
  backend: SimulatorBackend;
  stop: StopHandle;
  update(change: Partial<EngineView>): void;
}

export function lineSettings(baud: number): Settings {
  return { baud, dataBits: 8, parity: "none", stopBits: 1, flowControl: "none" };
}

export function logOutcome(match: FrameMatch): string {
  if (match.rule !== null) {
    return match.reply !== null ? `Rule ${match.rule + 1} · Sent` : `Rule ${match.rule + 1} · No response`;
  }
  return match.reply !== null ? "Default reply" : "Unmatched";
}

/** The failure a poll reports, or null while the session goes on cleanly. */
function pollFailure(result: PollResult): string | null {
  if (result.error) return result.error;
  if (result.dropped > 0) return "Serial input was lost.";
  if (!result.active) return "The serial port closed.";
  return null;
}

// The internal endpoint's name means nothing to the user of a managed pair.
function hidePortName(text: string, name: string): string {
  return name === "" ? text : text.replaceAll(name, "the internal simulator port");
}

interface Queued {
  match: FrameMatch;
  /** Set when the match first reaches the head of the queue. */
  due: number | null;
}

/**
 * Runs the simulator until a stop, a failure or the end of the session in the back end; resolves
 * once the session is disconnected and `running` is false again. Never rejects: every failure is
 * shown through `update`. A profile that does not compile opens nothing.
 */
export async function runSimulator(options: RunOptions): Promise<void> {
  const { port, testPort, backend, stop, update } = options;

  update({ error: "" });
  const made = FrameMatcher.fromProfile(options.profile);
  if (!made.ok) {
    update({ error: made.error });
    return;
  }
  const matcher = made.matcher;
  update({
    running: true,
    status: testPort ? "Starting simulator…" : `Opening ${port.name}…`,
    log: [],
  });

  let log: SimulatorLogEntry[] = [];
  const queue: Queued[] = [];
  let sessionId: number | null = null;
  try {
    sessionId = await backend.connect(port, lineSettings(options.profile.baud));
    const id = sessionId;
    update({
      status: testPort
        ? `Simulator running. Connect your test application to ${portToOpen(testPort)}.`
        : `Listening on ${port.name}.`,
    });

    while (!stop.requested) {
      const result = await backend.poll(id);
      if (!result.active) {
        sessionId = null;
      }
      const failure = pollFailure(result);
      if (failure !== null) {
        throw new Error(failure);
      }

      for (const record of result.records) {
        if (record.direction !== "RX") continue;
        const received = matcher.receive(record.bytes);
        if (!received.ok) {
          throw new Error(received.error);
        }
        for (const match of received.matches) {
          if (queue.length >= QUEUE_LIMIT) {
            throw new Error("The pending reply limit was exceeded.");
          }
          queue.push({ match, due: null });
        }
      }

      for (let served = 0; served < SERVED_PER_ROUND && queue.length > 0 && !stop.requested; served += 1) {
        const head = queue[0];
        // Due times come from the monotonic clock, so a change of the wall clock moves no reply.
        const moment = performance.now();
        head.due ??= moment + head.match.delay;
        if (moment < head.due) break;
        queue.shift();
        if (head.match.reply !== null) {
          await backend.send(id, head.match.reply);
        }
        const entry: SimulatorLogEntry = {
          time: new Date().toLocaleTimeString(),
          ...head.match,
          outcome: logOutcome(head.match),
        };
        log = [...log.slice(-(LOG_LIMIT - 1)), entry];
        update({ log });
      }

      await stop.pause(ROUND_PAUSE_MS);
    }
    update({
      status: queue.length > 0 ? `Stopped. ${queue.length} pending replies cancelled.` : "Stopped.",
    });
  } catch (failure) {
    const text = errorMessage(failure);
    update({ error: testPort ? hidePortName(text, port.name) : text, status: "" });
  }

  if (sessionId !== null) {
    try {
      await backend.disconnect(sessionId);
    } catch (failure) {
      update({ error: errorMessage(failure) });
    }
  }
  update({ running: false });
}
