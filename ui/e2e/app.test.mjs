// The whole page in Chromium against a scripted desktop program: connect, traffic, send,
// disconnect, save; screenshots of both themes go to the system's temporary folder.
import assert from "node:assert/strict";
import { tmpdir } from "node:os";
import path from "node:path";
import { test } from "node:test";
import { openApp } from "./harness.mjs";

const COM3 = { name: "COM3", label: "USB Serial Device (/dev/ttyACM0)", identity: "USB\\VID_2E8A&PID_000A\\E6614C" };
const bytesOf = (text) => [...Buffer.from(text, "utf8")];
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/**
 * A desktop program with one port and one Control session. Each poll takes longer than the poll
 * interval, so a loop that queued ticks would overlap its drains; the overlap is measured.
 */
function scriptedProgram() {
  let sequence = 0;
  let pending = [];
  let inFlight = 0;
  const program = {
    maxInFlight: 0,
    overlapped: [],
    saved: null,
    record(direction, text) {
      sequence += 1;
      const bytes = bytesOf(text);
      pending.push({ sequence, elapsedMs: sequence * 12.5, direction, bytes, status: null, transferred: bytes.length });
    },
    async invoke(command, args) {
      // Sends may overlap polls; polls and the disconnect must not overlap each other.
      const drains = command === "poll_serial" || command === "disconnect_serial";
      if (drains) inFlight += 1;
      program.maxInFlight = Math.max(program.maxInFlight, inFlight);
      if (drains && inFlight > 1) program.overlapped.push(command);
      try {
        switch (command) {
          case "list_serial":
            return [COM3];
          case "connect_serial":
            program.record("RX", "READY\r\n");
            return 1;
          case "poll_serial":
          case "disconnect_serial": {
            await sleep(150);
            const records = pending;
            pending = [];
            return { records, dropped: 0, active: command === "poll_serial", error: null, recording: null };
          }
          case "send_serial":
            program.record("TX", Buffer.from(args.bytes).toString("utf8"));
            program.record("RX", "OK\r\n");
            return null;
          case "save_session_file":
            program.saved = args.document;
            return true;
          default:
            throw new Error(`Command ${command} not found`);
        }
      } finally {
        if (drains) inFlight -= 1;
      }
    },
  };
  return program;
}

test("connect, traffic arrives, send, disconnect and save, in both themes", async () => {
  const program = scriptedProgram();
  const app = await openApp({ invoke: (command, args) => program.invoke(command, args), colorScheme: "light" });
  try {
    const { page } = app;
    const port = page.getByRole("combobox", { name: "Serial port" });
    await port.locator("option", { hasText: "COM3 ·" }).waitFor({ state: "attached" });
    await port.selectOption(COM3.identity);
    await page.getByRole("button", { name: "Connect", exact: true }).click();
    const status = page.locator('[data-slot="badge"][role="status"]');
    await page.waitForFunction(() => document.querySelector('[data-slot="badge"][role="status"]')?.textContent === "COM3 connected");
    const table = page.getByRole("table", { name: "Serial traffic" });
    await table.getByText("52 45 41 44 59 0D 0A").waitFor();

    await page.getByRole("textbox", { name: "Send data" }).fill("AT");
    await page.getByRole("combobox", { name: "Line ending" }).selectOption("crlf");
    await page.getByRole("button", { name: "Send", exact: true }).click();
    await table.getByText("41 54 0D 0A").waitFor();
    await table.getByText("4F 4B 0D 0A").waitFor();
    await page.getByText("TX 4 B · RX 11 B").waitFor();
    await page.screenshot({ path: path.join(tmpdir(), "wrenport-app-light.png"), fullPage: true });

    await page.getByRole("button", { name: "Disconnect", exact: true }).click();
    await page.waitForFunction(() => document.querySelector('[data-slot="badge"][role="status"]')?.textContent === "Disconnected");
    assert.equal(await status.textContent(), "Disconnected");
    const commands = app.calls.map((call) => call.command);
    assert.equal(commands.filter((command) => command === "disconnect_serial").length, 1);
    assert.equal(commands.at(-1), "disconnect_serial");
    assert.deepEqual(app.calls.find((call) => call.command === "send_serial").args, { sessionId: 1, bytes: [0x41, 0x54, 0x0d, 0x0a] });
    // Polls are never queued and the disconnect waits for the last poll.
    assert.equal(program.maxInFlight, 1, `overlapping calls: ${program.overlapped}`);

    await page.getByRole("button", { name: "Save session" }).click();
    await page.getByText("Session saved.").waitFor();
    const { records, startedAt, ...header } = program.saved;
    assert.deepEqual(header, { version: 1, source: "control", port: "COM3", identity: COM3.identity, dropped: 0, discarded: 0 });
    assert.match(startedAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    assert.deepEqual(
      records.map((record) => [record.direction, Buffer.from(record.bytes).toString("utf8")]),
      [
        ["RX", "READY\r\n"],
        ["TX", "AT\r\n"],
        ["RX", "OK\r\n"],
      ],
    );

    await page.getByRole("combobox", { name: "Color theme" }).selectOption("dark");
    await page.waitForFunction(() => document.documentElement.className === "dark");
    await page.screenshot({ path: path.join(tmpdir(), "wrenport-app-dark.png"), fullPage: true });
    assert.deepEqual(app.errors, []);
  } finally {
    await app.close();
  }
});

test("in a browser without a Web Serial back end the page offers a locked Control view", async () => {
  const app = await openApp({ colorScheme: "light", launch: { args: ["--disable-blink-features=Serial"] } });
  try {
    const { page } = app;
    await page.getByText("Web Serial requires a supported browser on a secure page.").waitFor();
    assert.equal(await page.getByRole("tablist").count(), 0);
    assert.equal(await page.getByRole("toolbar", { name: "Session files" }).count(), 0);
    assert.equal(await page.getByRole("button", { name: "Choose serial port" }).isDisabled(), true);
    await page.screenshot({ path: path.join(tmpdir(), "wrenport-app-browser.png"), fullPage: true });
    assert.deepEqual(app.errors, []);
  } finally {
    await app.close();
  }
});

test("a caller's classes win over the kit's: the Open Monitor link sits flush in the alert's text", async () => {
  const app = await openApp({
    invoke: async (command) => {
      if (command === "list_serial") return [COM3];
      if (command === "connect_serial") throw new Error("Port unavailable: COM3 is in use by another application.");
      if (command === "list_monitor_ports") return [];
      throw new Error(`Command ${command} not found`);
    },
  });
  try {
    const { page } = app;
    const port = page.getByRole("combobox", { name: "Serial port" });
    await port.locator("option", { hasText: "COM3 ·" }).waitFor({ state: "attached" });
    await port.selectOption(COM3.identity);
    await page.getByRole("button", { name: "Connect", exact: true }).click();
    const link = page.getByRole("button", { name: "Open Monitor" });
    await link.waitFor();
    // The extra-small kit button is 1.5 rem high with side padding; the link asks for neither.
    const box = await link.evaluate((element) => {
      const style = getComputedStyle(element);
      return { paddingLeft: style.paddingLeft, paddingRight: style.paddingRight, height: parseFloat(style.height) };
    });
    assert.deepEqual([box.paddingLeft, box.paddingRight], ["0px", "0px"]);
    assert.ok(box.height < 24, `height ${box.height}px`);
    await link.click();
    await page.getByRole("tab", { name: "Monitor", selected: true }).waitFor();
    assert.deepEqual(app.errors, []);
  } finally {
    await app.close();
  }
});
