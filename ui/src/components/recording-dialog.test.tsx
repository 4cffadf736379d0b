import { useState } from "react";
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";

import { fileLimitValid, RecordingDialog, totalLimitValid } from "./recording-dialog";
import type { RecordingOptions } from "@/lib/types";

const FILE_ERROR = "Enter a whole number from 1 to 4,096.";
const TOTAL_ERROR = "Enter a whole number at least as large as the file limit, up to 1,048,576.";
const TOTAL_NOTE = "At the limit, recording stops and keeps every file. The serial session stays active.";

/** Scripts the desktop shell's answers to the folder chooser, one per call. */
function installShell(...answers: Array<() => Promise<unknown>>) {
  const invoke = vi.fn((command: string) => {
    const answer = answers.shift();
    if (command !== "pick_recording_folder" || !answer) {
      throw new Error(`unexpected command ${command}`);
    }
    return answer();
  });
  window.__WRENPORT_IPC__ = { invoke };
  return invoke;
}

afterEach(() => {
  delete window.__WRENPORT_IPC__;
});

function setup(initial: RecordingOptions | null = null, disabled = false) {
  const changes: Array<RecordingOptions | null> = [];
  function Host() {
    const [options, setOptions] = useState(initial);
    return (
      <RecordingDialog
        options={options}
        disabled={disabled}
        onChange={(next) => {
          changes.push(next);
          setOptions(next);
        }}
      />
    );
  }
  const user = userEvent.setup();
  render(<Host />);
  const dialog = () => screen.getByRole("dialog");
  return {
    user,
    changes,
    trigger: () => screen.getByRole("button", { name: /^Disk recording/ }),
    dialog,
    open: async () => {
      await user.click(screen.getByRole("button", { name: /^Disk recording/ }));
      return screen.findByRole("dialog");
    },
    toggle: () => within(dialog()).getByRole("switch", { name: "Record new sessions" }),
    folder: () => within(dialog()).getByRole("textbox", { name: "Destination folder" }),
    file: () => within(dialog()).getByRole("spinbutton", { name: "Max file size (MiB)" }),
    total: () => within(dialog()).getByRole("spinbutton", { name: "Total limit per recording (MiB)" }),
    choose: () => within(dialog()).getByRole("button", { name: "Choose folder" }),
    apply: () => within(dialog()).getByRole("button", { name: "Apply settings" }),
    cancel: () => within(dialog()).getByRole("button", { name: "Cancel" }),
  };
}

type Box = ReturnType<typeof setup>;

function setLimit(input: HTMLElement, text: string) {
  fireEvent.change(input, { target: { value: text } });
}

async function chooseFolder(box: Box, folder: string) {
  installShell(async () => folder);
  await box.user.click(box.choose());
  await waitFor(() => expect(box.folder()).toHaveValue(folder));
}

describe("opening", () => {
  it("starts switched off, then offers an empty folder and the default limits", async () => {
    const box = setup();
    expect(box.trigger()).toHaveTextContent(/^Disk recording$/);
    const dialog = await box.open();
    expect(within(dialog).getByRole("heading", { name: "Disk recording" })).toBeInTheDocument();
    expect(dialog).toHaveTextContent("Save traffic from new connections and monitor sessions to rotating files.");
    expect(box.toggle()).not.toBeChecked();
    expect(within(dialog).queryByRole("spinbutton")).toBeNull();
    expect(box.apply()).toBeEnabled();

    await box.user.click(box.toggle());
    expect(box.folder()).toHaveValue("");
    expect(box.folder()).toHaveAttribute("placeholder", "Choose a folder");
    expect(box.folder()).toHaveAttribute("readonly");
    expect(box.file()).toHaveValue(16);
    expect(box.total()).toHaveValue(1024);
    expect(dialog).toHaveTextContent(TOTAL_NOTE);
    expect(box.apply()).toBeDisabled();
  });

  it("cannot be opened while disabled", () => {
    const box = setup(null, true);
    expect(box.trigger()).toBeDisabled();
  });

  it("shows the held options when reopened, and discards edits on Cancel", async () => {
    const box = setup({ directory: "/data/rec", fileMib: 8, totalMib: 64 });
    expect(box.trigger()).toHaveTextContent("Disk recording on");
    await box.open();
    expect(box.toggle()).toBeChecked();
    expect(box.folder()).toHaveValue("/data/rec");
    expect(box.file()).toHaveValue(8);
    expect(box.total()).toHaveValue(64);

    setLimit(box.file(), "32");
    await box.user.click(box.cancel());
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    await box.open();
    expect(box.file()).toHaveValue(8);
    expect(box.changes).toEqual([]);
  });
});

