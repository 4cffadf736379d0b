// jsdom has no layout: every size reads 0 and scrollTop stays 0, so the
// virtualised table would draw nothing. This gives the traffic log a visible
// height, a scroll height that follows its rows (each 44 px, under a 40 px
// header), a scroll offset that sticks, clamped like a browser's, and resize
// observers that hear of a new visible height (`resizeTrafficLog`).
import { act, fireEvent } from "@testing-library/react";

const HEADER_HEIGHT = 40;
const ROW_HEIGHT = 44;

const offsets = new WeakMap<Element, number>();
let visibleHeight = 440;

function isTrafficLog(element: Element): boolean {
  return element.getAttribute("aria-label") === "Traffic log";
}

function contentHeight(element: Element): number {
  const rows = Number(element.querySelector("table")?.getAttribute("aria-rowcount") ?? 1) - 1;
  return HEADER_HEIGHT + rows * ROW_HEIGHT;
}

function maxOffset(element: Element): number {
  return Math.max(0, contentHeight(element) - visibleHeight);
}

const originals = new Map<string, PropertyDescriptor | undefined>();

/** Calls back, like a browser's, for the elements it observes when `resizeTrafficLog` changes their size. */
class LayoutResizeObserver {
  static readonly live = new Set<LayoutResizeObserver>();
  private readonly targets = new Set<Element>();

  constructor(private readonly callback: ResizeObserverCallback) {}

  observe(target: Element) {
    this.targets.add(target);
    LayoutResizeObserver.live.add(this);
  }

  unobserve(target: Element) {
    this.targets.delete(target);
  }

  disconnect() {
    this.targets.clear();
    LayoutResizeObserver.live.delete(this);
  }

  notify(changed: Element) {
    if (!this.targets.has(changed)) return;
    const entry = { target: changed } as ResizeObserverEntry;
    this.callback([entry], this as unknown as ResizeObserver);
  }
}

function override(name: string, descriptor: PropertyDescriptor) {
  originals.set(name, Object.getOwnPropertyDescriptor(Element.prototype, name));
  Object.defineProperty(Element.prototype, name, { configurable: true, ...descriptor });
}

/** Installs the layout; call `restoreLayout` afterwards. */
export function installTrafficLogLayout(height = 440) {
  visibleHeight = height;
  globalThis.ResizeObserver = LayoutResizeObserver as unknown as typeof ResizeObserver;
  override("clientHeight", {
    get(this: Element) {
      return isTrafficLog(this) ? visibleHeight : 0;
    },
  });
  override("scrollHeight", {
    get(this: Element) {
      return isTrafficLog(this) ? Math.max(contentHeight(this), visibleHeight) : 0;
    },
  });
  override("scrollTop", {
    get(this: Element) {
      return Math.min(offsets.get(this) ?? 0, isTrafficLog(this) ? maxOffset(this) : 0);
    },
    set(this: Element, value: number) {
      const limit = isTrafficLog(this) ? maxOffset(this) : 0;
      const next = Math.max(0, Math.min(value, limit));
      if (next === this.scrollTop) return;
      offsets.set(this, next);
      // A browser reports every change of the offset with a scroll event, soon after.
      queueMicrotask(() => fireEvent.scroll(this));
    },
  });
}

export function restoreLayout() {
  delete (globalThis as { ResizeObserver?: unknown }).ResizeObserver;
  LayoutResizeObserver.live.clear();
  for (const [name, descriptor] of originals) {
    if (descriptor) Object.defineProperty(Element.prototype, name, descriptor);
    else delete (Element.prototype as unknown as { [key: string]: unknown })[name];
  }
  originals.clear();
}

/** Scrolls the region as a user would and lets its scroll event arrive. */
export async function scrollTo(region: Element, offset: number) {
  await act(async () => {
    region.scrollTop = offset;
  });
}

/** Lets pending scroll events arrive. */
export async function settle() {
  await act(async () => {});
}

/** Distance from the bottom, as the table measures it. */
export function distanceFromBottom(region: Element): number {
  return region.scrollHeight - region.scrollTop - region.clientHeight;
}

/** Gives the traffic log a new visible height and tells the observers of `region`, as a browser would. */
export async function resizeTrafficLog(region: Element, height: number) {
  await act(async () => {
    visibleHeight = height;
    for (const observer of [...LayoutResizeObserver.live]) observer.notify(region);
  });
}
