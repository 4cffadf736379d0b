// A Web Serial port for tests, built on the runtime's real byte streams: the test pushes received
// bytes, ends or breaks the readable stream, hands out a fresh one, unplugs the device, and sees
// every open, write and close. Closing while either stream is still locked fails, as in a browser.
import type { SerialOpenOptions, WebSerialPort } from "@/backend/web-serial";

export class ScriptedSerialPort extends EventTarget implements WebSerialPort {
  readable: ReadableStream<Uint8Array> | null = null;
  writable: WritableStream<Uint8Array> | null = null;
  readonly opened: SerialOpenOptions[] = [];
  readonly written: number[][] = [];
  closes = 0;
  /** Makes open() fail with this error. */
  openFailure: Error | null = null;
  /** Makes open() succeed without giving the streams. */
  openWithoutStreams = false;
  /** Makes close() fail with this error. */
  closeFailure: Error | null = null;
  /** Runs for each write before it completes; a rejection fails the write. */
  onWrite: (bytes: number[]) => Promise<void> | void = () => undefined;
  private source: ReadableStreamDefaultController<Uint8Array> | null = null;

  async open(options: SerialOpenOptions): Promise<void> {
    this.opened.push(options);
    if (this.openFailure) throw this.openFailure;
    if (this.openWithoutStreams) return;
    this.freshStream();
    this.writable = new WritableStream<Uint8Array>({
      write: async (chunk) => {
        const bytes = [...chunk];
        await this.onWrite(bytes);
        this.written.push(bytes);
      },
    });
  }

  async close(): Promise<void> {
    this.closes += 1;
    if (this.closeFailure) throw this.closeFailure;
    if (this.readable?.locked || this.writable?.locked) throw new TypeError("Cannot close a port while its streams are locked.");
    this.readable = null;
    this.writable = null;
  }

  /** Bytes arriving from the device, one read each. */
  receive(...chunks: number[][]): void {
    for (const chunk of chunks) this.source!.enqueue(Uint8Array.from(chunk));
  }

  /** The device ends the readable stream normally. */
  end(): void {
    this.source!.close();
  }

  /** The readable stream fails; with `fresh` the port then offers a new one, else keeps the broken one. */
  fail(error: Error, fresh: boolean): void {
    this.source!.error(error);
    if (fresh) this.freshStream();
  }

  /** The device is unplugged: the read fails, the streams go, and the port fires its event. */
  unplug(): void {
    this.source!.error(new DOMException("The device has been lost.", "NetworkError"));
    this.readable = null;
    this.dispatchEvent(new Event("disconnect"));
  }

  private freshStream(): void {
    this.readable = new ReadableStream<Uint8Array>({
      start: (controller) => {
        this.source = controller;
      },
    });
  }
}
