// The part of the browser's Web Serial interface that browser mode uses. TypeScript's own DOM
// library does not describe it yet.

export interface SerialOpenOptions {
  baudRate: number;
  dataBits: number;
  stopBits: number;
  parity: "none" | "even" | "odd";
  flowControl: "none" | "hardware";
}

/** One port the user picked; `readable` and `writable` are null while it is closed or gone. */
export interface WebSerialPort extends EventTarget {
  readonly readable: ReadableStream<Uint8Array> | null;
  readonly writable: WritableStream<Uint8Array> | null;
  open(options: SerialOpenOptions): Promise<void>;
  close(): Promise<void>;
}

/** `navigator.serial`. */
export interface WebSerial {
  /** Shows the browser's port chooser; rejects with a "NotFoundError" when the user cancels it. */
  requestPort(): Promise<WebSerialPort>;
}

/** The browser's serial interface, or undefined when it offers none. */
export function navigatorSerial(): WebSerial | undefined {
  return typeof navigator === "undefined" ? undefined : (navigator as { serial?: WebSerial }).serial;
}
