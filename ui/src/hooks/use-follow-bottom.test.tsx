import { act, fireEvent, render } from "@testing-library/react";
import { useRef } from "react";
import { describe, expect, it, vi } from "vitest";

import { useFollowBottom } from "./use-follow-bottom";

const VISIBLE = 100;
const ENTRY = 20;

/** jsdom has no layout: the region gets a visible height, a scroll height of its entries and an
 * offset clamped like a browser's, reported with a scroll event soon after it changes. */
const laidOut = new WeakSet<HTMLElement>();

function giveLayout(region: HTMLElement) {
  if (laidOut.has(region)) return;
  laidOut.add(region);
  let offset = 0;
  const limit = () => Math.max(0, region.children.length * ENTRY - VISIBLE);
  Object.defineProperties(region, {
    clientHeight: { get: () => VISIBLE },
    scrollHeight: { get: () => Math.max(VISIBLE, region.children.length * ENTRY) },
    scrollTop: {
      get: () => Math.min(offset, limit()),
      set: (value: number) => {
        const next = Math.max(0, Math.min(value, limit()));
        if (next === Math.min(offset, limit())) return;
        offset = next;
        queueMicrotask(() => fireEvent.scroll(region));
      },
    },
  });
}

interface LogProps {
  entries: number;
  follow: boolean;
  onScrollAway: () => void;
  onScrollBack?: () => void;
}

function Log({ entries, follow, onScrollAway, onScrollBack }: LogProps) {
  const region = useRef<HTMLDivElement | null>(null);
  const onScroll = useFollowBottom(region, { follow, content: entries, onScrollAway, onScrollBack });
  return (
    <div
      data-testid="log"
      ref={(element) => {
        if (element !== null) giveLayout(element);
        region.current = element;
      }}
      onScroll={onScroll}
    >
      {Array.from({ length: entries }, (_, i) => (
        <p key={i}>{i}</p>
      ))}
    </div>
  );
}

async function scrollTo(region: HTMLElement, offset: number) {
  await act(async () => {
    region.scrollTop = offset;
  });
}

const distanceFromBottom = (region: HTMLElement) => region.scrollHeight - region.scrollTop - region.clientHeight;

describe("useFollowBottom", () => {
  it("keeps a following region at its newest entry and reports a scroll away of more than 32 px", async () => {
    const onScrollAway = vi.fn();
    const view = render(<Log entries={10} follow onScrollAway={onScrollAway} />);
    const region = view.getByTestId("log");
    expect(distanceFromBottom(region)).toBe(0);

    view.rerender(<Log entries={15} follow onScrollAway={onScrollAway} />);
    await act(async () => {});
    expect(region.scrollTop).toBe(15 * ENTRY - VISIBLE);

    const bottom = region.scrollTop;
    await scrollTo(region, bottom - 32);
    expect(onScrollAway).not.toHaveBeenCalled();
    await scrollTo(region, bottom - 33);
    expect(onScrollAway).toHaveBeenCalledTimes(1);
  });

  it("leaves a region that is not following where the user put it", async () => {
    const view = render(<Log entries={10} follow={false} onScrollAway={() => {}} />);
    const region = view.getByTestId("log");
    await scrollTo(region, 40);
    view.rerender(<Log entries={20} follow={false} onScrollAway={() => {}} />);
    expect(region.scrollTop).toBe(40);
  });

  it.each([
    { name: "32 px", distance: 32, back: 1 },
    { name: "33 px", distance: 33, back: 0 },
  ])("reports a scroll back to $name from the bottom while not following", async ({ distance, back }) => {
    const onScrollBack = vi.fn();
    const view = render(<Log entries={20} follow={false} onScrollAway={() => {}} onScrollBack={onScrollBack} />);
    const region = view.getByTestId("log");
    await scrollTo(region, 20 * ENTRY - VISIBLE - distance);
    expect(onScrollBack).toHaveBeenCalledTimes(back);
  });
});
