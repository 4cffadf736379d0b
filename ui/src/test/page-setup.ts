import { configure } from "@testing-library/react";
import { beforeEach } from "vitest";

// Whole-page tests: waits are for answers, not for speed, on a machine shared with the native
// build. jsdom has no matchMedia; the theme provider reads it, so give it a light scheme.
configure({ asyncUtilTimeout: 5_000 });

beforeEach(() => {
  window.matchMedia ??= ((query: string) => ({
    matches: false,
    media: query,
    addEventListener() {},
    removeEventListener() {},
  })) as unknown as typeof window.matchMedia;
});
