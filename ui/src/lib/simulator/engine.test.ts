import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { runSimulator, StopHandle, type EngineView, type SimulatorBackend } from "./engine";
import { defaultProfile, type SimulatorProfile, type SimulatorRule } from "./profile";
import type { Device, PollResult, Record as TrafficRecord, Settings } from "@/lib/types";

const SIMULATOR: Device = { name: "COM12", label: "Internal port", identity: "ROOT\\SIM\\12" };
const TEST_PORT: Device = { name: "COM13", label: "/dev/ttyCNCB0", identity: "ROOT\\SIM\\13" };
const PING_CRLF = [0x50, 0x49, 0x4e, 0x47, 0x0d, 0x0a];
const PONG_CRLF = [0x50, 0x4f, 0x4e, 0x47, 0x0d, 0x0a];
/** Each scripted command answers after this long, so commands in flight are really pending. */
const COMMAND_MS = 1;

type PollAnswer = Partial<PollResult> | { reject: string };

function bytesOf(text: string): number[] {
  return Array.from(new TextEncoder().encode(text));
}

function rx(bytes: number[], direction: "RX" | "TX" = "RX"): TrafficRecord {
  return { sequence: 1, elapsedMs: 0, direction, bytes, status: null, transferred: bytes.length };
}

function rule(match: string, reply: string | null, delay = 0): SimulatorRule {
  return {
    enabled: true,
    matchFormat: "text",
    match,
    replyFormat: reply === null ? "none" : "text",
    reply: reply ?? "",
    delay,
  };
}

function withRules(...rules: SimulatorRule[]): SimulatorProfile {
  return { ...defaultProfile(), rules };
}

/**
 * The simulator's Control session, scripted: polls answer from a list (then an idle answer),
 * every command takes COMMAND_MS, and a command begun while another is pending is noted.
 */
class ScriptedSession implements SimulatorBackend {
  readonly calls: string[] = [];
  readonly sent: { at: number; bytes: number[] }[] = [];
  readonly polls: PollAnswer[] = [];
  connectArgs: [Device, Settings] | null = null;
  connectFailure: string | null = null;
  sendFailure: string | null = null;
  disconnectFailure: string | null = null;
  overlapped = false;
  /** Runs as each poll is made, with the number of polls so far. */
  onPoll: (count: number) => void = () => {};
  private pending = false;

  private async command<T>(name: string, failure: string | null, answer: () => T): Promise<T> {
    if (this.pending) this.overlapped = true;
    this.pending = true;
    this.calls.push(name);
    await new Promise((resolve) => setTimeout(resolve, COMMAND_MS));
    this.pending = false;
    if (failure !== null) throw new Error(failure);
    return answer();
  }

  connect(device: Device, settings: Settings): Promise<number> {
    this.connectArgs = [device, settings];
    return this.command("connect", this.connectFailure, () => 7);
  }

  poll(sessionId: number): Promise<PollResult> {
    expect(sessionId).toBe(7);
    this.onPoll(this.count("poll") + 1);
    const answer = this.polls.shift() ?? {};
    const failure = "reject" in answer ? (answer.reject as string) : null;
    return this.command("poll", failure, () => ({ records: [], dropped: 0, active: true, error: null, ...answer }));
  }

  send(sessionId: number, bytes: number[]): Promise<void> {
    expect(sessionId).toBe(7);
    return this.command("send", this.sendFailure, () => {
      this.sent.push({ at: performance.now(), bytes });
    });
  }

  disconnect(sessionId: number): Promise<unknown> {
    expect(sessionId).toBe(7);
    return this.command("disconnect", this.disconnectFailure, () => null);
  }

  count(name: string): number {
    return this.calls.filter((call) => call === name).length;
  }
}

interface Run {
  session: ScriptedSession;
  stop: StopHandle;
  done: Promise<void>;
  view(): EngineView;
  /** Every status text shown, in order, empty ones included. */
  statuses: string[];
  runningChanges: boolean[];
}

