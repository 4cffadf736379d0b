import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { ScriptedBridge, type BridgeCall } from "@/test/scripted-bridge";
import type { Device, PollResult, Record, SessionFile } from "@/lib/types";
import { ThemeProvider } from "@/theme-provider";

// The page decides its mode once, when its modules load: the marker must exist before that.
vi.hoisted(() => {
  (window as { __WRENPORT_SHELL__?: unknown }).__WRENPORT_SHELL__ = true;
});

import "@/test/page-setup";
import App from "./App";

const COM3: Device = { name: "COM3", label: "USB Serial Device (/dev/ttyACM0)", identity: "USB\\VID_2E8A&PID_000A\\E6614C" };
const COM4: Device = { name: "COM4", label: "Communications Port (/dev/ttyS0)", identity: "ACPI\\PNP0501\\1" };
const COM7: Device = { name: "COM7", label: "USB Serial Port (/dev/ttyUSB0)", identity: "usb\\vid_0403&pid_6001\\a1" };

let bridge: ScriptedBridge;

beforeEach(() => {
  bridge = new ScriptedBridge();
  window.__WRENPORT_IPC__ = bridge;
});

afterEach(() => {
  bridge.expectNoCalls();
});

function renderApp() {
  return render(
    <ThemeProvider storageKey="wrenport-theme">
      <App />
    </ThemeProvider>,
  );
}

let sequence = 0;
function traffic(direction: "TX" | "RX", text: string): Record {
  sequence += 1;
  const bytes = [...new TextEncoder().encode(text)];
  return { sequence, elapsedMs: sequence * 1.5, direction, bytes, status: null, transferred: bytes.length };
}

function poll(records: Record[], change: Partial<PollResult> = {}): PollResult {
  return { records, dropped: 0, active: true, error: null, recording: null, ...change };
}

const statusText = () => screen.getAllByRole("status").find((element) => element.dataset.slot === "badge")!.textContent;
const connectButton = (name: RegExp | string) => screen.getByRole("button", { name });
const sleep = (ms: number) => act(() => new Promise((resolve) => setTimeout(resolve, ms)));

async function settle(call: BridgeCall, value: unknown) {
  await act(async () => call.resolve(value));
}
async function refuse(call: BridgeCall, text: string) {
  await act(async () => call.reject(text));
}

/** Renders the page with COM3 and COM4 listed and COM3 selected. */
async function renderWithPorts() {
  bridge.answer("list_serial", [COM3, COM4]);
  const view = renderApp();
  const select = await screen.findByRole("combobox", { name: "Serial port" });
  await waitFor(() => expect(within(select).getByRole("option", { name: `COM3 · ${COM3.label}` })).toBeInTheDocument());
  fireEvent.change(select, { target: { value: COM3.identity } });
  return { select, view };
}

/** Connects to COM3 as session `id`; returns when the session is live. */
async function connect(id: number) {
  fireEvent.click(connectButton("Connect"));
  const call = await bridge.next("connect_serial");
  await settle(call, id);
  await waitFor(() => expect(statusText()).toBe("COM3 connected"));
  return call;
}

async function saveAndRead(): Promise<SessionFile> {
  fireEvent.click(screen.getByRole("button", { name: "Save session" }));
  const call = await bridge.next("save_session_file");
  await settle(call, true);
  return call.args.document as SessionFile;
}