describe("limits", () => {
  it.each<[string, string, string, string | null, string | null]>([
    ["the defaults", "16", "1024", null, null],
    ["file 4096 with total 4096", "4096", "4096", null, null],
    ["total one below the file limit", "4096", "4095", null, TOTAL_ERROR],
    ["file 0", "0", "1024", FILE_ERROR, null],
    ["file 4097", "4097", "1048576", FILE_ERROR, null],
    ["file 2.5", "2.5", "1024", FILE_ERROR, null],
    ["file empty", "", "1024", FILE_ERROR, null],
    ["file 1 and total 1", "1", "1", null, null],
    ["total 1,048,576", "16", "1048576", null, null],
    ["total 1,048,577", "16", "1048577", null, TOTAL_ERROR],
    ["total empty", "16", "", null, TOTAL_ERROR],
    ["total 0 with an empty file limit", "", "0", FILE_ERROR, TOTAL_ERROR],
    ["total 10.5", "1", "10.5", null, TOTAL_ERROR],
  ])("%s", async (_name, fileText, totalText, fileError, totalError) => {
    const box = setup({ directory: "/data/rec", fileMib: 16, totalMib: 1024 });
    await box.open();
    setLimit(box.file(), fileText);
    setLimit(box.total(), totalText);
    const dialog = box.dialog();
    const errors = within(dialog).queryAllByRole("alert").map((alert) => alert.textContent);
    expect(errors).toEqual([fileError, totalError].filter((text) => text !== null));
    if (fileError) expect(box.file()).toHaveAttribute("aria-invalid", "true");
    else expect(box.file()).not.toHaveAttribute("aria-invalid");
    if (totalError) expect(box.total()).toHaveAttribute("aria-invalid", "true");
    else expect(dialog).toHaveTextContent(TOTAL_NOTE);
    if (fileError || totalError) expect(box.apply()).toBeDisabled();
    else expect(box.apply()).toBeEnabled();
  });

  it.each<[string, string, string, boolean, boolean]>([
    ["surrounding white space", " 32 ", " 64\n", true, true],
    ["exponent form of a whole number", "1e3", "1e3", true, true],
    ["white space only reads as 0", " ", " ", false, false],
    ["negative", "-1", "-1", false, false],
    ["not a number", "ten", "ten", false, false],
  ])("reads %s as a number", (_name, fileText, totalText, fileValid, totalValid) => {
    expect(fileLimitValid(fileText)).toBe(fileValid);
    expect(totalLimitValid(totalText, fileText)).toBe(totalValid);
  });

  it.each([
    ["16", "16"],
    ["0", "1"],
    ["", "1"],
    ["abc", "1"],
  ])("with file limit %j the total's minimum is %s", async (fileText, minimum) => {
    const box = setup({ directory: "/d", fileMib: 16, totalMib: 1024 });
    await box.open();
    setLimit(box.file(), fileText);
    expect(box.total()).toHaveAttribute("min", minimum);
    expect(box.total()).toHaveAttribute("max", "1048576");
    expect(box.file()).toHaveAttribute("min", "1");
    expect(box.file()).toHaveAttribute("max", "4096");
  });
});

