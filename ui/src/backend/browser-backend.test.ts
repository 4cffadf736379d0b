import { describe, expect, it } from "vitest";

import type { Settings } from "@/lib/types";
import { ScriptedSerialPort } from "@/test/scripted-serial-port";

import { createBrowserBackend } from "./browser-backend";
import type { WebSerial } from "./web-serial";

const SETTINGS: Settings = { baud: 115200, dataBits: 8, parity: "none", stopBits: 1, flowControl: "none" };
const CLOSED = "The serial session is closed.";
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

/** A serial interface whose chooser hands out the given answers in turn and counts its calls. */
function scriptedSerial(...answers: Array<ScriptedSerialPort | Error | DOMException>) {
  const serial = {
    requests: [] as unknown[][],
    requestPort(...args: unknown[]) {
      serial.requests.push(args);
      const answer = answers.shift();
      if (!answer) throw new Error("no chooser answer scripted");
      return answer instanceof ScriptedSerialPort ? Promise.resolve(answer) : Promise.reject(answer);
    },
  };
  return serial satisfies WebSerial;
}

const cancelled = () => new DOMException("No port selected by the user.", "NotFoundError");

describe("browserBackend connect", () => {
  it.each<[string, boolean, boolean]>([
    ["no serial interface", false, true],
    ["a page that is not secure", true, false],
  ])("refuses with %s", async (_name, hasSerial, secure) => {
    const serial = scriptedSerial(new ScriptedSerialPort());
    const backend = createBrowserBackend({ serial: hasSerial ? serial : undefined, secure });
    expect(backend.available).toBe(false);
    await expect(backend.connect(SETTINGS)).rejects.toThrow("Web Serial requires a supported browser and a secure page.");
    expect(serial.requests).toEqual([]);
  });

  it.each<[string, Partial<Settings>]>([
    ["5 data bits", { dataBits: 5 }],
    ["6 data bits", { dataBits: 6 }],
    ["software flow control", { flowControl: "software" }],
  ])("refuses %s before asking for a port", async (_name, change) => {
    const serial = scriptedSerial(new ScriptedSerialPort());
    const backend = createBrowserBackend({ serial, secure: true });
    await expect(backend.connect({ ...SETTINGS, ...change })).rejects.toThrow(
      "Web Serial supports 7 or 8 data bits and hardware or no flow control.",
    );
    expect(serial.requests).toEqual([]);
  });

  it.each<[string, Partial<Settings>, object]>([
    ["8N1 without flow control", {}, { baudRate: 115200, dataBits: 8, stopBits: 1, parity: "none", flowControl: "none" }],
    [
      "7E2 with RTS/CTS",
      { baud: 9600, dataBits: 7, parity: "even", stopBits: 2, flowControl: "hardware" },
      { baudRate: 9600, dataBits: 7, stopBits: 2, parity: "even", flowControl: "hardware" },
    ],
    ["odd parity", { parity: "odd" }, { baudRate: 115200, dataBits: 8, stopBits: 1, parity: "odd", flowControl: "none" }],
  ])("opens the chosen port with %s", async (_name, change, options) => {
    const port = new ScriptedSerialPort();
    const serial = scriptedSerial(port);
    const backend = createBrowserBackend({ serial, secure: true });
    expect(await backend.connect({ ...SETTINGS, ...change })).toBe(1);
    expect(serial.requests).toEqual([[]]);
    expect(port.opened).toEqual([options]);
  });

  it("gives null for a cancelled chooser and lets the next connect go ahead", async () => {
    const backend = createBrowserBackend({ serial: scriptedSerial(cancelled(), new ScriptedSerialPort()), secure: true });
    expect(await backend.connect(SETTINGS)).toBeNull();
    expect(await backend.connect(SETTINGS)).toBe(1);
  });

  it("passes another chooser failure on unchanged", async () => {
    const failure = new DOMException("Must be handling a user gesture to show a permission request.", "SecurityError");
    const backend = createBrowserBackend({ serial: scriptedSerial(failure), secure: true });
    await expect(backend.connect(SETTINGS)).rejects.toBe(failure);
  });

  it("refuses a second connect while one is under way or a session exists", async () => {
    let choose!: (port: ScriptedSerialPort) => void;
    const port = new ScriptedSerialPort();
    const serial = { requestPort: () => new Promise<ScriptedSerialPort>((resolve) => (choose = resolve)) };
    const backend = createBrowserBackend({ serial, secure: true });
    const first = backend.connect(SETTINGS);
    await expect(backend.connect(SETTINGS)).rejects.toThrow("Close the active serial session first.");
    choose(port);
    expect(await first).toBe(1);
    await expect(backend.connect(SETTINGS)).rejects.toThrow("Close the active serial session first.");
  });

  it("reports a port that cannot be opened with the browser's error", async () => {
    const port = new ScriptedSerialPort();
    port.openFailure = new DOMException("Failed to open serial port.", "NetworkError");
    const backend = createBrowserBackend({ serial: scriptedSerial(port, new ScriptedSerialPort()), secure: true });
    await expect(backend.connect(SETTINGS)).rejects.toThrow(
      "Could not open the browser serial port. Free it if another application is using it and try again. NetworkError: Failed to open serial port.",
    );
    expect(await backend.connect(SETTINGS)).toBe(1);
  });

  it("closes a port that lost its streams while opening", async () => {
    const port = new ScriptedSerialPort();
    port.openWithoutStreams = true;
    port.closeFailure = new Error("already closed");
    const backend = createBrowserBackend({ serial: scriptedSerial(port), secure: true });
    await expect(backend.connect(SETTINGS)).rejects.toThrow("The serial device disconnected while opening.");
    expect(port.closes).toBe(1);
  });
});