describe("start-up and port lists", () => {
  it("lists the Control ports once and selects nothing", async () => {
    renderApp();
    const select = screen.getByRole("combobox", { name: "Serial port" });
    expect(within(select).getAllByRole("option").map((option) => option.textContent)).toEqual(["Looking for ports…"]);
    expect(select).toBeDisabled();
    const call = await bridge.next("list_serial");
    expect(call.args).toEqual({});
    await settle(call, [COM3, COM4]);
    expect(within(select).getAllByRole("option").map((option) => option.textContent)).toEqual([
      "Select a port",
      `COM3 · ${COM3.label}`,
      `COM4 · ${COM4.label}`,
    ]);
    expect(select).toHaveValue("");
    expect(connectButton("Connect")).toBeDisabled();
    expect(statusText()).toBe("Disconnected");
  });

  it("shows a failed start-up list in the Control alert", async () => {
    bridge.fail("list_serial", "Could not list serial ports. Access denied (os error 13)");
    renderApp();
    expect(await screen.findByText("Could not list serial ports. Access denied (os error 13)")).toBeInTheDocument();
    expect(within(screen.getByRole("combobox", { name: "Serial port" })).getByRole("option")).toHaveTextContent(
      "No ports available",
    );
  });

  it("clears the selection when the selected port is gone after a refresh, and keeps the list on failure", async () => {
    const { select } = await renderWithPorts();
    fireEvent.click(screen.getByRole("button", { name: "Refresh ports" }));
    await settle(await bridge.next("list_serial"), [COM4]);
    expect(select).toHaveValue("");
    fireEvent.change(select, { target: { value: COM4.identity } });
    fireEvent.click(screen.getByRole("button", { name: "Refresh ports" }));
    await refuse(await bridge.next("list_serial"), "inventory failed");
    expect(screen.getByText("inventory failed")).toBeInTheDocument();
    expect(select).toHaveValue(COM4.identity);
  });

  it("offers only USB identities for Monitor and reloads the list when the tab is chosen", async () => {
    bridge.answer("list_serial", []);
    renderApp();
    fireEvent.click(screen.getByRole("tab", { name: "Monitor" }));
    const call = await bridge.next("list_monitor_ports");
    await settle(call, [{ ...COM4, name: "COM1" }, COM7]);
    const select = screen.getByRole("combobox", { name: "Monitor port" });
    expect(within(select).getAllByRole("option").map((option) => option.textContent)).toEqual([
      "Select a port",
      `COM7 · ${COM7.label}`,
    ]);
    expect(statusText()).toBe("Idle");

    fireEvent.change(select, { target: { value: COM7.identity } });
    fireEvent.click(screen.getByRole("button", { name: "Refresh monitor ports" }));
    await refuse(await bridge.next("list_monitor_ports"), "inventory failed");
    expect(screen.getByText("inventory failed")).toBeInTheDocument();
    expect(within(select).getAllByRole("option").map((option) => option.textContent)).toEqual(["No ports available"]);
    expect(screen.getByRole("button", { name: "Start monitoring" })).toBeDisabled();
  });
});

describe("baud rate", () => {
  it.each(["", "0", "96 00", "-1", "1e5", "4294967296"])("%j disables Connect", async (text) => {
    await renderWithPorts();
    fireEvent.change(screen.getByRole("textbox", { name: "Baud rate" }), { target: { value: text } });
    expect(screen.getByText("Enter a positive whole number.")).toBeInTheDocument();
    expect(screen.getByRole("textbox", { name: "Baud rate" })).toHaveAttribute("aria-invalid", "true");
    expect(connectButton("Connect")).toBeDisabled();
  });

  it("sends the settings with the baud read from its text, in key order", async () => {
    await renderWithPorts();
    fireEvent.change(screen.getByRole("textbox", { name: "Baud rate" }), { target: { value: "0009600" } });
    fireEvent.change(screen.getByRole("combobox", { name: "Parity" }), { target: { value: "even" } });
    fireEvent.change(screen.getByRole("combobox", { name: "Flow control" }), { target: { value: "software" } });
    const call = await connect(1);
    expect(Object.keys(call.args)).toEqual(["device", "settings", "recording"]);
    expect(call.args.device).toEqual(COM3);
    expect(call.args.settings).toEqual({ baud: 9600, dataBits: 8, parity: "even", stopBits: 1, flowControl: "software" });
    expect(Object.keys(call.args.settings as object)).toEqual(["baud", "dataBits", "parity", "stopBits", "flowControl"]);
    expect(call.args.recording).toBeNull();
    // Settings and port choice are locked while the session is live.
    expect(screen.getByRole("textbox", { name: "Baud rate" })).toBeDisabled();
    expect(screen.getByRole("combobox", { name: "Serial port" })).toBeDisabled();
    await refuse(await bridge.next("poll_serial"), "end");
  });
});

