import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import "@/test/page-setup";
import { SimulatorDialog } from "./simulator-dialog";
import { desktopBackend } from "@/backend/desktop-backend";
import { defaultProfile, newRule, type SimulatorProfile } from "@/lib/simulator/profile";
import { PAIR_KEY, PROFILE_KEY } from "@/lib/simulator/storage";
import { ScriptedBridge, type BridgeCall } from "@/test/scripted-bridge";
import type { Device, PollResult, Record as TrafficRecord, VirtualPair } from "@/lib/types";

const SIM: Device = { name: "COM12", label: "/dev/ttyCNCA0", identity: "ROOT\\PAIR\\12" };
const PEER: Device = { name: "COM13", label: "/dev/ttyCNCB0", identity: "ROOT\\PAIR\\13" };
const SIM2: Device = { name: "COM14", label: "/dev/ttyCNCA1", identity: "ROOT\\PAIR\\14" };
const PEER2: Device = { name: "COM15", label: "/dev/ttyCNCB1", identity: "ROOT\\PAIR\\15" };
const COM5: Device = { name: "COM5", label: "USB Serial Device", identity: "USB\\VID_2E8A\\5" };
const PAIR: VirtualPair = { simulator: SIM, peer: PEER, ownership: "aa".repeat(16) };
const PAIR2: VirtualPair = { simulator: SIM2, peer: PEER2, ownership: "bb".repeat(16) };
const ALL_PORTS = [COM5, SIM, PEER, SIM2, PEER2];
const UNAVAILABLE = "The saved test port is unavailable. Refresh ports or create a new test port.";

/** Times at which each bridge call was made, by the index of `calls`. */
class TimedBridge extends ScriptedBridge {
  readonly times: number[] = [];
  invoke(command: string, args: object): Promise<unknown> {
    this.times.push(performance.now());
    return super.invoke(command, args);
  }
}

let bridge: TimedBridge;
let refresh: ReturnType<typeof vi.fn<() => Promise<void>>>;

beforeEach(() => {
  bridge = new TimedBridge();
  window.__WRENPORT_IPC__ = bridge;
  refresh = vi.fn(async () => {});
  window.localStorage.clear();
});

afterEach(() => {
  bridge.expectNoCalls();
});

async function settle(call: BridgeCall, value: unknown) {
  await act(async () => call.resolve(value));
}
async function refuse(call: BridgeCall, text: string) {
  await act(async () => call.reject(text));
}

function bytesOf(text: string): number[] {
  return Array.from(new TextEncoder().encode(text));
}
function rx(text: string): TrafficRecord {
  const bytes = bytesOf(text);
  return { sequence: 1, elapsedMs: 0, direction: "RX", bytes, status: null, transferred: bytes.length };
}
function polled(records: TrafficRecord[] = [], change: Partial<PollResult> = {}): PollResult {
  return { records, dropped: 0, active: true, error: null, recording: null, ...change };
}

function renderDialog(ports: Device[] = ALL_PORTS, disabled = false) {
  const dialogOf = (list: Device[]) => (
    <SimulatorDialog ports={list} disabled={disabled} refresh={refresh} backend={desktopBackend} />
  );
  const view = render(dialogOf(ports));
  return {
    rerender: (next: Device[]) => view.rerender(dialogOf(next)),
  };
}

const dialog = () => screen.getByRole("dialog");
const button = (name: string | RegExp) => within(dialog()).getByRole("button", { name });
const queryButton = (name: string | RegExp) => within(dialog()).queryByRole("button", { name });
const combobox = (name: string) => within(dialog()).getByRole("combobox", { name });
const optionTexts = (select: HTMLElement) => within(select).getAllByRole("option").map((option) => option.textContent);
const statusLine = () => dialog().querySelector('[role="status"]')?.textContent ?? "";
const errorText = () =>
  Array.from(dialog().querySelectorAll('[data-slot="alert"][data-variant="destructive"]'), (alert) => alert.textContent);
const logOutcomes = () =>
  within(within(dialog()).getByRole("table", { name: "Simulator log" }))
    .getAllByRole("row")
    .slice(1)
    .map((row) => within(row).getAllByRole("cell").map((cell) => cell.textContent));