describe("browserBackend sessions", () => {
  async function connected(...ports: ScriptedSerialPort[]) {
    const backend = createBrowserBackend({ serial: scriptedSerial(...ports), secure: true });
    return { backend, id: await backend.connect(SETTINGS) };
  }

  it("polls, sends and disconnects the current session, then refuses its old id", async () => {
    const port = new ScriptedSerialPort();
    const { backend, id } = await connected(port, new ScriptedSerialPort());
    port.receive([0x52]);
    await settle();
    expect(await backend.poll(1)).toMatchObject({ records: [{ direction: "RX", bytes: [0x52] }], active: true, error: null });
    await backend.send(1, [0x54]);
    expect(port.written).toEqual([[0x54]]);
    expect(await backend.disconnect(1)).toMatchObject({ records: [{ direction: "TX", bytes: [0x54] }], active: false });
    expect(port.closes).toBe(1);
    for (const call of [() => backend.poll(1), () => backend.send(1, [1]), () => backend.disconnect(1)]) {
      await expect(call()).rejects.toThrow(CLOSED);
    }
    expect(id).toBe(1);
    expect(await backend.connect(SETTINGS)).toBe(2);
    await expect(backend.poll(1)).rejects.toThrow(CLOSED);
    expect(await backend.poll(2)).toMatchObject({ active: true });
  });

  it("waits in a poll for a closing session and forgets it once the poll reported its end", async () => {
    const port = new ScriptedSerialPort();
    const { backend } = await connected(port, new ScriptedSerialPort());
    port.receive([1], [2]);
    await settle();
    port.unplug();
    expect(await backend.poll(1)).toEqual({
      records: [expect.objectContaining({ bytes: [1] }), expect.objectContaining({ bytes: [2] })],
      dropped: 0,
      error: "The serial device disconnected.",
      active: false,
    });
    expect(port.closes).toBe(1);
    await expect(backend.poll(1)).rejects.toThrow(CLOSED);
    expect(await backend.connect(SETTINGS)).toBe(2);
  });

  it("refuses a send on a session whose close has begun", async () => {
    const port = new ScriptedSerialPort();
    const { backend } = await connected(port);
    port.unplug();
    await expect(backend.send(1, [1])).rejects.toThrow(CLOSED);
    expect(port.written).toEqual([]);
  });
});
