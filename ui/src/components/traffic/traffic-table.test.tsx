import { fireEvent, render, screen, within } from "@testing-library/react";
import { useRef } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import type { TrafficRow } from "@/lib/traffic-rows";

import {
  distanceFromBottom,
  installTrafficLogLayout,
  resizeTrafficLog,
  restoreLayout,
  scrollTo,
  settle,
} from "./jsdom-layout.test-support";
import { TrafficTable, visibleRowRange } from "./traffic-table";

describe("visibleRowRange", () => {
  it.each([
    { name: "top of a long list", count: 6000, offset: 0, height: 440, range: { start: 0, end: 15 } },
    { name: "middle of a long list", count: 6000, offset: 44_000, height: 440, range: { start: 995, end: 1015 } },
    { name: "an offset between rows", count: 6000, offset: 44_030, height: 440, range: { start: 995, end: 1016 } },
    { name: "bottom of the list", count: 6000, offset: 6000 * 44 - 440, height: 440, range: { start: 5985, end: 6000 } },
    { name: "fewer rows than fit", count: 3, offset: 0, height: 440, range: { start: 0, end: 3 } },
    { name: "an offset beyond the rows after they shrank", count: 3, offset: 10_000, height: 440, range: { start: 2, end: 3 } },
    { name: "no height yet", count: 100, offset: 0, height: 0, range: { start: 0, end: 5 } },
  ])("$name", ({ count, offset, height, range }) => {
    expect(visibleRowRange(count, offset, height)).toEqual(range);
  });
});

function rows(count: number): TrafficRow[] {
  return Array.from({ length: count }, (_, i) => ({
    sequence: i + 1,
    elapsedMs: i,
    direction: i % 2 === 0 ? "TX" : "RX",
    bytes: [0x41 + (i % 26)],
    status: null,
    transferred: 1,
  }));
}

function Harness(props: {
  rows: readonly TrafficRow[];
  follow: boolean;
  onScrollAway?: () => void;
  onInspect?: (row: TrafficRow, button: HTMLElement) => void;
}) {
  const viewport = useRef<HTMLDivElement | null>(null);
  return (
    <TrafficTable
      rows={props.rows}
      view="text"
      viewport={viewport}
      desktop
      follow={props.follow}
      onScrollAway={props.onScrollAway ?? (() => {})}
      onInspect={props.onInspect ?? (() => {})}
    />
  );
}

// Plain selectors: role queries over a table are slow in jsdom.
function drawnRowIndexes(): number[] {
  return Array.from(document.querySelectorAll("table tr[aria-rowindex]"), (row) =>
    Number(row.getAttribute("aria-rowindex")),
  );
}

function spacerHeights(): string[] {
  return Array.from(document.querySelectorAll("tbody tr[aria-hidden='true']")).map(
    (row) => (row as HTMLElement).style.height,
  );
}

describe("TrafficTable", () => {
  beforeEach(() => installTrafficLogLayout(440));
  afterEach(() => restoreLayout());

  it("draws only the visible band plus overscan, with spacers for the rest", async () => {
    render(<Harness rows={rows(6000)} follow={false} />);
    expect(screen.getByLabelText("Serial traffic")).toHaveAttribute("aria-rowcount", "6001");
    // Header row 1, then rows 0 to 14 as row indexes 2 to 16.
    expect(drawnRowIndexes()).toEqual([1, ...Array.from({ length: 15 }, (_, i) => i + 2)]);
    expect(spacerHeights()).toEqual([`${(6000 - 15) * 44}px`]);

    await scrollTo(screen.getByLabelText("Traffic log"), 44_000);
    expect(drawnRowIndexes()).toEqual([1, ...Array.from({ length: 20 }, (_, i) => 995 + i + 2)]);
    expect(spacerHeights()).toEqual([`${995 * 44}px`, `${(6000 - 1015) * 44}px`]);
  });

  it("shows the row's cells and labels its inspect button by shown position", () => {
    const onInspect = vi.fn();
    const shown: TrafficRow[] = [
      { sequence: 7, elapsedMs: 1234.5, direction: "RX", bytes: [0x4f, 0x4b, 0x0d, 0x0a], offset: 0, terminatorLength: 2 },
    ];
    render(<Harness rows={shown} follow={false} onInspect={onInspect} />);
    const row = document.querySelector<HTMLTableRowElement>("tr[aria-rowindex='2']")!;
    expect(Array.from(row.cells, (cell) => cell.textContent)).toEqual([
      "1.235 s",
      "RX",
      "4",
      "OK\\r\\n",
      "",
    ]);
    const button = within(row).getByRole("button", { name: "Inspect RX row 1" });
    expect(button).toHaveAttribute("title", "Inspect payload");
    fireEvent.click(button);
    expect(onInspect).toHaveBeenCalledWith(shown[0], button);
  });

  it("keeps the newest row in sight while following and reports a scroll away of more than 32 px", async () => {
    const onScrollAway = vi.fn();
    const { rerender } = render(<Harness rows={rows(100)} follow onScrollAway={onScrollAway} />);
    await settle();
    const region = screen.getByLabelText("Traffic log");
    expect(distanceFromBottom(region)).toBe(0);
    expect(drawnRowIndexes().at(-1)).toBe(101);

    rerender(<Harness rows={rows(150)} follow onScrollAway={onScrollAway} />);
    await settle();
    expect(distanceFromBottom(region)).toBe(0);
    expect(drawnRowIndexes().at(-1)).toBe(151);

    const bottom = region.scrollTop;
    await scrollTo(region, bottom - 32);
    expect(onScrollAway).not.toHaveBeenCalled();
    await scrollTo(region, bottom - 33);
    expect(onScrollAway).toHaveBeenCalledTimes(1);
  });

  // A new height that leaves the drawn band as it was gives the table no new render of its own.
  it.each([
    { name: "shrinks", height: 400 },
    { name: "shrinks by a few rows", height: 300 },
    { name: "grows", height: 480 },
  ])("keeps the newest row fully in view while following when the region $name", async ({ height }) => {
    const onScrollAway = vi.fn();
    render(<Harness rows={rows(100)} follow onScrollAway={onScrollAway} />);
    await settle();
    const region = screen.getByLabelText("Traffic log");
    expect(distanceFromBottom(region)).toBe(0);

    await resizeTrafficLog(region, height);
    await settle();
    expect(distanceFromBottom(region)).toBe(0);
    expect(drawnRowIndexes().at(-1)).toBe(101);
    expect(onScrollAway).not.toHaveBeenCalled();
  });

  it("stays where it is on a new height while not following", async () => {
    render(<Harness rows={rows(100)} follow={false} />);
    const region = screen.getByLabelText("Traffic log");
    await scrollTo(region, 880);
    await resizeTrafficLog(region, 300);
    expect(region.scrollTop).toBe(880);
  });

  it("stays where the user left it while not following", async () => {
    const onScrollAway = vi.fn();
    const { rerender } = render(<Harness rows={rows(100)} follow={false} onScrollAway={onScrollAway} />);
    const region = screen.getByLabelText("Traffic log");
    await scrollTo(region, 880);
    rerender(<Harness rows={rows(200)} follow={false} onScrollAway={onScrollAway} />);
    expect(region.scrollTop).toBe(880);
    expect(onScrollAway).not.toHaveBeenCalled();

    rerender(<Harness rows={rows(200)} follow onScrollAway={onScrollAway} />);
    await settle();
    expect(distanceFromBottom(region)).toBe(0);
    expect(drawnRowIndexes().at(-1)).toBe(201);
  });
});
