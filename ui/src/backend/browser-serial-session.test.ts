import { describe, expect, it } from "vitest";

import { ScriptedSerialPort } from "@/test/scripted-serial-port";

import { BrowserSerialSession } from "./browser-serial-session";

const OPTIONS = { baudRate: 115200, dataBits: 8, stopBits: 1, parity: "none", flowControl: "none" } as const;
const WARNING = "Serial read resumed after an error. Some incoming bytes may be missing. ";
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
const bytes = (length: number, value = 0x41) => new Array<number>(length).fill(value);

/** A session on a freshly opened scripted port, with a clock the test moves. */
async function openSession() {
  const port = new ScriptedSerialPort();
  await port.open(OPTIONS);
  const clock = { now: 1000 };
  const session = new BrowserSerialSession(1, port, port.readable!, port.writable!, () => clock.now);
  return { port, clock, session };
}

describe("BrowserSerialSession records", () => {
  it.each([
    [0, []],
    [1, [1]],
    [4096, [4096]],
    [4097, [4096, 1]],
    [8193, [4096, 4096, 1]],
  ])("a read of %i bytes becomes records of %j bytes", async (length, sizes) => {
    const { port, clock, session } = await openSession();
    clock.now = 1012.5;
    port.receive(bytes(length));
    await settle();
    const { records } = session.drain();
    expect(records.map((record) => record.bytes.length)).toEqual(sizes);
    expect(records.map((record) => record.transferred)).toEqual(sizes);
    records.forEach((record, index) => {
      expect(record).toEqual({ sequence: index + 1, elapsedMs: 12.5, direction: "RX", bytes: record.bytes, transferred: sizes[index] });
      expect(record).not.toHaveProperty("status");
    });
  });

  it("keeps the newest 1,024 records, counts the dropped ones and drains 128 while open, all once closing", async () => {
    const { port, session } = await openSession();
    for (let read = 1; read <= 1100; read += 1) port.receive([read % 256]);
    await settle();
    const first = session.drain();
    expect(first.records).toHaveLength(128);
    expect(first.records[0].sequence).toBe(77);
    expect(first).toMatchObject({ dropped: 76, active: true, error: null });
    await session.close();
    const rest = session.drain();
    expect(rest.records).toHaveLength(896);
    expect(rest.records.map((record) => record.sequence)).toEqual(Array.from({ length: 896 }, (_, index) => 205 + index));
    expect(rest).toMatchObject({ dropped: 76, active: false });
  });

  it("drains everything left after the close, up to the whole buffer", async () => {
    const { port, session } = await openSession();
    for (let read = 0; read < 1024; read += 1) port.receive([read % 256]);
    await settle();
    await session.close();
    const result = session.drain();
    expect(result.records).toHaveLength(1024);
    expect(Object.keys(result)).toEqual(["records", "dropped", "error", "active"]);
    expect(session.drain().records).toEqual([]);
  });
});

