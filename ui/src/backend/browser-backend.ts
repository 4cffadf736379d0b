import type { BrowserSessionBackend, PollResult, Settings } from "@/lib/types";

import { BrowserSerialSession, SESSION_CLOSED, type Clock } from "./browser-serial-session";
import { navigatorSerial, type WebSerial, type WebSerialPort } from "./web-serial";

export interface BrowserEnvironment {
  /** The browser's serial interface, when it offers one. */
  serial: WebSerial | undefined;
  /** Whether the page is a secure context, as the browser decides. */
  secure: boolean;
  clock?: Clock;
}

/**
 * The session contract over Web Serial: one session per page, Control only, the port picked in
 * the browser's chooser. Each call fails with an Error whose message is the text the page shows.
 */
export function createBrowserBackend({ serial, secure, clock }: BrowserEnvironment): BrowserSessionBackend {
  const available = serial !== undefined && secure;
  let current: BrowserSerialSession | null = null;
  let connecting = false;
  let lastId = 0;

  const sessionOf = (id: number): BrowserSerialSession => {
    if (!current || current.id !== id) throw new Error(SESSION_CLOSED);
    return current;
  };
  // A session that has reported its end is forgotten, so the next connect may start.
  const forget = (session: BrowserSerialSession) => {
    if (current === session) current = null;
  };

  const connect = async (settings: Settings): Promise<number | null> => {
    if (!serial || !available) throw new Error("Web Serial requires a supported browser and a secure page.");
    if (current || connecting) throw new Error("Close the active serial session first.");
    if ((settings.dataBits !== 7 && settings.dataBits !== 8) || settings.flowControl === "software") {
      throw new Error("Web Serial supports 7 or 8 data bits and hardware or no flow control.");
    }
    connecting = true;
    try {
      let port: WebSerialPort;
      try {
        port = await serial.requestPort();
      } catch (error) {
        // The cancelled chooser's DOMException; checked by name, as not every runtime makes it an Error.
        if (typeof error === "object" && error !== null && "name" in error && error.name === "NotFoundError") return null;
        throw error;
      }
      try {
        await port.open({
          baudRate: settings.baud,
          dataBits: settings.dataBits,
          stopBits: settings.stopBits,
          parity: settings.parity,
          flowControl: settings.flowControl === "hardware" ? "hardware" : "none",
        });
      } catch (error) {
        throw new Error(
          `Could not open the browser serial port. Free it if another application is using it and try again. ${String(error)}`,
        );
      }
      const { readable, writable } = port;
      if (!readable || !writable) {
        await port.close().catch(() => undefined);
        throw new Error("The serial device disconnected while opening.");
      }
      lastId += 1;
      current = new BrowserSerialSession(lastId, port, readable, writable, clock);
      return lastId;
    } finally {
      connecting = false;
    }
  };

  const poll = async (id: number): Promise<PollResult> => {
    const session = sessionOf(id);
    if (session.isClosing()) await session.close();
    const result = session.drain();
    if (!result.active) forget(session);
    return result;
  };

  const send = async (id: number, bytes: number[]): Promise<void> => sessionOf(id).send(bytes);

  const disconnect = async (id: number): Promise<PollResult> => {
    const session = sessionOf(id);
    await session.close();
    forget(session);
    return session.drain();
  };

  return { available, connect, poll, send, disconnect };
}

/** The page's one Web Serial back end; whether it is available is decided here, once, at load. */
export const browserBackend = createBrowserBackend({
  serial: navigatorSerial(),
  secure: typeof window !== "undefined" && window.isSecureContext,
});