/** Opens the dialog and answers the pair listing with `owned`; waits for the port refresh. */
async function openDialog(owned: VirtualPair[]) {
  const calls = refresh.mock.calls.length;
  fireEvent.click(screen.getByRole("button", { name: "Simulator" }));
  await screen.findByRole("dialog");
  const list = await bridge.next("list_owned_virtual_pairs");
  expect(list.args).toEqual({});
  await settle(list, owned);
  await waitFor(() => expect(refresh).toHaveBeenCalledTimes(calls + 1));
}

function storeProfile(profile: SimulatorProfile) {
  window.localStorage.setItem(PROFILE_KEY, JSON.stringify(profile));
}

/** Starts the engine and answers its connect with session 7. */
async function startRunning() {
  fireEvent.click(button("Start simulator"));
  const connect = await bridge.next("connect_serial");
  await settle(connect, 7);
  return connect;
}

/** Answers polls idle until the engine makes a call of another command, which it returns. */
async function pollUntil(command: string): Promise<BridgeCall> {
  for (;;) {
    const call = await bridge.nextCall();
    if (call.command === command) return call;
    expect(call.command).toBe("poll_serial");
    await settle(call, polled());
  }
}

/** Presses Stop, answers what is in flight, and answers the disconnect. */
async function stopRunning() {
  fireEvent.click(button("Stop simulator"));
  const disconnect = await pollUntil("disconnect_serial");
  expect(disconnect.args).toEqual({ sessionId: 7 });
  await settle(disconnect, polled([], { active: false }));
  await waitFor(() => expect(button("Start simulator")).toBeInTheDocument());
}

