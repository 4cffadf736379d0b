import { cn } from "./utils";

describe("cn", () => {
  it.each([
    [["px-2", "px-4"], "px-4"],
    [["text-sm", false, undefined, "font-medium"], "text-sm font-medium"],
    [["bg-muted", { "bg-primary": true, hidden: false }], "bg-primary"],
  ])("merges %j into %s", (inputs, expected) => {
    expect(cn(...inputs)).toBe(expected);
  });
});
