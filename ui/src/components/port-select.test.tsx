import { useState } from "react";
import { render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it } from "vitest";

import type { Device } from "@/lib/types";

import { PortSelect, splitPortLabel } from "./port-select";

const USB: Device = { name: "COM2", label: "FT232R USB UART (/dev/ttyUSB0)", identity: "USB\\VID_0403&PID_6001\\A1" };
const PLAIN: Device = { name: "COM1", label: "/dev/ttyS0", identity: "SERIAL\\ttyS0" };

function setup(selection: string) {
  function Host() {
    const [chosen, setChosen] = useState(selection);
    return (
      <PortSelect id="port" ports={[USB, PLAIN]} selection={chosen} loading={false} disabled={false} onSelect={setChosen} />
    );
  }
  const view = render(<Host />);
  const shown = () => view.container.querySelector("[data-slot=native-select-shown]");
  const part = (name: string) => shown()?.querySelector(`[data-part=${name}]`);
  return { shown, part, user: userEvent.setup() };
}

describe("splitPortLabel", () => {
  it.each([
    ["FT232R USB UART (/dev/ttyUSB0)", "FT232R USB UART", "(/dev/ttyUSB0)"],
    ["Cable (v2) (/dev/ttyACM1)", "Cable (v2)", "(/dev/ttyACM1)"],
    ["/dev/ttyS0", "/dev/ttyS0", ""],
    ["Serial port", "Serial port", ""],
    ["Odd (text", "Odd (text", ""],
  ])("%s", (label, description, path) => {
    expect(splitPortLabel(label)).toEqual({ description, path });
  });
});

describe("PortSelect's closed value", () => {
  it("keeps the list entries' texts", () => {
    setup(USB.identity);
    expect(screen.getAllByRole("option").map((option) => option.textContent)).toEqual([
      "Select a port",
      "COM2 · FT232R USB UART (/dev/ttyUSB0)",
      "COM1 · /dev/ttyS0",
    ]);
  });

  it("draws the chosen port over the select with only the description allowed to shrink", () => {
    const { shown, part } = setup(USB.identity);
    expect(screen.getByRole("combobox")).toHaveAttribute("data-shown");
    expect(shown()).toHaveAttribute("aria-hidden", "true");
    expect(shown()?.textContent).toBe("COM2 ·\u00a0FT232R USB UART\u00a0(/dev/ttyUSB0)");
    expect(part("name")).toHaveClass("shrink-0");
    expect(part("name")).not.toHaveClass("truncate");
    expect(part("path")).toHaveClass("shrink-0");
    expect(part("path")).toHaveTextContent("(/dev/ttyUSB0)");
    expect(part("description")).toHaveClass("min-w-0", "truncate");
    // The name, the description and the path in that order, nothing else.
    expect([...(shown()?.children ?? [])].map((child) => child.getAttribute("data-part"))).toEqual([
      "name",
      "description",
      "path",
    ]);
  });

  it("follows the choice, and leaves the placeholder to the select itself", async () => {
    const { shown, part, user } = setup("");
    expect(shown()).toBeNull();
    expect(screen.getByRole("combobox")).not.toHaveAttribute("data-shown");

    await user.selectOptions(screen.getByRole("combobox"), PLAIN.identity);
    expect(shown()?.textContent).toBe("COM1 ·\u00a0/dev/ttyS0");
    expect(part("path")).toBeNull();

    await user.selectOptions(screen.getByRole("combobox"), "");
    expect(shown()).toBeNull();
  });
});