describe("the pair row", () => {
  it("offers any listed port when there is no pair", async () => {
    renderDialog();
    await openDialog([]);
    expect(within(dialog()).getByRole("heading", { name: "Serial simulator" })).toBeInTheDocument();
    expect(dialog()).toHaveTextContent("Start the simulator, then connect your test application to the port shown here.");
    expect(button("Create virtual COM port")).toBeEnabled();
    expect(dialog()).not.toHaveTextContent("Test application port");
    expect(queryButton("Delete virtual COM port")).toBeNull();
    expect(queryButton("Use existing pair")).toBeNull();
    expect(within(dialog()).queryByRole("alert")).toBeNull();
    expect(optionTexts(combobox("Simulator port"))).toEqual([
      "Select a port",
      ...ALL_PORTS.map((port) => `${port.name} · ${port.label}`),
    ]);
    expect(button("Start simulator")).toBeDisabled();
    fireEvent.change(combobox("Simulator port"), { target: { value: COM5.identity } });
    expect(button("Start simulator")).toBeEnabled();
  });

  it("shows the one owned pair's test port and chooses it without saving it", async () => {
    renderDialog();
    await openDialog([PAIR]);
    expect(dialog()).toHaveTextContent("Test application port: COM13 (/dev/ttyCNCB0)");
    expect(within(dialog()).getByText("COM13 (/dev/ttyCNCB0)").tagName).toBe("STRONG");
    expect(within(dialog()).queryByRole("combobox", { name: "Test application port" })).toBeNull();
    expect(within(dialog()).queryByRole("combobox", { name: "Simulator port" })).toBeNull();
    expect(button("Delete virtual COM port")).toBeEnabled();
    expect(button("Use existing pair")).toBeEnabled();
    expect(button("Start simulator")).toBeEnabled();
    expect(window.localStorage.getItem(PAIR_KEY)).toBeNull();
  });

  it("offers a select of several pairs and saves the one chosen", async () => {
    renderDialog();
    await openDialog([PAIR, PAIR2]);
    const select = combobox("Test application port");
    expect(optionTexts(select)).toEqual(["COM13 (/dev/ttyCNCB0)", "COM15 (/dev/ttyCNCB1)"]);
    expect(select).toHaveValue(PAIR.ownership);
    fireEvent.change(select, { target: { value: PAIR2.ownership } });
    expect(combobox("Test application port")).toHaveValue(PAIR2.ownership);
    expect(JSON.parse(window.localStorage.getItem(PAIR_KEY)!)).toEqual(PAIR2);
  });

  it("re-chooses the saved pair by ownership when the dialog opens", async () => {
    window.localStorage.setItem(PAIR_KEY, JSON.stringify(PAIR2));
    renderDialog();
    await openDialog([PAIR, PAIR2]);
    expect(combobox("Test application port")).toHaveValue(PAIR2.ownership);
  });

  it("keeps a chosen pair without ownership and offers the owned ones after an empty option", async () => {
    const unowned = JSON.stringify({ ...PAIR2, ownership: null });
    window.localStorage.setItem(PAIR_KEY, unowned);
    renderDialog();
    await openDialog([PAIR]);
    const select = combobox("Test application port");
    expect(optionTexts(select)).toEqual(["COM15 (/dev/ttyCNCB1)", "COM13 (/dev/ttyCNCB0)"]);
    expect(select).toHaveValue("");
    expect(queryButton("Delete virtual COM port")).toBeNull();
    fireEvent.change(select, { target: { value: "" } });
    expect(window.localStorage.getItem(PAIR_KEY)).toBe(unowned);
    expect(select).toHaveValue("");
  });

  it("switches to an existing pair without offering the pair's own simulator endpoint", async () => {
    renderDialog();
    await openDialog([PAIR]);
    fireEvent.click(button("Use existing pair"));
    expect(optionTexts(combobox("Simulator port"))).toEqual([
      "Select a port",
      ...[COM5, PEER, SIM2, PEER2].map((port) => `${port.name} · ${port.label}`),
    ]);
    expect(dialog()).not.toHaveTextContent("Test application port:");
    expect(queryButton("Delete virtual COM port")).toBeNull();
    expect(button("Start simulator")).toBeDisabled();
    fireEvent.click(button("Use managed port"));
    expect(dialog()).toHaveTextContent("Test application port: COM13 (/dev/ttyCNCB0)");
  });

  it("warns when the chosen pair's ports are not listed, and refreshes on request", async () => {
    window.localStorage.setItem(PAIR_KEY, JSON.stringify(PAIR));
    const view = renderDialog([COM5, SIM]);
    await openDialog([PAIR]);
    expect(within(dialog()).getByRole("alert")).toHaveTextContent(UNAVAILABLE);
    expect(button("Start simulator")).toBeDisabled();
    expect(dialog()).not.toHaveTextContent("Test application port:");

    view.rerender([COM5, PEER]);
    expect(within(dialog()).getByRole("alert")).toHaveTextContent(UNAVAILABLE);

    fireEvent.click(button("Refresh ports"));
    const list = await bridge.next("list_owned_virtual_pairs");
    view.rerender(ALL_PORTS);
    await settle(list, [PAIR]);
    await waitFor(() => expect(refresh).toHaveBeenCalledTimes(2));
    expect(within(dialog()).queryByRole("alert")).toBeNull();
    expect(button("Start simulator")).toBeEnabled();
  });

  it("shows a refused listing's text", async () => {
    renderDialog();
    fireEvent.click(screen.getByRole("button", { name: "Simulator" }));
    await refuse(await bridge.next("list_owned_virtual_pairs"), "Device inventory failed.");
    expect(errorText()).toEqual(["Device inventory failed."]);
    expect(refresh).not.toHaveBeenCalled();
  });

  it("cannot be opened while the page is busy", () => {
    renderDialog(ALL_PORTS, true);
    expect(screen.getByRole("button", { name: "Simulator" })).toBeDisabled();
  });
});

