import { act, fireEvent, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import type { PausedView, Record as TrafficRecord, SessionFile, TrafficCounts, TrafficHistory } from "@/lib/types";

import { distanceFromBottom, installTrafficLogLayout, restoreLayout, scrollTo, settle } from "./jsdom-layout.test-support";
import {
  initialTrafficViewState,
  TrafficPanel,
  type TrafficPanelProps,
  type TrafficViewState,
} from "./traffic-panel";

function record(sequence: number, direction: "TX" | "RX", bytes: number[], elapsedMs = sequence): TrafficRecord {
  return { sequence, elapsedMs, direction, bytes, status: null, transferred: bytes.length };
}

function historyOf(records: TrafficRecord[], discarded = 0): TrafficHistory {
  return { records, discarded, bytes: records.reduce((sum, r) => sum + r.bytes.length, 0) };
}

function countsOf(records: TrafficRecord[], dropped = 0): TrafficCounts {
  const sum = (direction: string) =>
    records.filter((r) => r.direction === direction).reduce((total, r) => total + r.bytes.length, 0);
  return { TX: sum("TX"), RX: sum("RX"), dropped };
}

function sequenceOf(count: number, direction: "TX" | "RX" = "RX"): TrafficRecord[] {
  return Array.from({ length: count }, (_, i) => record(i + 1, direction, [0x30 + (i % 10)], i * 100));
}

type HarnessProps = Partial<Omit<TrafficPanelProps, "view" | "onViewChange" | "pausedView" | "onPausedViewChange">> & {
  initialView?: Partial<TrafficViewState>;
};

let currentView: TrafficViewState;

/** Holds the view state and the pause snapshot the way `App` does. */
function Harness({ initialView, ...props }: HarnessProps) {
  const [view, setView] = useState<TrafficViewState>({ ...initialTrafficViewState, ...initialView });
  const [paused, setPaused] = useState<PausedView | null>(null);
  currentView = view;
  const records = props.history?.records ?? [];
  return (
    <TrafficPanel
      tab="control"
      document={null}
      history={historyOf(records)}
      counts={countsOf(records)}
      recording={null}
      sessionPort="COM3"
      sessionMode="control"
      liveSession={null}
      busy={false}
      desktop
      {...props}
      view={view}
      onViewChange={(update) => setView((old) => ({ ...old, ...update }))}
      pausedView={paused}
      onPausedViewChange={setPaused}
    />
  );
}

// Plain selectors where role queries would walk the whole table, which is slow in jsdom.
const rowCount = () => Number(screen.getByLabelText("Serial traffic").getAttribute("aria-rowcount")) - 1;
const drawnRows = () => Array.from(document.querySelectorAll<HTMLTableRowElement>("tbody tr[aria-rowindex]"));
const footer = () => screen.getByText(/^TX .* B · RX .* B/).textContent;

function documentOf(records: TrafficRecord[], extra: Partial<SessionFile> = {}): SessionFile {
  return {
    version: 1,
    source: "monitor",
    port: "COM9",
    identity: "USB\\VID_0403&PID_6001\\A1",
    startedAt: "2026-01-02T03:04:05.678Z",
    dropped: 0,
    discarded: 0,
    records,
    ...extra,
  };
}

beforeEach(() => installTrafficLogLayout(440));
afterEach(() => restoreLayout());

describe("TrafficPanel heading", () => {
  it.each([
    { name: "Control tab", props: { tab: "control" }, title: "Connection traffic", badge: "COM3" },
    { name: "Monitor tab", props: { tab: "monitor", sessionMode: "monitor" }, title: "Captured traffic", badge: "COM3" },
    { name: "offline document", props: { document: documentOf([]) }, title: "Offline traffic", badge: "COM9" },
    { name: "another tab's traffic", props: { tab: "monitor", sessionMode: "control" }, title: "Captured traffic", badge: null },
    { name: "no port name", props: { sessionPort: "" }, title: "Connection traffic", badge: null },
  ] as const)("$name", ({ props, title, badge }) => {
    render(<Harness {...props} />);
    const section = screen.getByRole("region", { name: title });
    if (badge === null) expect(section.querySelector("[data-slot=badge]")).toBeNull();
    else expect(within(section).getByText(badge)).toHaveAttribute("data-slot", "badge");
  });
});

describe("TrafficPanel empty states", () => {
  it.each([
    {
      name: "a live session of this tab's mode without traffic",
      props: { liveSession: { id: 1, port: "COM3", mode: "control" } },
      title: "No traffic yet",
      description: "Waiting for data.",
    },
    { name: "Control tab, nothing yet", props: {}, title: "No traffic yet", description: "Select a COM port and connect." },
    {
      name: "Monitor tab, nothing yet",
      props: { tab: "monitor", sessionMode: "monitor" },
      title: "No traffic yet",
      description: "Select a COM port and start monitoring.",
    },
    {
      name: "RX filter over TX-only traffic",
      props: { history: historyOf(sequenceOf(3, "TX")) },
      view: { filter: "RX" },
      title: "No traffic in this direction",
      description: "Choose All to see the session traffic.",
    },
  ] as const)("$name", ({ props, view, title, description }) => {
    render(<Harness {...props} initialView={view} />);
    expect(screen.getByText(title)).toBeInTheDocument();
    expect(screen.getByText(description)).toBeInTheDocument();
    expect(screen.queryByRole("table")).toBeNull();
  });

  it("shows nothing of a Control session in the Monitor tab", () => {
    const records = sequenceOf(5);
    render(
      <Harness
        tab="monitor"
        sessionMode="control"
        history={historyOf(records, 4)}
        counts={countsOf(records, 2)}
        recording={{ directory: "/rec", state: "recording", files: 1, bytes: 0, error: null }}
      />,
    );
    expect(screen.getByText("Select a COM port and start monitoring.")).toBeInTheDocument();
    expect(footer()).toBe("TX 0 B · RX 0 B");
    expect(screen.queryAllByRole("alert")).toEqual([]);
  });
});

describe("TrafficPanel filter, totals and alerts", () => {
  const mixed = [record(1, "TX", [1, 2]), record(2, "RX", [3]), record(3, "TX", [4]), record(4, "RX", [5, 6, 7])];

  it.each([
    { filter: "All", rows: 4 },
    { filter: "TX", rows: 2 },
    { filter: "RX", rows: 2 },
  ])("direction $filter shows $rows rows", async ({ filter, rows }) => {
    render(<Harness history={historyOf(mixed)} />);
    fireEvent.click(within(screen.getByRole("group", { name: "Traffic direction" })).getByRole("button", { name: filter }));
    expect(rowCount()).toBe(rows);
    const directions = drawnRows().map((row) => row.cells[1].textContent);
    expect(new Set(directions)).toEqual(filter === "All" ? new Set(["TX", "RX"]) : new Set([filter]));
  });

  it("keeps the pressed item pressed when it is pressed again", async () => {
    render(<Harness history={historyOf(mixed)} />);
    const hex = within(screen.getByRole("group", { name: "Traffic format" })).getByRole("button", { name: "Hex" });
    fireEvent.click(hex);
    expect(currentView.format).toBe("hex");
    expect(hex).toHaveAttribute("aria-pressed", "true");
  });

  it("writes grouped totals and the live counts, not the kept rows", () => {
    render(<Harness history={historyOf(mixed)} counts={{ TX: 1234567, RX: 8, dropped: 0 }} />);
    expect(footer()).toBe("TX 1,234,567 B · RX 8 B");
  });

  it("sums an offline document's payloads and shows its dropped and discarded values", () => {
    render(<Harness document={documentOf(mixed, { dropped: 3, discarded: 7 })} counts={{ TX: 99, RX: 99, dropped: 50 }} />);
    expect(footer()).toBe("TX 3 B · RX 4 B");
    expect(screen.getAllByRole("alert").map((alert) => alert.textContent)).toEqual([
      "3 traffic records could not reach the live view. Byte totals are incomplete.",
      "7 oldest records exceeded the session retention limit.",
    ]);
    expect(screen.queryByRole("switch", { name: "Follow live" })).toBeNull();
  });

  it.each([
    { name: "live traffic", document: null, shown: true },
    { name: "an offline document", document: documentOf([]), shown: false },
  ])("recording status with $name", ({ document: doc, shown }) => {
    render(<Harness document={doc} recording={{ directory: "/rec/a", state: "recording", files: 2, bytes: 0, error: null }} />);
    expect(screen.queryByText("Recording to disk") !== null).toBe(shown);
  });

  it("shows the live dropped count and the history's discarded count", () => {
    render(<Harness history={historyOf(mixed, 12)} counts={{ ...countsOf(mixed), dropped: 5 }} />);
    expect(screen.getByText("5 traffic records could not reach the live view. Byte totals are incomplete.")).toBeInTheDocument();
    expect(screen.getByText("12 oldest records exceeded the session retention limit.")).toBeInTheDocument();
  });
});

describe("TrafficPanel grouping", () => {
  // Raw: 2 rows. Grouped by CR LF or by any gap above 1 ms: 1 row.
  const records = [record(1, "RX", [0x41], 0), record(2, "RX", [0x42, 0x0d, 0x0a], 1)];
  const terminatorError = "Enter 1 to 32 complete hex byte pairs. Showing raw reads.";
  const gapError = "Enter a whole number from 1 to 60,000. Showing raw reads.";

  async function choose(grouping: string) {
    await userEvent.selectOptions(screen.getByLabelText("Group received bytes"), grouping);
  }

  it.each([
    { text: "0d 0a", rows: 1, error: false },
    { text: "0D0A", rows: 1, error: false },
    { text: "0D0", rows: 2, error: true },
    { text: "", rows: 2, error: true },
    { text: "0D".repeat(33), rows: 2, error: true },
    { text: "0x0D", rows: 2, error: true },
  ])("terminator $text", async ({ text, rows, error }) => {
    render(<Harness history={historyOf(records)} />);
    await choose("Terminator");
    fireEvent.change(screen.getByLabelText("Terminator (Hex)"), { target: { value: text } });
    expect(rowCount()).toBe(rows);
    expect(screen.queryByText(terminatorError) !== null).toBe(error);
    expect(screen.getByLabelText("Group received bytes")).toHaveValue("terminator");
  });

  it.each([
    { text: "20", rows: 1, error: false },
    { text: "60000", rows: 1, error: false },
    { text: " 5 ", rows: 1, error: false },
    { text: "", rows: 2, error: true },
    { text: "0", rows: 2, error: true },
    { text: "1.5", rows: 2, error: true },
    { text: "60001", rows: 2, error: true },
  ])("idle gap $text", async ({ text, rows, error }) => {
    render(<Harness history={historyOf(records)} initialView={{ gapText: text }} />);
    await choose("Idle gap");
    expect(rowCount()).toBe(rows);
    expect(screen.queryByText(gapError) !== null).toBe(error);
  });

  it("regroups as soon as an invalid gap is corrected, keeping Idle gap selected", async () => {
    render(<Harness history={historyOf(records)} />);
    await choose("Idle gap");
    const input = screen.getByLabelText("Idle gap (ms)");
    fireEvent.change(input, { target: { value: "0" } });
    expect(screen.getByText(gapError)).toBeInTheDocument();
    expect(rowCount()).toBe(2);
    expect(screen.getByLabelText("Group received bytes")).toHaveValue("gap");
    fireEvent.change(input, { target: { value: "10" } });
    expect(screen.queryByText(gapError)).toBeNull();
    expect(rowCount()).toBe(1);
  });
});

describe("TrafficPanel row limit", () => {
  const records = sequenceOf(1600, "TX");

  it("keeps the latest 1,500 rows live and says so", () => {
    render(<Harness history={historyOf(records)} />);
    expect(rowCount()).toBe(1500);
    expect(footer()).toMatch(/ · Showing latest 1,500 rows$/);
    // Record 101 is the oldest kept; its elapsed time is 10,000 ms.
    expect(drawnRows()[0].cells[0]).toHaveTextContent("10.000 s");
  });

  it("shows every row of an offline document", () => {
    render(<Harness document={documentOf(records)} />);
    expect(rowCount()).toBe(1600);
    expect(footer()).not.toMatch(/Showing latest/);
  });
});

describe("TrafficPanel following and pause", () => {
  it("turns follow live off when the user scrolls away and back on with Jump to latest", async () => {
    render(<Harness history={historyOf(sequenceOf(200))} />);
    await settle();
    const region = screen.getByLabelText("Traffic log");
    const follow = screen.getByRole("switch", { name: "Follow live" });
    expect(follow).toBeChecked();
    expect(screen.queryByRole("button", { name: "Jump to latest" })).toBeNull();

    await scrollTo(region, region.scrollTop - 33);
    expect(follow).not.toBeChecked();
    fireEvent.click(screen.getByRole("button", { name: "Jump to latest" }));
    await settle();
    expect(follow).toBeChecked();
    expect(distanceFromBottom(region)).toBe(0);
  });

  it("freezes the table and totals while paused, and jumps to the newest rows on resume", async () => {
    const live = { id: 4, port: "COM7", mode: "monitor" } as const;
    const before = sequenceOf(10);
    const after = sequenceOf(110);
    const props = { tab: "monitor", sessionMode: "monitor", liveSession: live } as const;
    const { rerender } = render(<Harness {...props} history={historyOf(before)} counts={countsOf(before, 1)} />);
    fireEvent.click(screen.getByRole("button", { name: "Pause display" }));
    expect(screen.getByText("Display paused. Capture is still running.")).toBeInTheDocument();
    expect(screen.getByRole("switch", { name: "Follow live" })).toHaveAttribute("aria-disabled", "true");

    rerender(<Harness {...props} history={historyOf(after)} counts={countsOf(after, 2)} />);
    await settle();
    expect(rowCount()).toBe(10);
    expect(footer()).toBe("TX 0 B · RX 10 B");
    // The dropped count stays live while paused.
    expect(screen.getByText(/^2 traffic records could not reach/)).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Jump to latest" })).toBeNull();

    fireEvent.click(screen.getByRole("button", { name: "Resume display" }));
    await settle();
    expect(screen.queryByText("Display paused. Capture is still running.")).toBeNull();
    expect(rowCount()).toBe(110);
    expect(footer()).toBe("TX 0 B · RX 110 B");
    expect(distanceFromBottom(screen.getByLabelText("Traffic log"))).toBe(0);
  });

  it.each([
    { name: "in the Control tab", props: { tab: "control", liveSession: { id: 1, port: "COM3", mode: "control" } } },
    { name: "without a live session", props: { tab: "monitor", sessionMode: "monitor" } },
  ] as const)("offers no pause $name", ({ props }) => {
    render(<Harness {...props} />);
    expect(screen.queryByRole("button", { name: "Pause display" })).toBeNull();
  });

  it("disables the pause button while busy", () => {
    render(<Harness tab="monitor" sessionMode="monitor" liveSession={{ id: 1, port: "COM7", mode: "monitor" }} busy />);
    expect(screen.getByRole("button", { name: "Pause display" })).toBeDisabled();
  });
});

describe("TrafficPanel inspector", () => {
  it("opens the pressed row as it was, turns follow live off and returns focus on close", async () => {
    const first = [record(1, "RX", [0x41, 0x42], 12.5)];
    const props = { initialView: { grouping: "gap", gapText: "1000" } } as const;
    const { rerender } = render(<Harness {...props} history={historyOf(first)} />);
    const button = screen.getByRole("button", { name: "Inspect RX row 1" });
    fireEvent.click(button);

    const dialog = await screen.findByRole("dialog", { name: "Payload" });
    expect(dialog).toHaveAccessibleDescription("RX · 2 bytes · 12.5 ms");
    expect(within(dialog).getByRole("region", { name: "Full payload" })).toHaveTextContent("41 42");
    expect(currentView.followLive).toBe(false);

    // The row keeps growing in the table; the dialog keeps what was pressed.
    rerender(<Harness {...props} history={historyOf([...first, record(2, "RX", [0x43], 13)])} />);
    expect(within(dialog).getByRole("region", { name: "Full payload" })).toHaveTextContent(/^41 42$/);

    await userEvent.keyboard("{Escape}");
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 50));
    });
    expect(currentView.inspectedRow).toBeNull();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Inspect RX row 1" }));
  });

  it("returns focus to the button that opened the dialog again after the table redrew it", async () => {
    render(<Harness history={historyOf(sequenceOf(100))} />);
    await settle();
    const region = screen.getByLabelText("Traffic log");
    const closeDialog = async () => {
      await userEvent.keyboard("{Escape}");
      await act(async () => {
        await new Promise((resolve) => setTimeout(resolve, 50));
      });
    };

    fireEvent.click(screen.getByRole("button", { name: "Inspect RX row 100" }));
    await screen.findByRole("dialog", { name: "Payload" });
    await closeDialog();
    // Scrolling away and back draws a new button for the same, unchanged row.
    await scrollTo(region, 0);
    expect(screen.queryByRole("button", { name: "Inspect RX row 100" })).toBeNull();
    await scrollTo(region, region.scrollHeight);
    const redrawn = screen.getByRole("button", { name: "Inspect RX row 100" });

    fireEvent.click(redrawn);
    await screen.findByRole("dialog", { name: "Payload" });
    await closeDialog();
    expect(document.activeElement).toBe(redrawn);
  });

  it("changes the table's format from the inspector", async () => {
    render(<Harness history={historyOf([record(1, "RX", [0x41, 0x42])])} />);
    fireEvent.click(screen.getByRole("button", { name: "Inspect RX row 1" }));
    const dialog = await screen.findByRole("dialog", { name: "Payload" });
    fireEvent.click(within(dialog).getByRole("button", { name: "Text" }));
    expect(currentView.format).toBe("text");
    expect(within(dialog).getByRole("region", { name: "Full payload" })).toHaveTextContent("AB");
  });
});
