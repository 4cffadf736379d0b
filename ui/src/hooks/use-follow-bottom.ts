import { useLayoutEffect, useRef, type RefObject } from "react";

/** A scroll that leaves the bottom by more than this stops following. */
export const FOLLOW_SLACK = 32;

export interface FollowBottomOptions {
  /** Keep the region scrolled to its bottom, where the newest entry is. */
  follow: boolean;
  /** What the region shows; each new value scrolls a following region to its bottom. */
  content: unknown;
  /** The user scrolled away from the bottom while following. */
  onScrollAway: () => void;
  /** The user scrolled back to the bottom while not following; without it, only the owner of
   * `follow` turns following on again. */
  onScrollBack?: () => void;
}

/**
 * Keeps the scroll region `region` at its bottom while following: when the content changes, when
 * the region gets a new height and when following turns on. Call it in the component that draws
 * the region, so that the region is there when it runs. Returns the region's scroll handler.
 */
export function useFollowBottom(
  region: RefObject<HTMLElement | null>,
  { follow, content, onScrollAway, onScrollBack }: FollowBottomOptions,
): () => void {
  const following = useRef(follow);
  following.current = follow;

  useLayoutEffect(() => {
    const element = region.current;
    if (follow && element !== null) element.scrollTop = element.scrollHeight;
  }, [follow, content, region]);

  // A new height of the region (a line appearing under it) draws nothing new when what it shows
  // stays the same, so the bottom is kept in view here rather than on a render.
  useLayoutEffect(() => {
    const element = region.current;
    if (element === null || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => {
      if (following.current) element.scrollTop = element.scrollHeight;
    });
    observer.observe(element);
    return () => observer.disconnect();
  }, [region]);

  return () => {
    const element = region.current;
    if (element === null) return;
    const away = element.scrollHeight - element.scrollTop - element.clientHeight > FOLLOW_SLACK;
    if (follow && away) onScrollAway();
    else if (!follow && !away) onScrollBack?.();
  };
}