describe("creating and deleting a pair", () => {
  it("creates a pair, saves it and names its test port", async () => {
    renderDialog();
    await openDialog([]);
    fireEvent.change(combobox("Simulator port"), { target: { value: COM5.identity } });
    fireEvent.click(button("Create virtual COM port"));
    const create = await bridge.next("create_virtual_pair");
    expect(create.args).toEqual({});
    expect(button("Creating virtual COM port…")).toBeDisabled();
    expect(button("Start simulator")).toBeDisabled();
    expect(combobox("Simulator port")).toBeDisabled();
    expect(queryButton("Close")).toBeNull();
    fireEvent.keyDown(dialog(), { key: "Escape" });
    expect(screen.getByRole("dialog")).toBeInTheDocument();

    await settle(create, PAIR);
    expect(JSON.parse(window.localStorage.getItem(PAIR_KEY)!)).toEqual(PAIR);
    expect(statusLine()).toBe("Virtual port created. Connect your test application to COM13 (/dev/ttyCNCB0).");
    await settle(await bridge.next("list_owned_virtual_pairs"), [PAIR]);
    await waitFor(() => expect(button("Create virtual COM port")).toBeEnabled());
    expect(refresh).toHaveBeenCalledTimes(2);
    expect(dialog()).toHaveTextContent("Test application port: COM13 (/dev/ttyCNCB0)");
    expect(queryButton("Close")).not.toBeNull();
  });

  it("shows a refused creation's text", async () => {
    renderDialog();
    await openDialog([]);
    fireEvent.click(button("Create virtual COM port"));
    await refuse(await bridge.next("create_virtual_pair"), "Creating the virtual pair failed: exit code 3.");
    expect(errorText()).toEqual(["Creating the virtual pair failed: exit code 3."]);
    expect(button("Create virtual COM port")).toBeEnabled();
    expect(window.localStorage.getItem(PAIR_KEY)).toBeNull();
  });

  it("asks before deleting, deletes, forgets the saved pair and chooses the next one", async () => {
    window.localStorage.setItem(PAIR_KEY, JSON.stringify(PAIR));
    renderDialog();
    await openDialog([PAIR, PAIR2]);
    fireEvent.click(button("Delete virtual COM port"));
    const confirm = await screen.findByRole("alertdialog");
    expect(within(confirm).getByText("Delete virtual COM port?")).toBeInTheDocument();
    expect(confirm).toHaveTextContent(
      "This removes the test port COM13 and its internal simulator port COM12. Both ports must be closed.",
    );
    fireEvent.click(within(confirm).getByRole("button", { name: "Cancel" }));
    await waitFor(() => expect(screen.queryByRole("alertdialog")).toBeNull());

    fireEvent.click(button("Delete virtual COM port"));
    fireEvent.click(within(await screen.findByRole("alertdialog")).getByRole("button", { name: "Delete port" }));
    const remove = await bridge.next("delete_virtual_pair");
    expect(remove.args).toEqual({ identity: SIM.identity, token: PAIR.ownership });
    expect(button("Deleting virtual COM port…")).toBeDisabled();
    await settle(remove, null);
    expect(window.localStorage.getItem(PAIR_KEY)).toBeNull();
    expect(statusLine()).toBe("Virtual COM port COM13 deleted.");
    await settle(await bridge.next("list_owned_virtual_pairs"), [PAIR2]);
    await waitFor(() => expect(dialog()).toHaveTextContent("Test application port: COM15"));
    expect(window.localStorage.getItem(PAIR_KEY)).toBeNull();
  });

  it("keeps another saved pair when deleting, and the pair chosen when refused", async () => {
    window.localStorage.setItem(PAIR_KEY, JSON.stringify(PAIR2));
    renderDialog();
    await openDialog([PAIR, PAIR2]);
    fireEvent.change(combobox("Test application port"), { target: { value: PAIR.ownership } });
    window.localStorage.setItem(PAIR_KEY, JSON.stringify(PAIR2));
    fireEvent.click(button("Delete virtual COM port"));
    fireEvent.click(within(await screen.findByRole("alertdialog")).getByRole("button", { name: "Delete port" }));
    await refuse(await bridge.next("delete_virtual_pair"), "Port busy: close COM13 first.");
    expect(errorText()).toEqual(["Port busy: close COM13 first."]);
    expect(combobox("Test application port")).toHaveValue(PAIR.ownership);

    fireEvent.click(button("Delete virtual COM port"));
    fireEvent.click(within(await screen.findByRole("alertdialog")).getByRole("button", { name: "Delete port" }));
    await settle(await bridge.next("delete_virtual_pair"), null);
    expect(JSON.parse(window.localStorage.getItem(PAIR_KEY)!)).toEqual(PAIR2);
    await settle(await bridge.next("list_owned_virtual_pairs"), [PAIR2]);
    await waitFor(() => expect(dialog()).toHaveTextContent("Test application port: COM15"));
    expect(errorText()).toEqual([]);
  });
});

