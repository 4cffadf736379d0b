import type { Direction, PollResult, Record } from "@/lib/types";

import type { WebSerialPort } from "./web-serial";

/** Payload bytes in one record, and the most a send takes. */
export const RECORD_BYTE_LIMIT = 4096;
/** Records buffered between two polls; the oldest go first when it is full. */
export const BUFFER_RECORD_LIMIT = 1024;
/** Records one poll takes while the session is open (everything once it is closing). */
export const OPEN_DRAIN_LIMIT = 128;

export const SESSION_CLOSED = "The serial session is closed.";

/** Milliseconds from a fixed origin, as `performance.now()` gives them. */
export type Clock = () => number;

/**
 * One open Web Serial port: reads from it in the background into a buffer of records that polls
 * drain, sends through its writer, and closes once, on request, on the port's disconnect event or
 * when reading cannot go on. Everything runs on the page's script thread; the read loop appends
 * while polls and sends run beside it. The first error of a session stays.
 *
 * The session holds the writer of the port's writable stream from creation to the end of the
 * close, and a reader of its readable stream while a read is under way; the close releases both
 * and then closes the port. Its operations never throw except send, which rejects with the texts
 * the page shows or with the browser's write error.
 */
export class BrowserSerialSession {
  readonly id: number;
  readonly started: number;
  private records: Record[] = [];
  private readonly writer: WritableStreamDefaultWriter<Uint8Array>;
  private readonly reading: Promise<void>;
  private readonly port: WebSerialPort;
  private reader: ReadableStreamDefaultReader<Uint8Array> | null = null;
  private readWarning: string | null = null;
  private error: string | null = null;
  private dropped = 0;
  private sequence = 0;
  private closing: Promise<void> | null = null;
  private readonly clock: Clock;
  private readonly onDisconnect = () => this.disconnected();

  constructor(
    id: number,
    port: WebSerialPort,
    readable: ReadableStream<Uint8Array>,
    writable: WritableStream<Uint8Array>,
    clock: Clock = () => performance.now(),
  ) {
    this.id = id;
    this.port = port;
    this.clock = clock;
    this.started = clock();
    this.writer = writable.getWriter();
    this.reading = this.read(readable);
    port.addEventListener("disconnect", this.onDisconnect);
  }

  /** Buffers `bytes` as records of at most 4,096 bytes each; an empty input adds none. */
  record(direction: Direction, bytes: Uint8Array | readonly number[]): void {
    for (let from = 0; from < bytes.length; from += RECORD_BYTE_LIMIT) {
      const chunk = Array.from(bytes.slice(from, from + RECORD_BYTE_LIMIT));
      if (this.records.length >= BUFFER_RECORD_LIMIT) {
        this.records.shift();
        this.dropped += 1;
      }
      this.sequence += 1;
      this.records.push({
        sequence: this.sequence,
        elapsedMs: this.clock() - this.started,
        direction,
        bytes: chunk,
        transferred: chunk.length,
      });
    }
  }

  /** Writes 1 to 4,096 bytes and records them once the write completed; a failed write's error passes on. */
  async send(bytes: readonly number[]): Promise<void> {
    if (this.closing) throw new Error(SESSION_CLOSED);
    if (bytes.length === 0 || bytes.length > RECORD_BYTE_LIMIT) throw new Error("Send a payload of 1 to 4096 bytes.");
    await this.writer.write(Uint8Array.from(bytes));
    this.record("TX", bytes);
  }

  /** Begins the close on the first call; every call returns the same promise, which never rejects. */
  close(): Promise<void> {
    this.closing ??= this.finishClose();
    return this.closing;
  }

  /** True once the close has begun. */
  isClosing(): boolean {
    return this.closing !== null;
  }

  /** Takes the oldest records: at most 128 while open, everything once the close has begun. */
  drain(): PollResult {
    const records = this.records.splice(0, this.closing ? BUFFER_RECORD_LIMIT : OPEN_DRAIN_LIMIT);
    return { records, dropped: this.dropped, error: this.error ?? this.readWarning, active: this.closing === null };
  }

  private async finishClose(): Promise<void> {
    this.port.removeEventListener("disconnect", this.onDisconnect);
    try {
      await this.reader?.cancel();
    } catch {
      // The loop ends either way; a reader that cannot be cancelled has nothing more to give.
    }
    await this.reading;
    try {
      await this.writer.ready;
    } catch {
      // A broken writable stream still has to be released before the port can close.
    }
    this.writer.releaseLock();
    try {
      await this.port.close();
    } catch (error) {
      this.setError(`Could not close the browser serial port. ${String(error)}`);
    }
  }

  private disconnected(): void {
    this.setError("The serial device disconnected.");
    void this.close();
  }

  private setError(text: string): void {
    this.error ??= text;
  }

  // Reads until the stream ends, reading fails for good or the close begins. A read error after
  // which the port offers a fresh, unlocked stream only leaves a warning and reading goes on there.
  private async read(readable: ReadableStream<Uint8Array>): Promise<void> {
    let endText = "The serial connection ended.";
    let stream = readable;
    let reading = true;
    while (reading && !this.closing) {
      const reader = stream.getReader();
      this.reader = reader;
      try {
        for (;;) {
          const { value, done } = await reader.read();
          if (done) break;
          this.record("RX", value);
        }
        reading = false;
      } catch (error) {
        const fresh = this.port.readable;
        if (this.closing) {
          reading = false;
        } else if (!fresh || fresh === stream || fresh.locked) {
          endText = `Serial connection ended. ${String(error)}`;
          reading = false;
        } else {
          this.readWarning = `Serial read resumed after an error. Some incoming bytes may be missing. ${String(error)}`;
          stream = fresh;
        }
      } finally {
        reader.releaseLock();
        this.reader = null;
      }
    }
    if (this.closing) return;
    this.setError(endText);
    // In a step of its own, right after: the close awaits this very loop.
    queueMicrotask(() => void this.close());
  }
}