describe("poll loop", () => {
  it("polls every 100 ms, skips ticks while a poll is pending and appends the records", async () => {
    await renderWithPorts();
    await connect(5);
    const first = await bridge.next("poll_serial");
    expect(first.args).toEqual({ sessionId: 5 });
    await sleep(450);
    expect(bridge.count("poll_serial")).toBe(1);
    const sent = traffic("TX", "AT\r\n");
    await settle(first, poll([sent]));
    const second = await bridge.next("poll_serial");
    const received = traffic("RX", "OK\r\n");
    await settle(second, poll([received], { dropped: 2, active: false }));
    await waitFor(() => expect(statusText()).toBe("Disconnected"));
    await sleep(250);
    expect(bridge.count("poll_serial")).toBe(2);
    const saved = await saveAndRead();
    expect(saved.records).toEqual([sent, received]);
    expect(saved.dropped).toBe(2);
    expect(screen.getByText("Session saved.")).toBeInTheDocument();
  });

  it("shows a poll's error while the session goes on, and keeps it after the session ended", async () => {
    await renderWithPorts();
    await connect(5);
    await settle(await bridge.next("poll_serial"), poll([], { error: "Serial read failed: Input/output error (os error 5)" }));
    expect(await screen.findByText("Serial read failed: Input/output error (os error 5)")).toBeInTheDocument();
    await settle(await bridge.next("poll_serial"), poll([]));
    expect(statusText()).toBe("COM3 connected");
    await settle(await bridge.next("poll_serial"), poll([], { active: false }));
    await waitFor(() => expect(statusText()).toBe("Disconnected"));
    expect(screen.getByText("Serial read failed: Input/output error (os error 5)")).toBeInTheDocument();
  });

  it("ends the session on a failed poll without a disconnect", async () => {
    await renderWithPorts();
    await connect(5);
    await refuse(await bridge.next("poll_serial"), "Serial state unavailable.");
    await waitFor(() => expect(statusText()).toBe("Disconnected"));
    expect(screen.getByText("Serial state unavailable.")).toBeInTheDocument();
    await sleep(250);
    expect(bridge.count("poll_serial")).toBe(1);
    expect(bridge.count("disconnect_serial")).toBe(0);
  });

  it("stops polling once the page is gone, and a late answer is ignored", async () => {
    const { view } = await renderWithPorts();
    await connect(5);
    const pending = await bridge.next("poll_serial");
    const page = screen.getByRole("main");
    view.unmount();
    await settle(pending, poll([traffic("RX", "late")], { error: "late error" }));
    await sleep(250);
    expect(page).not.toBeInTheDocument();
    expect(bridge.count("poll_serial")).toBe(1);
  });
});

