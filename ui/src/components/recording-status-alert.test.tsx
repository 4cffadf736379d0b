import { render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";

import { RecordingStatusAlert } from "./recording-status-alert";
import type { RecordingStatus } from "@/lib/types";

const LIMIT_NOTE = "Existing files were kept. The serial session can continue.";

function status(change: Partial<RecordingStatus>): RecordingStatus {
  return { directory: "/rec/wrenport-abc123", state: "recording", files: 1, bytes: 0, error: null, ...change };
}

function lines(): string[] {
  const description = document.querySelector('[data-slot="alert-description"]')!;
  return Array.from(description.children, (line) => line.textContent ?? "");
}

describe("RecordingStatusAlert", () => {
  it.each<[RecordingStatus["state"], string, string]>([
    ["recording", "Recording to disk", "default"],
    ["complete", "Disk recording complete", "default"],
    ["limitReached", "Recording reached its disk limit", "destructive"],
    ["failed", "Disk recording stopped", "destructive"],
  ])("state %s reads %j as a %s alert", (state, title, variant) => {
    render(<RecordingStatusAlert recording={status({ state })} />);
    const alert = screen.getByRole("alert");
    expect(alert).toHaveAttribute("data-variant", variant);
    expect(alert.querySelector('[data-slot="alert-title"]')).toHaveTextContent(title);
    expect(alert.querySelector("svg")).toHaveClass(
      variant === "destructive" ? "lucide-circle-exclamation-point" : "lucide-hard-drive",
    );
  });

  it.each<[string, Partial<RecordingStatus>, string[]]>([
    ["one file and no bytes", { files: 1, bytes: 0 }, ["1 file · 0.00 MiB", "/rec/wrenport-abc123"]],
    ["no part yet: no folder", { files: 0, bytes: 0 }, ["0 files · 0.00 MiB"]],
    ["several files", { files: 3, bytes: 13_107_200 }, ["3 files · 12.50 MiB", "/rec/wrenport-abc123"]],
    ["rounding to two decimals", { files: 2, bytes: 1_053_000 }, ["2 files · 1.00 MiB", "/rec/wrenport-abc123"]],
    [
      "the limit, then the error, in that order",
      { state: "limitReached", files: 4, bytes: 4_194_304, error: "Recording limit reached." },
      ["4 files · 4.00 MiB", "/rec/wrenport-abc123", LIMIT_NOTE, "Recording limit reached."],
    ],
    [
      "a failure before the first part",
      { state: "failed", files: 0, error: "Access is denied. (os error 13)" },
      ["0 files · 0.00 MiB", "Access is denied. (os error 13)"],
    ],
    ["a limit note only at the limit", { state: "complete", files: 1, bytes: 10 }, ["1 file · 0.00 MiB", "/rec/wrenport-abc123"]],
  ])("%s", (_name, change, expected) => {
    render(<RecordingStatusAlert recording={status(change)} />);
    expect(lines()).toEqual(expected);
  });

  it("groups the file count in the user's locale", () => {
    render(<RecordingStatusAlert recording={status({ files: 12_345 })} />);
    expect(lines()[0]).toBe(`${(12_345).toLocaleString()} files · 0.00 MiB`);
  });
});
