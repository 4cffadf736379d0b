import { fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { Textarea } from "./textarea";

// jsdom lays nothing out: the content height is scripted as 20 px per line plus 16 px of padding,
// and the border as 1 px on each side.
const LINE = 20;
const PADDING = 16;

function Controlled({ initial = "" }: { initial?: string }) {
  const [text, setText] = useState(initial);
  return (
    <Textarea
      aria-label="Draft"
      style={{ borderStyle: "solid", borderWidth: "1px" }}
      value={text}
      onChange={(event) => setText(event.target.value)}
    />
  );
}

describe("Textarea without field-sizing support", () => {
  beforeEach(() => {
    vi.spyOn(HTMLTextAreaElement.prototype, "scrollHeight", "get").mockImplementation(function (this: HTMLTextAreaElement) {
      return Math.max(2, this.value.split("\n").length) * LINE + PADDING;
    });
  });
  afterEach(() => vi.restoreAllMocks());

  // [text, border-box height]
  const cases: ReadonlyArray<[string, string]> = [
    ["", "58px"],
    ["one line", "58px"],
    ["a\nb\nc", "78px"],
    ["1\n2\n3\n4\n5\n6\n7\n8", "178px"],
  ];

  it.each(cases)("fits %j in %s", (text, height) => {
    render(<Controlled />);
    const area = screen.getByRole("textbox", { name: "Draft" });
    fireEvent.change(area, { target: { value: text } });
    expect(area.style.height).toBe(height);
  });

  it("grows with typed lines and shrinks when they are removed", () => {
    render(<Controlled initial={"a\nb\nc\nd"} />);
    const area = screen.getByRole("textbox", { name: "Draft" });
    expect(area.style.height).toBe("98px");
    fireEvent.change(area, { target: { value: "a" } });
    expect(area.style.height).toBe("58px");
  });
});