describe("stopping", () => {
  it("waits for the poll in flight and sends no disconnect when that poll ended the session", async () => {
    await renderWithPorts();
    await connect(5);
    const pending = await bridge.next("poll_serial");
    fireEvent.click(connectButton("Disconnect"));
    expect(connectButton("Disconnecting…")).toBeDisabled();
    await sleep(250);
    expect(bridge.count("disconnect_serial")).toBe(0);
    expect(bridge.count("poll_serial")).toBe(1);
    await settle(pending, poll([traffic("RX", "bye")], { active: false }));
    await waitFor(() => expect(connectButton("Connect")).toBeEnabled());
    await sleep(200);
    expect(bridge.count("disconnect_serial")).toBe(0);
    expect(screen.queryByRole("alert")).not.toBeInTheDocument();
  });

  it("disconnects once the poll in flight settled with the session still running", async () => {
    await renderWithPorts();
    await connect(5);
    const pending = await bridge.next("poll_serial");
    fireEvent.click(connectButton("Disconnect"));
    const early = traffic("RX", "1");
    await settle(pending, poll([early]));
    const disconnect = await bridge.next("disconnect_serial");
    expect(disconnect.args).toEqual({ sessionId: 5 });
    const last = traffic("RX", "2");
    const pollsBefore = bridge.count("poll_serial");
    await settle(disconnect, poll([last], { active: false, dropped: 1 }));
    await waitFor(() => expect(statusText()).toBe("Disconnected"));
    await sleep(250);
    expect(bridge.count("poll_serial")).toBe(pollsBefore);
    const saved = await saveAndRead();
    expect(saved.records).toEqual([early, last]);
    expect(saved.dropped).toBe(1);
  });

  it("keeps the session live and polling when the disconnect fails", async () => {
    await renderWithPorts();
    await connect(5);
    await settle(await bridge.next("poll_serial"), poll([]));
    // Claim the next poll before pressing Disconnect so that no poll is in flight at the press.
    await settle(await bridge.next("poll_serial"), poll([]));
    fireEvent.click(connectButton("Disconnect"));
    const disconnect = await bridge.next("disconnect_serial");
    await refuse(disconnect, "Session 5 is not the active session.");
    expect(await screen.findByText("Session 5 is not the active session.")).toBeInTheDocument();
    expect(statusText()).toBe("COM3 connected");
    expect(connectButton("Disconnect")).toBeEnabled();
    await refuse(await bridge.next("poll_serial"), "gone");
  });
});

describe("failures and their places", () => {
  it("links a busy port to Monitor, which then loads its list", async () => {
    await renderWithPorts();
    fireEvent.click(connectButton("Connect"));
    const call = await bridge.next("connect_serial");
    expect(connectButton("Connecting…")).toBeDisabled();
    await refuse(call, "Port unavailable: COM3 is in use by another application.");
    expect(screen.getByText(/^Port unavailable: COM3 is in use/)).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Open Monitor" }));
    expect(screen.getByRole("tab", { name: "Monitor" })).toHaveAttribute("aria-selected", "true");
    await settle(await bridge.next("list_monitor_ports"), [COM7]);
  });

  it("replaces a missing USBPcap by the install hint and reports a failed download link", async () => {
    bridge.answer("list_serial", []);
    renderApp();
    fireEvent.click(screen.getByRole("tab", { name: "Monitor" }));
    await settle(await bridge.next("list_monitor_ports"), [COM4, COM7]);
    fireEvent.change(screen.getByRole("combobox", { name: "Monitor port" }), { target: { value: COM7.identity } });
    fireEvent.click(screen.getByRole("button", { name: "Start monitoring" }));
    const start = await bridge.next("start_monitor");
    expect(Object.keys(start.args)).toEqual(["device", "backend", "recording"]);
    expect(start.args).toEqual({ device: COM7, backend: "usbPcap", recording: null });
    expect(screen.getByRole("button", { name: "Starting…" })).toBeDisabled();
    await refuse(start, "USBPcap is unavailable. Install it separately and complete its Windows setup before capturing.");
    expect(screen.getByText("USBPcap is required for Monitor. Install it, restart Windows, and try again.")).toBeInTheDocument();
    expect(screen.queryByText(/Install it separately/)).not.toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Download USBPcap" }));
    const download = await bridge.next("open_usbpcap_download");
    expect(download.args).toEqual({});
    await refuse(download, "Could not open the browser. Visit https://desowin.org/usbpcap/ to download USBPcap.");
    expect(screen.getByText(/^Could not open the browser/)).toHaveAttribute("role", "status");
  });

  it("runs a Monitor session on either tab and locks the Control tab meanwhile", async () => {
    bridge.answer("list_serial", [COM3]);
    renderApp();
    fireEvent.click(screen.getByRole("tab", { name: "Monitor" }));
    await settle(await bridge.next("list_monitor_ports"), [COM7]);
    fireEvent.change(screen.getByRole("combobox", { name: "Monitor port" }), { target: { value: COM7.identity } });
    fireEvent.click(screen.getByRole("button", { name: "Start monitoring" }));
    await settle(await bridge.next("start_monitor"), 9);
    expect(statusText()).toBe("COM7 monitoring");
    fireEvent.click(screen.getByRole("tab", { name: "Control" }));
    expect(statusText()).toBe("COM7 monitoring");
    expect(screen.getByText(/^Stop the active capture before opening a connection\./)).toBeInTheDocument();
    expect(screen.getByRole("textbox", { name: "Baud rate" })).toBeDisabled();
    expect(connectButton("Connect")).toBeDisabled();
    // Going back to Monitor with its session live does not reload the list.
    fireEvent.click(screen.getByRole("button", { name: "Open Monitor" }));
    await refuse(await bridge.next("poll_serial"), "Capture ended: device removed.");
    expect(await screen.findByText("Capture ended: device removed.")).toBeInTheDocument();
    expect(bridge.count("list_monitor_ports")).toBe(1);
  });
});

