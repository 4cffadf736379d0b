import { useState } from "react";
import { act, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";

import { initialSendDraft, SendBox, type SendDraft } from "./send-box";

type PayloadFormatName = "text" | "hex";

const HEX_PAIRS = "Enter complete hexadecimal byte pairs, such as 54 6F 62 75.";

interface Setup {
  draft?: Partial<SendDraft>;
  sessionId?: number | null;
  busy?: boolean;
  send?: (sessionId: number, bytes: number[]) => Promise<void>;
}

function setup({ draft = {}, sessionId = 7, busy = false, send = vi.fn(async () => {}) }: Setup = {}) {
  const latest: { draft: SendDraft } = { draft: { ...initialSendDraft, ...draft } };
  function Host() {
    const [state, setState] = useState<SendDraft>(latest.draft);
    latest.draft = state;
    return <SendBox draft={state} onDraftChange={setState} sessionId={sessionId} busy={busy} send={send} />;
  }
  const user = userEvent.setup();
  render(<Host />);
  return {
    user,
    send,
    latest,
    field: () => screen.getByRole("textbox", { name: "Send data" }),
    button: () => screen.getByRole("button", { name: /^Send/ }),
    lineEnding: () => screen.queryByRole("combobox", { name: "Line ending" }),
    format: (name: "Text" | "Hex") => screen.getByRole("button", { name }),
  };
}

describe("send button enabling", () => {
  it.each<[string, Setup, boolean]>([
    ["live session and a draft", { draft: { text: "AT" } }, true],
    ["a draft of spaces counts as a draft", { draft: { text: "  " } }, true],
    ["no live Control session", { draft: { text: "AT" }, sessionId: null }, false],
    ["empty draft", {}, false],
    ["a send under way", { draft: { text: "AT", sending: true } }, false],
    ["a start or stop under way", { draft: { text: "AT" }, busy: true }, false],
  ])("%s", (_name, options, enabled) => {
    const box = setup(options);
    if (enabled) expect(box.button()).toBeEnabled();
    else expect(box.button()).toBeDisabled();
  });
});

describe("the form", () => {
  it.each<[PayloadFormatName, string, boolean]>([
    ["text", "Enter text", true],
    ["hex", "54 6F 62 75", false],
  ])("in %s format shows placeholder %j and the line ending select: %s", (format, placeholder, select) => {
    const box = setup({ draft: { format } });
    expect(box.field()).toHaveAttribute("placeholder", placeholder);
    expect(box.lineEnding() !== null).toBe(select);
    expect(box.format(format === "text" ? "Text" : "Hex")).toHaveAttribute("aria-pressed", "true");
  });

  it("offers the four line endings", () => {
    const box = setup();
    const options = Array.from(box.lineEnding()!.querySelectorAll("option"), (option) => [option.value, option.textContent]);
    expect(options).toEqual([
      ["none", "No line ending"],
      ["lf", "LF"],
      ["cr", "CR"],
      ["crlf", "CRLF"],
    ]);
  });

  it("keeps the chosen line ending across a switch to hex and back", async () => {
    const box = setup();
    await box.user.selectOptions(box.lineEnding()!, "crlf");
    await box.user.click(box.format("Hex"));
    expect(box.lineEnding()).toBeNull();
    await box.user.click(box.format("Text"));
    expect(box.lineEnding()).toHaveValue("crlf");
  });

  it("always keeps one format pressed", async () => {
    const box = setup();
    await box.user.click(box.format("Text"));
    expect(box.format("Text")).toHaveAttribute("aria-pressed", "true");
    expect(box.latest.draft.format).toBe("text");
  });

  it("takes a typed line break into the draft instead of submitting", async () => {
    const box = setup();
    await box.user.type(box.field(), "A{Enter}B");
    expect(box.latest.draft.text).toBe("A\nB");
    expect(box.send).not.toHaveBeenCalled();
  });
});

describe("sending", () => {
  it.each<[string, Partial<SendDraft>, number[]]>([
    ["AT with CRLF", { text: "AT", ending: "crlf" }, [0x41, 0x54, 0x0d, 0x0a]],
    ["AT without ending", { text: "AT" }, [0x41, 0x54]],
    ["spaces in text format", { text: "  " }, [0x20, 0x20]],
    ["hex split across white space", { text: "4 D6\nF", format: "hex", ending: "lf" }, [0x4d, 0x6f]],
  ])("%s sends its bytes on the live session and empties the draft", async (_name, draft, bytes) => {
    const box = setup({ draft, sessionId: 12 });
    await box.user.click(box.button());
    expect(box.send).toHaveBeenCalledExactlyOnceWith(12, bytes);
    await waitFor(() => expect(box.field()).toHaveValue(""));
    expect(box.latest.draft).toMatchObject({ error: "", sending: false, format: draft.format ?? "text" });
  });

  it.each<[string, Partial<SendDraft>, string]>([
    ["a hex draft with 0x", { text: "0x41", format: "hex" }, HEX_PAIRS],
    ["an odd digit count", { text: "ABC", format: "hex" }, HEX_PAIRS],
    ["text over the limit", { text: "a".repeat(4096), ending: "lf" }, "Send up to 4096 bytes at a time."],
    ["hex over the limit", { text: "ab".repeat(4097), format: "hex" }, "Send up to 4096 bytes at a time."],
  ])("%s shows the encoder's message and sends nothing", async (_name, draft, message) => {
    const box = setup({ draft });
    await box.user.click(box.button());
    expect(screen.getByRole("alert")).toHaveTextContent(message);
    expect(box.field()).toHaveAttribute("aria-invalid", "true");
    expect(box.field()).toHaveValue(draft.text);
    expect(box.send).not.toHaveBeenCalled();
  });

  it("sends nothing and says nothing for a hex draft of white space", async () => {
    const box = setup({ draft: { text: " \n ", format: "hex" } });
    await box.user.click(box.button());
    expect(box.send).not.toHaveBeenCalled();
    expect(screen.queryByRole("alert")).toBeNull();
    expect(box.field()).toHaveValue(" \n ");
  });

  it.each<[string, unknown, string]>([
    ["an error object", new Error("Port closed."), "Port closed."],
    ["a rejected text", "Session is not active.", "Session is not active."],
  ])("shows %s of a failed send unchanged and keeps the draft", async (_name, failure, message) => {
    const box = setup({ draft: { text: "AT" }, send: vi.fn(() => Promise.reject(failure)) });
    await box.user.click(box.button());
    expect(await screen.findByRole("alert")).toHaveTextContent(message);
    expect(box.field()).toHaveValue("AT");
    expect(box.button()).toBeEnabled();
  });

  it("reads Sending… and locks the field while the send is under way", async () => {
    let finish = () => {};
    const send = vi.fn(() => new Promise<void>((resolve) => (finish = resolve)));
    const box = setup({ draft: { text: "AT" }, send });
    await box.user.click(box.button());
    expect(box.button()).toHaveTextContent("Sending…");
    expect(box.button()).toBeDisabled();
    expect(box.field()).toBeDisabled();
    await act(async () => finish());
    expect(box.button()).toHaveTextContent(/^Send$/);
    expect(box.field()).toHaveValue("");
  });

  it("clears the error on typing and on a format change, not on a line ending change", async () => {
    const box = setup({ draft: { text: "AT" }, send: vi.fn(() => Promise.reject(new Error("Write failed."))) });
    await box.user.click(box.button());
    await screen.findByRole("alert");
    await box.user.selectOptions(box.lineEnding()!, "lf");
    expect(screen.getByRole("alert")).toHaveTextContent("Write failed.");
    await box.user.type(box.field(), "!");
    expect(screen.queryByRole("alert")).toBeNull();
    expect(box.field()).not.toHaveAttribute("aria-invalid");

    await box.user.click(box.button());
    await screen.findByRole("alert");
    await box.user.click(box.format("Hex"));
    expect(screen.queryByRole("alert")).toBeNull();
  });
});
