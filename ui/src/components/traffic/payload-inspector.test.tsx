import { fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { describe, expect, it, vi } from "vitest";

import type { PayloadView, TrafficRow } from "@/lib/traffic-rows";

import { PayloadInspector } from "./payload-inspector";

function asciiRow(length: number, terminatorLength?: number): TrafficRow {
  return {
    sequence: 1,
    elapsedMs: 0,
    direction: "RX",
    bytes: Array.from({ length }, (_, i) => 0x41 + (i % 26)),
    offset: 0,
    terminatorLength,
  };
}

function Inspector({ row, initialView = "text" }: { row: TrafficRow; initialView?: PayloadView }) {
  const [view, setView] = useState<PayloadView>(initialView);
  return <PayloadInspector row={row} view={view} onViewChange={setView} />;
}

const status = () => screen.getByRole("status").textContent;
const button = (name: string) => screen.getByRole("button", { name });
const payloadText = () => screen.getByRole("region", { name: "Payload bytes" }).textContent ?? "";

describe("PayloadInspector", () => {
  it("shows a short row whole, without status line or pages", () => {
    render(<Inspector row={asciiRow(512)} />);
    expect(screen.getByRole("region", { name: "Full payload" }).textContent).toHaveLength(512);
    expect(screen.queryByRole("status")).toBeNull();
    expect(screen.queryByRole("navigation")).toBeNull();
  });

  it("pages through a 1,300-byte row", async () => {
    render(<Inspector row={asciiRow(1300)} />);
    expect(status()).toBe("Bytes 1-512 of 1,300 · Page 1 of 3");
    expect(payloadText()).toHaveLength(512);
    expect(button("First payload page")).toBeDisabled();
    expect(button("Previous payload page")).toBeDisabled();
    expect(screen.getByRole("navigation", { name: "Payload pages" })).toBeInTheDocument();

    fireEvent.click(button("Next payload page"));
    expect(status()).toBe("Bytes 513-1,024 of 1,300 · Page 2 of 3");
    expect(payloadText().startsWith("STUV")).toBe(true); // byte 512 is "A" + 512 % 26
    expect(button("First payload page")).toBeEnabled();
    expect(button("Previous payload page")).toBeEnabled();

    fireEvent.click(button("Last payload page"));
    expect(status()).toBe("Bytes 1,025-1,300 of 1,300 · Page 3 of 3");
    expect(payloadText()).toHaveLength(276);
    expect(button("Next payload page")).toBeDisabled();
    expect(button("Last payload page")).toBeDisabled();

    fireEvent.click(button("Previous payload page"));
    expect(status()).toBe("Bytes 513-1,024 of 1,300 · Page 2 of 3");
    fireEvent.click(button("First payload page"));
    expect(status()).toBe("Bytes 1-512 of 1,300 · Page 1 of 3");
  });

  it("keeps the focus on a page button when the pressed one disables itself", async () => {
    const user = userEvent.setup();
    render(<Inspector row={asciiRow(1300)} />);
    // [button pressed, where the focus lands]
    const steps: ReadonlyArray<[string, string]> = [
      ["Next payload page", "Next payload page"],
      ["Next payload page", "Previous payload page"],
      ["First payload page", "Next payload page"],
      ["Last payload page", "Previous payload page"],
      ["Previous payload page", "Previous payload page"],
      ["Previous payload page", "Next payload page"],
    ];
    for (const [pressed, focused] of steps) {
      await user.click(button(pressed));
      expect(document.activeElement, `after ${pressed}`).toBe(button(focused));
      expect(document.activeElement).toBeEnabled();
    }
  });

  it("opens each page scrolled to the top with a fresh text block", async () => {
    render(<Inspector row={asciiRow(1300)} />);
    const firstBlock = screen.getByRole("region", { name: "Payload bytes" });
    firstBlock.scrollTop = 100;
    fireEvent.click(button("Next payload page"));
    expect(screen.getByRole("region", { name: "Payload bytes" })).not.toBe(firstBlock);
  });

  it("shows the terminator whole on the last page in both formats", async () => {
    const row = asciiRow(1026, 2);
    row.bytes = [...row.bytes.slice(0, 1024), 0x0d, 0x0a];
    render(<Inspector row={row} />);
    fireEvent.click(button("Last payload page"));
    expect(status()).toBe("Bytes 513-1,026 of 1,026 · Page 2 of 2");
    expect(payloadText().endsWith("\\r\\n")).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Hex" }));
    expect(payloadText().endsWith(" 0D 0A")).toBe(true);
    // The page stays where it was when the format changes.
    expect(status()).toBe("Bytes 513-1,026 of 1,026 · Page 2 of 2");
  });

  it("reports a format change", async () => {
    const onViewChange = vi.fn();
    render(<PayloadInspector row={asciiRow(3)} view="hex" onViewChange={onViewChange} />);
    expect(screen.getByRole("button", { name: "Hex" })).toHaveAttribute("aria-pressed", "true");
    expect(screen.getByRole("region", { name: "Full payload" })).toHaveTextContent("41 42 43");
    fireEvent.click(screen.getByRole("button", { name: "Text" }));
    expect(onViewChange).toHaveBeenCalledWith("text");
  });

  it("reaches the last page of a 64 KiB payload", async () => {
    render(<Inspector row={asciiRow(65_536)} initialView="hex" />);
    expect(status()).toBe("Bytes 1-512 of 65,536 · Page 1 of 128");
    fireEvent.click(button("Last payload page"));
    expect(status()).toBe("Bytes 65,025-65,536 of 65,536 · Page 128 of 128");
    expect(payloadText().split(" ")).toHaveLength(512);
  });
});