describe("sending and recording", () => {
  it("sends the draft on the live session and clears a send error at the next start", async () => {
    await renderWithPorts();
    await connect(4);
    const box = screen.getByRole("textbox", { name: "Send data" });
    fireEvent.change(box, { target: { value: "AT" } });
    fireEvent.change(screen.getByRole("combobox", { name: "Line ending" }), { target: { value: "crlf" } });
    fireEvent.click(screen.getByRole("button", { name: "Send" }));
    const send = await bridge.next("send_serial");
    expect(Object.keys(send.args)).toEqual(["sessionId", "bytes"]);
    expect(send.args).toEqual({ sessionId: 4, bytes: [0x41, 0x54, 0x0d, 0x0a] });
    await refuse(send, "Send queue is full.");
    expect(screen.getByText("Send queue is full.")).toBeInTheDocument();
    await settle(await bridge.next("poll_serial"), poll([], { active: false }));
    await waitFor(() => expect(statusText()).toBe("Disconnected"));
    expect(screen.getByText("Send queue is full.")).toBeInTheDocument();
    await connect(6);
    expect(screen.queryByText("Send queue is full.")).not.toBeInTheDocument();
    await refuse(await bridge.next("poll_serial"), "gone");
  });

  it("passes the recording options chosen in the dialog to the next start", async () => {
    await renderWithPorts();
    fireEvent.click(screen.getByRole("button", { name: "Disk recording" }));
    fireEvent.click(await screen.findByRole("switch", { name: "Record new sessions" }));
    fireEvent.click(screen.getByRole("button", { name: "Choose folder" }));
    const pick = await bridge.next("pick_recording_folder");
    expect(pick.args).toEqual({});
    await settle(pick, "/home/user/captures");
    fireEvent.click(screen.getByRole("button", { name: "Apply settings" }));
    await waitFor(() => expect(screen.getByRole("button", { name: "Disk recording on" })).toBeInTheDocument());
    const call = await connect(8);
    expect(call.args.recording).toEqual({ directory: "/home/user/captures", fileMib: 16, totalMib: 1024 });
    expect(screen.getByRole("button", { name: "Disk recording on" })).toBeDisabled();
    await refuse(await bridge.next("poll_serial"), "gone");
  });
});