describe("choosing the folder", () => {
  it("takes the chosen folder, and keeps it when the chooser is cancelled", async () => {
    const box = setup();
    await box.open();
    await box.user.click(box.toggle());
    await chooseFolder(box, "/home/me/captures");
    expect(box.apply()).toBeEnabled();

    for (const answer of [null, ""]) {
      const invoke = installShell(async () => answer);
      await box.user.click(box.choose());
      await waitFor(() => expect(box.choose()).toBeEnabled());
      expect(invoke).toHaveBeenCalledWith("pick_recording_folder", {}, undefined);
      expect(box.folder()).toHaveValue("/home/me/captures");
    }
  });

  it("shows a failed chooser's text under the folder and keeps the folder", async () => {
    const box = setup({ directory: "/old", fileMib: 16, totalMib: 1024 });
    await box.open();
    installShell(() => Promise.reject(new Error("The folder dialog could not open.")));
    await box.user.click(box.choose());
    expect(await within(box.dialog()).findByRole("alert")).toHaveTextContent("The folder dialog could not open.");
    expect(box.folder()).toHaveValue("/old");

    await chooseFolder(box, "/new");
    expect(within(box.dialog()).queryByRole("alert")).toBeNull();
  });

  it("locks the dialog while the chooser is open", async () => {
    let answer: (folder: string | null) => void = () => {};
    const box = setup({ directory: "/old", fileMib: 16, totalMib: 1024 });
    await box.open();
    installShell(() => new Promise((resolve) => (answer = resolve)));
    await box.user.click(box.choose());
    expect(box.choose()).toBeDisabled();
    expect(box.cancel()).toBeDisabled();
    expect(box.apply()).toBeDisabled();
    await box.user.keyboard("{Escape}");
    await box.user.click(within(box.dialog()).getByRole("button", { name: "Close" }));
    fireEvent.submit(box.apply().closest("form")!);
    expect(screen.getByRole("dialog")).toBeInTheDocument();
    expect(box.changes).toEqual([]);

    await act(async () => answer("/picked"));
    expect(box.folder()).toHaveValue("/picked");
    expect(box.choose()).toBeEnabled();
    expect(box.apply()).toBeEnabled();
  });

  it("clears an old chooser failure when the dialog opens again", async () => {
    const box = setup({ directory: "/old", fileMib: 16, totalMib: 1024 });
    await box.open();
    installShell(() => Promise.reject("denied"));
    await box.user.click(box.choose());
    await within(box.dialog()).findByRole("alert");
    await box.user.click(box.cancel());
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    await box.open();
    expect(within(box.dialog()).queryByRole("alert")).toBeNull();
  });
});

describe("applying", () => {
  it("hands over the folder and limits as numbers, then closes", async () => {
    const box = setup();
    await box.open();
    await box.user.click(box.toggle());
    await chooseFolder(box, "/rec");
    setLimit(box.file(), "32");
    setLimit(box.total(), "2048");
    await box.user.click(box.apply());
    expect(box.changes).toEqual([{ directory: "/rec", fileMib: 32, totalMib: 2048 }]);
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(box.trigger()).toHaveTextContent("Disk recording on");

    await box.open();
    expect(box.folder()).toHaveValue("/rec");
    expect(box.file()).toHaveValue(32);
    expect(box.total()).toHaveValue(2048);
  });

  it("turns recording off with the switch off, whatever the limits say", async () => {
    const box = setup({ directory: "/rec", fileMib: 16, totalMib: 1024 });
    await box.open();
    setLimit(box.file(), "0");
    await box.user.click(box.toggle());
    expect(box.apply()).toBeEnabled();
    await box.user.click(box.apply());
    expect(box.changes).toEqual([null]);
    await waitFor(() => expect(box.trigger()).toHaveTextContent(/^Disk recording$/));
  });

  it("does not apply an incomplete setting by submitting the form", async () => {
    const box = setup();
    await box.open();
    await box.user.click(box.toggle());
    fireEvent.submit(box.apply().closest("form")!);
    expect(box.changes).toEqual([]);
    expect(screen.getByRole("dialog")).toBeInTheDocument();
  });
});
