import { useState } from "react";
import { render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it } from "vitest";

import { NumberInput } from "./number-input";

function setup(initial: number) {
  const stored: number[] = [];
  function Host() {
    const [value, setValue] = useState(initial);
    return (
      <>
        <NumberInput
          aria-label="Delay"
          value={value}
          onNumberChange={(next) => {
            stored.push(next);
            setValue(next);
          }}
        />
        <button type="button" onClick={() => setValue(42)}>
          Set 42
        </button>
      </>
    );
  }
  render(<Host />);
  return { user: userEvent.setup(), field: screen.getByRole("spinbutton", { name: "Delay" }), stored };
}

describe("NumberInput", () => {
  it.each([
    // (stored at first, what is typed after emptying the field, the text shown, the numbers stored)
    [0, "750", "750", [0, 7, 75, 750]],
    [115200, "9600", "9600", [0, 9, 96, 960, 9600]],
    [1, "", "", [0]],
  ])("from %s, emptied and typed %j, shows what was typed", async (initial, typed, shown, stored) => {
    const setup_ = setup(initial);
    await setup_.user.clear(setup_.field);
    if (typed) await setup_.user.type(setup_.field, typed);
    expect(setup_.field).toHaveFocus();
    // The text itself: a spin button's number value cannot tell "0750" from "750".
    expect((setup_.field as HTMLInputElement).value).toBe(shown);
    expect(setup_.stored).toEqual(stored);
  });

  it("shows the stored number again once the focus leaves", async () => {
    const { user, field, stored } = setup(5);
    await user.clear(field);
    expect((field as HTMLInputElement).value).toBe("");
    await user.tab();
    expect(field).not.toHaveFocus();
    expect((field as HTMLInputElement).value).toBe("0");
    expect(stored).toEqual([0]);
  });

  it("follows a stored number changed from elsewhere", async () => {
    const { user, field } = setup(5);
    await user.type(field, "1");
    await user.click(screen.getByRole("button", { name: "Set 42" }));
    expect((field as HTMLInputElement).value).toBe("42");
    await user.type(field, "0");
    expect((field as HTMLInputElement).value).toBe("420");
  });
});