describe("simulator", () => {
  it("opens on the Control port list, refreshes it, and is out of reach during a session", async () => {
    await renderWithPorts();
    const trigger = screen.getByRole("button", { name: "Simulator" });
    fireEvent.click(trigger);
    const dialog = await screen.findByRole("dialog", { name: "Serial simulator" });
    await settle(await bridge.next("list_owned_virtual_pairs"), []);
    await settle(await bridge.next("list_serial"), [COM3, COM4, COM7]);
    const port = within(dialog).getByRole("combobox", { name: "Simulator port" });
    await waitFor(() => expect(within(port).getAllByRole("option")).toHaveLength(4));
    expect(within(port).getByRole("option", { name: `COM7 · ${COM7.label}` })).toBeInTheDocument();
    fireEvent.click(within(dialog).getByRole("button", { name: "Close" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());

    await connect(9);
    expect(trigger).toBeDisabled();
    await refuse(await bridge.next("poll_serial"), "gone");
    await waitFor(() => expect(trigger).toBeEnabled());
  });
});

describe("session files", () => {
  it("saves only the last session, shows nothing on a cancelled save and reports a refused save", async () => {
    await renderWithPorts();
    expect(screen.getByRole("button", { name: "Save session" })).toBeDisabled();
    await connect(1);
    expect(screen.getByRole("button", { name: "Save session" })).toBeDisabled();
    await settle(await bridge.next("poll_serial"), poll([traffic("TX", "first")], { active: false }));
    await waitFor(() => expect(screen.getByRole("button", { name: "Save session" })).toBeEnabled());

    await connect(2);
    const second = traffic("RX", "second");
    await settle(await bridge.next("poll_serial"), poll([second], { active: false, dropped: 3 }));
    await waitFor(() => expect(statusText()).toBe("Disconnected"));
    const saved = await saveAndRead();
    expect(Object.keys(saved)).toEqual(["version", "source", "port", "identity", "startedAt", "dropped", "discarded", "records"]);
    expect(saved).toMatchObject({ version: 1, source: "control", port: "COM3", identity: COM3.identity, dropped: 3, discarded: 0 });
    expect(saved.startedAt).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    expect(saved.records).toEqual([second]);

    fireEvent.click(screen.getByRole("button", { name: "Save session" }));
    expect(screen.queryByText("Session saved.")).not.toBeInTheDocument();
    await settle(await bridge.next("save_session_file"), false);
    expect(screen.queryByText("Session saved.")).not.toBeInTheDocument();

    fireEvent.click(screen.getByRole("button", { name: "Save session" }));
    await refuse(await bridge.next("save_session_file"), "Record 1 holds more than 4096 payload bytes.");
    expect(screen.getByText("Record 1 holds more than 4096 payload bytes.")).toBeInTheDocument();

    // A failed start leaves the last session's data as it was.
    fireEvent.click(connectButton("Connect"));
    await refuse(await bridge.next("connect_serial"), "Port unavailable: COM3 is gone.");
    expect((await saveAndRead()).records).toEqual([second]);
    expect(screen.queryByText("Record 1 holds more than 4096 payload bytes.")).not.toBeInTheDocument();
  });

  it("opens a document over the Monitor tab and closes back to it with the live data kept", async () => {
    bridge.answer("list_serial", []);
    renderApp();
    fireEvent.click(screen.getByRole("tab", { name: "Monitor" }));
    await settle(await bridge.next("list_monitor_ports"), [COM7]);

    fireEvent.click(screen.getByRole("button", { name: "Open session" }));
    await settle(await bridge.next("open_session_file"), null);
    expect(screen.getByRole("tab", { name: "Monitor" })).toHaveAttribute("aria-selected", "true");

    const document: SessionFile = {
      version: 1,
      source: "monitor",
      port: "COM7",
      identity: COM7.identity,
      startedAt: "2026-01-02T03:04:05.678Z",
      dropped: 0,
      discarded: 0,
      records: [traffic("RX", "x")],
    };
    fireEvent.click(screen.getByRole("button", { name: "Open session" }));
    await settle(await bridge.next("open_session_file"), document);
    expect(screen.getByRole("heading", { name: "Offline session" })).toBeInTheDocument();
    expect(screen.getByText("Passive monitor · 2026-01-02T03:04:05.678Z")).toBeInTheDocument();
    expect(screen.queryByRole("tablist")).not.toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Save session" })).toBeDisabled();

    fireEvent.click(screen.getByRole("button", { name: "Close session" }));
    expect(screen.getByRole("tab", { name: "Monitor" })).toHaveAttribute("aria-selected", "true");
    expect(screen.getByRole("combobox", { name: "Monitor port" })).toBeInTheDocument();
  });

  it("shows a failed open in the file alert", async () => {
    bridge.answer("list_serial", []);
    renderApp();
    fireEvent.click(screen.getByRole("button", { name: "Open session" }));
    await refuse(await bridge.next("open_session_file"), "invalid type: null, expected u32 at line 1 column 12");
    expect(screen.getByText("invalid type: null, expected u32 at line 1 column 12")).toBeInTheDocument();
  });
});