describe("the profile", () => {
  // A hundred rows of controls take jsdom a while on a machine shared with the native build.
  it("disables Add rule at 100 rules", async () => {
    storeProfile({ ...defaultProfile(), rules: Array.from({ length: 99 }, () => ({ ...newRule(), match: "A" })) });
    renderDialog();
    await openDialog([PAIR]);
    const addRule = button("Add rule");
    fireEvent.click(button("Open profile"));
    expect(statusLine()).toBe("Profile opened.");
    // Role queries over a hundred rows are slow in jsdom; labels are looked up directly.
    const ruleMatch = (n: number) => dialog().querySelector(`input[aria-label="Rule ${n} match"]`);
    expect(ruleMatch(99)).toHaveValue("A");
    expect(addRule).toBeEnabled();
    fireEvent.click(addRule);
    expect(ruleMatch(100)).toHaveValue("");
    expect(addRule).toBeDisabled();
  }, 120_000);

  it("edits, moves and removes rules", async () => {
    renderDialog();
    await openDialog([PAIR]);
    fireEvent.click(button("Add rule"));
    expect(within(dialog()).getByRole("combobox", { name: "Rule 2 reply format" })).toHaveValue("none");
    expect(within(dialog()).getByRole("textbox", { name: "Rule 2 reply" })).toBeDisabled();
    fireEvent.change(within(dialog()).getByRole("textbox", { name: "Rule 2 match" }), { target: { value: "Q" } });
    expect(button("Move rule 1 up")).toBeDisabled();
    expect(button("Move rule 2 down")).toBeDisabled();
    fireEvent.click(button("Move rule 2 up"));
    expect(within(dialog()).getByRole("textbox", { name: "Rule 1 match" })).toHaveValue("Q");
    expect(within(dialog()).getByRole("textbox", { name: "Rule 2 match" })).toHaveValue("PING");
    fireEvent.change(within(dialog()).getByRole("spinbutton", { name: "Rule 2 delay" }), { target: { value: "" } });
    expect(within(dialog()).getByRole("spinbutton", { name: "Rule 2 delay" })).toHaveValue(0);
    fireEvent.click(button("Remove rule 1"));
    expect(within(dialog()).getByRole("textbox", { name: "Rule 1 match" })).toHaveValue("PING");
    expect(within(dialog()).queryByRole("textbox", { name: "Rule 2 match" })).toBeNull();
  });

  it.each<[string, string, (profile: SimulatorProfile) => SimulatorProfile]>([
    // (field, what is typed after emptying it, the profile then saved)
    ["Baud (8N1)", "9600", (profile) => ({ ...profile, baud: 9600 })],
    ["Frame bytes", "8", (profile) => ({ ...profile, framing: "length", length: 8 })],
    ["Rule 1 delay", "750", (profile) => ({ ...profile, rules: [{ ...profile.rules[0], delay: 750 }] })],
  ])("lets %s be emptied and typed into afresh", async (name, typed, saved) => {
    renderDialog();
    await openDialog([PAIR]);
    if (name === "Frame bytes") fireEvent.change(combobox("Framing"), { target: { value: "length" } });
    const user = userEvent.setup();
    const field = within(dialog()).getByRole("spinbutton", { name }) as HTMLInputElement;
    await user.clear(field);
    expect(field.value).toBe("");
    await user.type(field, typed);
    expect(field.value).toBe(typed);
    await user.click(button("Save profile"));
    expect(JSON.parse(window.localStorage.getItem(PROFILE_KEY)!)).toEqual(saved(defaultProfile()));
  });

  it("saves only a profile that compiles and opens what was saved", async () => {
    renderDialog();
    await openDialog([PAIR]);
    fireEvent.click(button("Open profile"));
    expect(errorText()).toEqual(["No simulator profile has been saved."]);

    fireEvent.change(combobox("Framing"), { target: { value: "length" } });
    fireEvent.change(within(dialog()).getByRole("spinbutton", { name: "Frame bytes" }), { target: { value: "4" } });
    fireEvent.change(combobox("Unmatched requests"), { target: { value: "text" } });
    fireEvent.change(within(dialog()).getByRole("textbox", { name: "Default reply" }), { target: { value: "ERR" } });
    fireEvent.change(combobox("Default reply line ending"), { target: { value: "crlf" } });
    fireEvent.click(button("Save profile"));
    expect(errorText()).toEqual([]);
    expect(statusLine()).toBe("Profile saved on this computer.");
    const saved = JSON.parse(window.localStorage.getItem(PROFILE_KEY)!);
    expect(saved).toEqual({
      ...defaultProfile(),
      framing: "length",
      length: 4,
      fallback: { format: "text", value: "ERR", ending: "crlf" },
    });

    fireEvent.change(within(dialog()).getByRole("spinbutton", { name: "Rule 1 delay" }), { target: { value: "60001" } });
    fireEvent.click(button("Save profile"));
    expect(errorText()).toEqual(["Rule 1. Delay must be an integer from 0 to 60,000 ms."]);
    expect(statusLine()).toBe("");
    expect(JSON.parse(window.localStorage.getItem(PROFILE_KEY)!)).toEqual(saved);

    fireEvent.click(button("Open profile"));
    expect(within(dialog()).getByRole("spinbutton", { name: "Rule 1 delay" })).toHaveValue(0);
    expect(combobox("Default reply line ending")).toHaveValue("crlf");
    expect(statusLine()).toBe("Profile opened.");
    expect(errorText()).toEqual([]);
  });

  it("does not open a saved profile that is not JSON or does not compile", async () => {
    renderDialog();
    await openDialog([PAIR]);
    window.localStorage.setItem(PROFILE_KEY, JSON.stringify({ ...defaultProfile(), framing: "line" }));
    fireEvent.click(button("Open profile"));
    expect(errorText()).toEqual(["Enter a valid baud rate, frame length, and at most 100 rules."]);
    window.localStorage.setItem(PROFILE_KEY, "{");
    fireEvent.click(button("Open profile"));
    expect(errorText()).toHaveLength(1);
    expect(errorText()[0]).not.toBe("");
    expect(combobox("Framing")).toHaveValue("delimiter");
  });

  it("refuses to start a profile that does not compile", async () => {
    renderDialog();
    await openDialog([PAIR]);
    fireEvent.change(within(dialog()).getByRole("textbox", { name: "Delimiter (Hex)" }), { target: { value: "" } });
    fireEvent.click(button("Start simulator"));
    expect(errorText()).toEqual(["Enter a delimiter of 1 to 16 Hex bytes."]);
    expect(button("Start simulator")).toBeEnabled();
  });
});

