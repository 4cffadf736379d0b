import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";

import type { BrowserSessionBackend, PollResult, Settings } from "@/lib/types";
import { ThemeProvider } from "@/theme-provider";

import "@/test/page-setup";
import App from "./App";

// No shell marker in this file: the page runs in browser mode.

interface Deferred<T> {
  promise: Promise<T>;
  resolve(value: T): void;
}
function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((done) => (resolve = done));
  return { promise, resolve };
}

/** A Web Serial back end whose every answer the test gives by hand. */
class ScriptedBrowserBackend implements BrowserSessionBackend {
  readonly available = true;
  readonly connects: Array<{ settings: Settings; answer: Deferred<number | null> }> = [];
  readonly polls: Array<{ id: number; answer: Deferred<PollResult> }> = [];

  connect(settings: Settings) {
    const answer = deferred<number | null>();
    this.connects.push({ settings, answer });
    return answer.promise;
  }
  poll(id: number) {
    const answer = deferred<PollResult>();
    this.polls.push({ id, answer });
    return answer.promise;
  }
  send(): Promise<void> {
    throw new Error("no send expected");
  }
  disconnect(): Promise<PollResult> {
    throw new Error("no disconnect expected");
  }
}

function renderApp(browserBackend?: BrowserSessionBackend) {
  return render(
    <ThemeProvider storageKey="wrenport-theme">
      <App browserBackend={browserBackend} />
    </ThemeProvider>,
  );
}

describe("browser mode", () => {
  it("offers Control alone and locks it while there is no Web Serial back end", () => {
    renderApp();
    expect(screen.queryByRole("tablist")).not.toBeInTheDocument();
    expect(screen.queryByRole("toolbar", { name: "Session files" })).not.toBeInTheDocument();
    expect(screen.queryByRole("combobox", { name: "Serial port" })).not.toBeInTheDocument();
    expect(screen.getByRole("img", { name: "Wrenport" })).toHaveAttribute("src", "/wrenport-favicon.svg");
    expect(screen.getByText("Web Serial requires a supported browser on a secure page.")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Choose serial port" })).toBeDisabled();
    expect(screen.getByRole("textbox", { name: "Baud rate" })).toBeDisabled();
  });

  it("connects through the browser's chooser and polls the browser back end", async () => {
    const backend = new ScriptedBrowserBackend();
    renderApp(backend);
    expect(screen.queryByText("Web Serial requires a supported browser on a secure page.")).not.toBeInTheDocument();
    const dataBits = screen.getByRole("combobox", { name: "Data bits" });
    expect(within(dataBits).getAllByRole("option").map((option) => option.textContent)).toEqual(["7", "8"]);
    const flow = screen.getByRole("combobox", { name: "Flow control" });
    expect(within(flow).getAllByRole("option").map((option) => option.textContent)).toEqual(["None", "RTS/CTS"]);

    // A cancelled chooser changes nothing.
    fireEvent.click(screen.getByRole("button", { name: "Choose serial port" }));
    await act(async () => backend.connects[0].answer.resolve(null));
    expect(screen.getByRole("button", { name: "Choose serial port" })).toBeEnabled();
    expect(screen.queryByRole("alert")).not.toBeInTheDocument();

    fireEvent.change(flow, { target: { value: "hardware" } });
    fireEvent.click(screen.getByRole("button", { name: "Choose serial port" }));
    expect(backend.connects[1].settings).toEqual({ baud: 115200, dataBits: 8, parity: "none", stopBits: 1, flowControl: "hardware" });
    await act(async () => backend.connects[1].answer.resolve(1));
    expect(screen.getByText("Browser serial port connected")).toBeInTheDocument();
    await waitFor(() => expect(backend.polls).toHaveLength(1));
    expect(backend.polls[0].id).toBe(1);
    await act(async () =>
      backend.polls[0].answer.resolve({ records: [], dropped: 0, active: false, error: "The serial device disconnected." }),
    );
    expect(screen.getByText("The serial device disconnected.")).toBeInTheDocument();
    expect(screen.getByText("Disconnected")).toBeInTheDocument();
  });
});