function start(profile: SimulatorProfile, session: ScriptedSession, testPort: Device | null = TEST_PORT): Run {
  const stop = new StopHandle();
  let view: EngineView = { running: false, status: "", error: "", log: [] };
  const statuses: string[] = [];
  const runningChanges: boolean[] = [];
  const done = runSimulator({
    profile,
    port: SIMULATOR,
    testPort,
    backend: session,
    stop,
    update: (change) => {
      view = { ...view, ...change };
      if (change.status !== undefined) statuses.push(change.status);
      if (change.running !== undefined) runningChanges.push(change.running);
    },
  });
  return { session, stop, done, view: () => view, statuses, runningChanges };
}

/** Lets the run go on for `ms`, then stops it and waits for its end. */
async function stopAfter(run: Run, ms: number) {
  await vi.advanceTimersByTimeAsync(ms);
  run.stop.request();
  await vi.advanceTimersByTimeAsync(1000);
  await run.done;
}

/** Waits for a run that ends by itself. */
async function finish(run: Run) {
  await vi.advanceTimersByTimeAsync(1000);
  await run.done;
}

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  vi.useRealTimers();
});

describe("runSimulator", () => {
  it("answers PING with PONG on a connection with the profile's baud and 8N1, then stops", async () => {
    const session = new ScriptedSession();
    session.polls.push({ records: [rx(PING_CRLF)] });
    const run = start({ ...defaultProfile(), baud: 9600 }, session);
    await stopAfter(run, 100);

    expect(session.connectArgs).toEqual([
      SIMULATOR,
      { baud: 9600, dataBits: 8, parity: "none", stopBits: 1, flowControl: "none" },
    ]);
    expect(session.sent.map((send) => send.bytes)).toEqual([PONG_CRLF]);
    expect(run.view().log).toMatchObject([
      { request: PING_CRLF.slice(0, 4), reply: PONG_CRLF, rule: 0, delay: 0, outcome: "Rule 1 · Sent" },
    ]);
    expect(run.view().log[0].time).not.toBe("");
    expect(run.statuses).toEqual([
      "Starting simulator…",
      "Simulator running. Connect your test application to COM13 (/dev/ttyCNCB0).",
      "Stopped.",
    ]);
    expect(run.runningChanges).toEqual([true, false]);
    expect(run.view().error).toBe("");
    expect(session.calls.at(-1)).toBe("disconnect");
    expect(session.count("disconnect")).toBe(1);
    expect(session.overlapped).toBe(false);
  });

  it("names the opened port in existing-pair mode", async () => {
    const run = start(defaultProfile(), new ScriptedSession(), null);
    await stopAfter(run, 30);
    expect(run.statuses).toEqual(["Opening COM12…", "Listening on COM12.", "Stopped."]);
  });

  it.each<[string, SimulatorProfile, string, string, number[] | null]>([
    ["a matched rule with a reply", withRules(rule("A", "a")), "A", "Rule 1 · Sent", [0x61]],
    ["a matched rule without reply", withRules(rule("A", "a"), rule("B", null)), "B", "Rule 2 · No response", null],
    ["no match and no fallback", withRules(rule("A", "a")), "C", "Unmatched", null],
    [
      "no match and a text fallback",
      { ...withRules(rule("A", "a")), fallback: { format: "text", value: "?", ending: "lf" } },
      "C",
      "Default reply",
      [0x3f, 0x0a],
    ],
  ])("logs %s", async (_name, profile, request, outcome, reply) => {
    const session = new ScriptedSession();
    session.polls.push({ records: [rx(bytesOf(`${request}\r\n`))] });
    const run = start(profile, session);
    await stopAfter(run, 100);
    expect(run.view().log.map((entry) => [entry.outcome, entry.reply])).toEqual([[outcome, reply]]);
    expect(session.sent.map((send) => send.bytes)).toEqual(reply === null ? [] : [reply]);
  });

  it("skips the simulator's own TX records", async () => {
    const session = new ScriptedSession();
    session.polls.push({ records: [rx(PING_CRLF, "TX")] });
    const run = start(defaultProfile(), session);
    await stopAfter(run, 100);
    expect(run.view().log).toEqual([]);
    expect(session.sent).toEqual([]);
  });

  it("serves two requests of one read in order, the second after the first's delay", async () => {
    const session = new ScriptedSession();
    session.polls.push({ records: [rx(bytesOf("SLOW\r\nFAST\r\n"))] });
    const run = start(withRules(rule("SLOW", "1", 500), rule("FAST", "2", 0)), session);
    const began = performance.now();
    await vi.advanceTimersByTimeAsync(499);
    expect(session.sent).toEqual([]);
    await stopAfter(run, 100);

    expect(session.sent.map((send) => send.bytes)).toEqual([[0x31], [0x32]]);
    // The first poll answers COMMAND_MS after the connect's COMMAND_MS.
    expect(session.sent[0].at - began).toBeGreaterThanOrEqual(500 + 2 * COMMAND_MS);
    expect(session.sent[1].at).toBeGreaterThan(session.sent[0].at);
    expect(run.view().log.map((entry) => [entry.outcome, entry.delay])).toEqual([
      ["Rule 1 · Sent", 500],
      ["Rule 2 · Sent", 0],
    ]);
  });

  it("keeps a request of a later read behind a delayed one", async () => {
    const session = new ScriptedSession();
    session.polls.push({ records: [rx(bytesOf("SLOW\r\n"))] }, {}, { records: [rx(bytesOf("FAST\r\n"))] });
    const run = start(withRules(rule("SLOW", "1", 300), rule("FAST", "2", 0)), session);
    await vi.advanceTimersByTimeAsync(200);
    expect(session.sent).toEqual([]);
    await stopAfter(run, 300);
    expect(session.sent.map((send) => send.bytes)).toEqual([[0x31], [0x32]]);
  });

  it("serves at most 16 matches between two polls", async () => {
    const session = new ScriptedSession();
    session.polls.push({ records: [rx(bytesOf("A\r\n".repeat(20)))] });
    const run = start(withRules(rule("A", "a")), session);
    await stopAfter(run, 200);

    const rounds = session.calls
      .join(" ")
      .split("poll")
      .map((part) => part.split(" ").filter((call) => call === "send").length);
    expect(rounds.slice(1, 3)).toEqual([16, 4]);
    expect(session.sent).toHaveLength(20);
    expect(session.overlapped).toBe(false);
  });

  it("counts the matches still queued when stopped", async () => {
    const session = new ScriptedSession();
    session.polls.push({ records: [rx(bytesOf("A\r\nA\r\nA\r\n"))] });
    const run = start(withRules(rule("A", "a", 1000)), session);
    await stopAfter(run, 100);
    expect(run.statuses.at(-1)).toBe("Stopped. 3 pending replies cancelled.");
    expect(session.sent).toEqual([]);
    expect(session.count("disconnect")).toBe(1);
  });

  it("cuts the pause short on a stop but awaits a command in flight", async () => {
    const session = new ScriptedSession();
    const run = start(defaultProfile(), session);
    // Connect and first poll have answered; the engine now pauses for 25 ms.
    await vi.advanceTimersByTimeAsync(2 * COMMAND_MS);
    expect(session.calls).toEqual(["connect", "poll"]);
    run.stop.request();
    await vi.advanceTimersByTimeAsync(COMMAND_MS);
    await run.done;
    expect(session.calls).toEqual(["connect", "poll", "disconnect"]);

    const second = new ScriptedSession();
    const during = start(defaultProfile(), second);
    second.onPoll = (count) => {
      if (count === 1) during.stop.request();
    };
    await finish(during);
    expect(second.calls).toEqual(["connect", "poll", "disconnect"]);
    expect(during.statuses.at(-1)).toBe("Stopped.");
  });

  it("keeps the newest 100 log entries", async () => {
    const session = new ScriptedSession();
    const requests = Array.from({ length: 150 }, (_, index) => `R${index}\r\n`);
    for (let first = 0; first < requests.length; first += 30) {
      session.polls.push({ records: [rx(bytesOf(requests.slice(first, first + 30).join("")))] });
    }
    const run = start(withRules(), session);
    await stopAfter(run, 1000);
    expect(run.view().error).toBe("");
    const log = run.view().log;
    expect(log).toHaveLength(100);
    expect(log[0].request).toEqual(bytesOf("R50"));
    expect(log[99].request).toEqual(bytesOf("R149"));
  });

  describe("failures", () => {
    const lost = { records: [rx(PING_CRLF)] };

    it.each<[string, (session: ScriptedSession) => void, string, boolean]>([
      ["a poll's issue text", (s) => s.polls.push({ error: "Read failed: COM12 went away." }), "Read failed: the internal simulator port went away.", true],
      ["dropped records", (s) => s.polls.push({ dropped: 2 }), "Serial input was lost.", true],
      ["a session that ended without a text", (s) => s.polls.push({ active: false }), "The serial port closed.", false],
      ["a session that ended with a text", (s) => s.polls.push({ active: false, error: "Device removed." }), "Device removed.", false],
      ["a rejected poll", (s) => s.polls.push({ reject: "Session 7 not found." }), "Session 7 not found.", true],
      ["a refused send", (s) => { s.polls.push(lost); s.sendFailure = "Write to COM12 failed."; }, "Write to the internal simulator port failed.", true],
      ["a frame too long", (s) => s.polls.push({ records: [rx(new Array(4099).fill(0x41))] }), "Incomplete frame exceeded 4096 bytes.", true],
      ["too many frames in one read", (s) => s.polls.push({ records: [rx(bytesOf("A\r\n".repeat(129)))] }), "Too many frames arrived in one read.", true],
      ["a refused connect", (s) => { s.connectFailure = "Port unavailable: COM12 is in use (COM12)."; }, "Port unavailable: the internal simulator port is in use (the internal simulator port).", false],
    ])("%s ends the run", async (_name, script, error, disconnects) => {
      const session = new ScriptedSession();
      script(session);
      const run = start(defaultProfile(), session);
      await finish(run);
      expect(run.view().error).toBe(error);
      expect(run.view().status).toBe("");
      expect(run.runningChanges).toEqual([true, false]);
      expect(session.count("disconnect")).toBe(disconnects ? 1 : 0);
      expect(session.count("poll")).toBe(session.connectFailure === null ? 1 : 0);
    });

    it("keeps the port's name in existing-pair mode", async () => {
      const session = new ScriptedSession();
      session.connectFailure = "Port unavailable: COM12 is in use.";
      const run = start(defaultProfile(), session, null);
      await finish(run);
      expect(run.view().error).toBe("Port unavailable: COM12 is in use.");
    });

    it("gives up on the 129th queued match only", async () => {
      const first = new ScriptedSession();
      first.polls.push({ records: [rx(bytesOf("W\r\n" + "A\r\n".repeat(127)))] });
      const full = start(withRules(rule("W", "w", 60_000)), first);
      await stopAfter(full, 100);
      expect(full.view().error).toBe("");
      expect(full.statuses.at(-1)).toBe("Stopped. 128 pending replies cancelled.");

      const second = new ScriptedSession();
      second.polls.push({ records: [rx(bytesOf("W\r\n" + "A\r\n".repeat(127))), rx(bytesOf("A\r\n"))] });
      const over = start(withRules(rule("W", "w", 60_000)), second);
      await finish(over);
      expect(over.view().error).toBe("The pending reply limit was exceeded.");
      expect(second.count("disconnect")).toBe(1);
    });

    it("shows a refused disconnect's text in place of the earlier error", async () => {
      const session = new ScriptedSession();
      session.polls.push({ error: "Read failed on COM12." });
      session.disconnectFailure = "Disconnect failed on COM12.";
      const run = start(defaultProfile(), session);
      await finish(run);
      expect(run.view().error).toBe("Disconnect failed on COM12.");
      expect(run.runningChanges).toEqual([true, false]);
    });

    it("opens nothing for a profile that does not compile", async () => {
      const session = new ScriptedSession();
      const run = start(withRules(rule("A", "a", -1)), session);
      await finish(run);
      expect(run.view().error).toBe("Rule 1. Delay must be an integer from 0 to 60,000 ms.");
      expect(session.calls).toEqual([]);
      expect(run.runningChanges).toEqual([]);
      expect(run.statuses).toEqual([]);
    });
  });
});