describe("running", () => {
  it("answers PING, logs it, locks the controls and stops", async () => {
    renderDialog();
    await openDialog([PAIR]);
    fireEvent.click(button("Start simulator"));
    const connect = await bridge.next("connect_serial");
    expect(Object.keys(connect.args)).toEqual(["device", "settings"]);
    expect(connect.args).toEqual({
      device: SIM,
      settings: { baud: 115200, dataBits: 8, parity: "none", stopBits: 1, flowControl: "none" },
    });
    expect(statusLine()).toBe("Starting simulator…");
    await settle(connect, 7);
    expect(statusLine()).toBe("Simulator running. Connect your test application to COM13 (/dev/ttyCNCB0).");

    for (const name of ["Add rule", "Open profile", "Save profile", "Create virtual COM port", "Delete virtual COM port", "Use existing pair", "Move rule 1 down", "Remove rule 1"]) {
      expect(button(name)).toBeDisabled();
    }
    for (const name of ["Baud (8N1)", "Rule 1 delay"]) {
      expect(within(dialog()).getByRole("spinbutton", { name })).toBeDisabled();
    }
    for (const name of ["Framing", "Rule 1 match format", "Rule 1 reply format", "Unmatched requests"]) {
      expect(combobox(name)).toBeDisabled();
    }
    for (const name of ["Delimiter (Hex)", "Rule 1 match", "Rule 1 reply"]) {
      expect(within(dialog()).getByRole("textbox", { name })).toBeDisabled();
    }
    expect(within(dialog()).getByRole("switch", { name: "Enable rule 1" })).toHaveAttribute("data-disabled");
    expect(queryButton("Close")).toBeNull();
    fireEvent.keyDown(dialog(), { key: "Escape" });
    expect(screen.getByRole("dialog")).toBeInTheDocument();

    const poll = await bridge.next("poll_serial");
    expect(poll.args).toEqual({ sessionId: 7 });
    await settle(poll, polled([rx("PING\r\n")]));
    const send = await bridge.next("send_serial");
    expect(send.args).toEqual({ sessionId: 7, bytes: bytesOf("PONG\r\n") });
    await settle(send, null);
    await waitFor(() => expect(within(dialog()).getByRole("table", { name: "Simulator log" })).toBeInTheDocument());
    const [[time, ...rest]] = logOutcomes();
    expect(time).not.toBe("");
    expect(rest).toEqual(["50 49 4E 47", "50 4F 4E 47 0D 0A", "Rule 1 · Sent"]);

    await stopRunning();
    expect(statusLine()).toBe("Stopped.");
    expect(button("Add rule")).toBeEnabled();
    expect(queryButton("Close")).not.toBeNull();
    expect(logOutcomes()).toHaveLength(1);
  });

  it("logs every outcome", async () => {
    renderDialog();
    await openDialog([PAIR]);
    fireEvent.click(button("Add rule"));
    fireEvent.change(within(dialog()).getByRole("textbox", { name: "Rule 2 match" }), { target: { value: "Q" } });
    await startRunning();
    await settle(await bridge.next("poll_serial"), polled([rx("X\r\nQ\r\n")]));
    await waitFor(() => expect(logOutcomes().map((row) => row.slice(1))).toEqual([
      ["58", "", "Unmatched"],
      ["51", "", "Rule 2 · No response"],
    ]));
    await stopRunning();

    fireEvent.change(combobox("Unmatched requests"), { target: { value: "hex" } });
    fireEvent.change(within(dialog()).getByRole("textbox", { name: "Default reply" }), { target: { value: "3F" } });
    await startRunning();
    expect(within(dialog()).queryByRole("table", { name: "Simulator log" })).toBeNull();
    await settle(await bridge.next("poll_serial"), polled([rx("X\r\n")]));
    const send = await bridge.next("send_serial");
    expect(send.args.bytes).toEqual([0x3f]);
    await settle(send, null);
    await waitFor(() => expect(logOutcomes().map((row) => row.slice(1))).toEqual([["58", "3F", "Default reply"]]));
    await stopRunning();
  });

  it("serves two requests of one read in order, the second after the first's 500 ms", async () => {
    renderDialog();
    await openDialog([PAIR]);
    fireEvent.click(button("Add rule"));
    fireEvent.change(within(dialog()).getByRole("textbox", { name: "Rule 1 match" }), { target: { value: "SLOW" } });
    fireEvent.change(within(dialog()).getByRole("spinbutton", { name: "Rule 1 delay" }), { target: { value: "500" } });
    fireEvent.change(within(dialog()).getByRole("textbox", { name: "Rule 2 match" }), { target: { value: "FAST" } });
    fireEvent.change(combobox("Rule 2 reply format"), { target: { value: "text" } });
    fireEvent.change(within(dialog()).getByRole("textbox", { name: "Rule 2 reply" }), { target: { value: "2" } });
    await startRunning();
    const poll = await bridge.next("poll_serial");
    // The wait starts once the page has the bytes, after this.
    const answered = performance.now();
    await settle(poll, polled([rx("SLOW\r\nFAST\r\n")]));

    const first = await pollUntil("send_serial");
    expect(first.args.bytes).toEqual(bytesOf("PONG\r\n"));
    // Node's timers count from the event loop's last look at the clock, which a busy machine leaves
    // some milliseconds behind: the 500 ms wait shows, less that lag.
    expect(bridge.times[bridge.calls.indexOf(first)] - answered).toBeGreaterThanOrEqual(400);
    await settle(first, null);
    const second = await bridge.next("send_serial");
    expect(second.args.bytes).toEqual([0x32]);
    await settle(second, null);
    await waitFor(() => expect(logOutcomes().map((row) => row[3])).toEqual(["Rule 1 · Sent", "Rule 2 · Sent"]));
    await stopRunning();
  });

  it("serves twenty due matches 16 in one round and 4 in the next", async () => {
    renderDialog();
    await openDialog([PAIR]);
    await startRunning();
    await settle(await bridge.next("poll_serial"), polled([rx("PING\r\n".repeat(20))]));
    for (let count = 0; count < 16; count += 1) await settle(await bridge.next("send_serial"), null);
    await settle(await bridge.next("poll_serial"), polled());
    for (let count = 0; count < 4; count += 1) await settle(await bridge.next("send_serial"), null);
    await settle(await bridge.next("poll_serial"), polled());
    await waitFor(() => expect(logOutcomes()).toHaveLength(20));
    await stopRunning();
  });

  it("counts the replies cancelled by a stop", async () => {
    renderDialog();
    await openDialog([PAIR]);
    fireEvent.change(within(dialog()).getByRole("spinbutton", { name: "Rule 1 delay" }), { target: { value: "5000" } });
    await startRunning();
    await settle(await bridge.next("poll_serial"), polled([rx("PING\r\n".repeat(3))]));
    await stopRunning();
    expect(statusLine()).toBe("Stopped. 3 pending replies cancelled.");
    expect(bridge.count("send_serial")).toBe(0);
  });

  it("ends without a disconnect when the back end ended the session", async () => {
    renderDialog();
    await openDialog([PAIR]);
    await startRunning();
    await settle(await bridge.next("poll_serial"), polled([], { active: false }));
    await waitFor(() => expect(button("Start simulator")).toBeEnabled());
    expect(errorText()).toEqual(["The serial port closed."]);
    expect(statusLine()).toBe("");
    expect(bridge.count("disconnect_serial")).toBe(0);
  });

  it("replaces the simulator port's name in managed mode only", async () => {
    renderDialog();
    await openDialog([PAIR]);
    fireEvent.click(button("Start simulator"));
    await refuse(await bridge.next("connect_serial"), "Port unavailable: COM12 is open in another program.");
    expect(errorText()).toEqual(["Port unavailable: the internal simulator port is open in another program."]);

    fireEvent.click(button("Use existing pair"));
    expect(errorText()).toEqual([]);
    fireEvent.change(combobox("Simulator port"), { target: { value: SIM2.identity } });
    fireEvent.click(button("Start simulator"));
    const connect = await bridge.next("connect_serial");
    expect(connect.args.device).toEqual(SIM2);
    expect(statusLine()).toBe("Opening COM14…");
    await refuse(connect, "Port unavailable: COM14 is open in another program.");
    expect(errorText()).toEqual(["Port unavailable: COM14 is open in another program."]);
    expect(bridge.count("disconnect_serial")).toBe(0);
  });

  it("listens on the chosen port in existing-pair mode and shows a refused disconnect", async () => {
    renderDialog();
    await openDialog([]);
    fireEvent.change(combobox("Simulator port"), { target: { value: COM5.identity } });
    await startRunning();
    expect(statusLine()).toBe("Listening on COM5.");
    expect(combobox("Simulator port")).toBeDisabled();
    await settle(await bridge.next("poll_serial"), polled([], { error: "Read failed on COM5." }));
    await refuse(await bridge.next("disconnect_serial"), "Session 7 could not be closed.");
    await waitFor(() => expect(button("Start simulator")).toBeEnabled());
    expect(errorText()).toEqual(["Session 7 could not be closed."]);
  });

  it("returns focus to the Simulator button when closed", async () => {
    renderDialog();
    await openDialog([]);
    fireEvent.click(button("Close"));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(screen.getByRole("button", { name: "Simulator" })).toHaveFocus();
  });
});