describe("BrowserSerialSession end of reading", () => {
  it.each<[string, (port: ScriptedSerialPort) => void | Promise<void>, string]>([
    ["the stream ends", (port) => port.end(), "The serial connection ended."],
    ["a read fails and the port keeps the broken stream", (port) => port.fail(new Error("Parity error."), false), "Serial connection ended. Error: Parity error."],
    [
      "a read fails and the port has no stream",
      (port) => {
        port.fail(new Error("Framing error."), false);
        port.readable = null;
      },
      "Serial connection ended. Error: Framing error.",
    ],
    [
      "a read fails and the port's new stream is locked",
      (port) => {
        port.fail(new Error("Buffer overrun."), true);
        port.readable!.getReader();
      },
      "Serial connection ended. Error: Buffer overrun.",
    ],
    ["the device is unplugged during a read", (port) => port.unplug(), "The serial device disconnected."],
    [
      "the read fails for good before the unplug",
      async (port) => {
        port.fail(new Error("Break received."), false);
        await settle();
        port.unplug();
      },
      "Serial connection ended. Error: Break received.",
    ],
  ])("%s: the session closes with its error", async (_name, end, error) => {
    const { port, session } = await openSession();
    port.receive([0x4f, 0x4b]);
    await settle();
    await end(port);
    await settle();
    await session.close();
    expect(session.drain()).toEqual({
      records: [expect.objectContaining({ bytes: [0x4f, 0x4b] })],
      dropped: 0,
      error,
      active: false,
    });
    expect(port.closes).toBe(1);
  });

  it("goes on with a fresh stream after a read error and reports the warning until an error is set", async () => {
    const { port, session } = await openSession();
    port.fail(new Error("Buffer overrun."), true);
    await settle();
    port.receive([1, 2]);
    await settle();
    expect(session.drain()).toEqual({
      records: [expect.objectContaining({ sequence: 1, bytes: [1, 2] })],
      dropped: 0,
      error: `${WARNING}Error: Buffer overrun.`,
      active: true,
    });
    expect(session.drain()).toMatchObject({ records: [], error: `${WARNING}Error: Buffer overrun.`, active: true });
    port.end();
    await settle();
    await session.close();
    expect(session.drain()).toMatchObject({ error: "The serial connection ended.", active: false });
  });

  it("keeps an earlier error when closing the port fails, and reports the failure otherwise", async () => {
    const unplugged = await openSession();
    unplugged.port.closeFailure = new Error("Port busy.");
    unplugged.port.unplug();
    await unplugged.session.close();
    expect(unplugged.session.drain().error).toBe("The serial device disconnected.");

    const closed = await openSession();
    closed.port.closeFailure = new Error("Port busy.");
    await closed.session.close();
    expect(closed.session.drain()).toMatchObject({ error: "Could not close the browser serial port. Error: Port busy.", active: false });
  });
});

describe("BrowserSerialSession send and close", () => {
  it.each([
    ["an empty payload", 0],
    ["4,097 bytes", 4097],
  ])("refuses %s", async (_name, length) => {
    const { port, session } = await openSession();
    await expect(session.send(bytes(length))).rejects.toThrow("Send a payload of 1 to 4096 bytes.");
    expect(port.written).toEqual([]);
    expect(session.drain().records).toEqual([]);
  });

  it("records 4,096 sent bytes as TX at the moment the write completed", async () => {
    const { port, clock, session } = await openSession();
    let complete!: () => void;
    port.onWrite = () => new Promise<void>((resolve) => (complete = resolve));
    clock.now = 1001;
    const sent = session.send(bytes(4096, 0x7e));
    await settle();
    expect(session.drain().records).toEqual([]);
    clock.now = 1040;
    complete();
    await sent;
    expect(port.written).toEqual([bytes(4096, 0x7e)]);
    expect(session.drain().records).toEqual([
      { sequence: 1, elapsedMs: 40, direction: "TX", bytes: bytes(4096, 0x7e), transferred: 4096 },
    ]);
  });

  it("passes a failed write's error on and records nothing", async () => {
    const { port, session } = await openSession();
    port.onWrite = () => Promise.reject(new DOMException("The device has been lost.", "NetworkError"));
    await expect(session.send([1])).rejects.toThrow("The device has been lost.");
    expect(session.drain().records).toEqual([]);
    await session.close();
    expect(port.closes).toBe(1);
  });

  it("refuses a send once the close has begun", async () => {
    const { session } = await openSession();
    const closing = session.close();
    await expect(session.send([1])).rejects.toThrow("The serial session is closed.");
    await closing;
    await expect(session.send([1])).rejects.toThrow("The serial session is closed.");
  });

  it("closes once, however often asked, and stops listening to the port", async () => {
    const { port, session } = await openSession();
    const first = session.close();
    expect(session.close()).toBe(first);
    await first;
    expect(session.close()).toBe(first);
    port.dispatchEvent(new Event("disconnect"));
    await settle();
    expect(port.closes).toBe(1);
    expect(port.readable).toBeNull();
    expect(session.drain()).toEqual({ records: [], dropped: 0, error: null, active: false });
  });
});
