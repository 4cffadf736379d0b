// The traffic view in the real page and browser: a scripted Monitor session streams 6000 records
// (one of them a 64 KiB read) while the table follows live; then pause, scrolling and the payload
// inspector. The time each poll's update takes and the frame rate while following are measured in
// the page and printed, not asserted.
import assert from "node:assert/strict";
import { test } from "node:test";
import { openApp } from "./harness.mjs";

const PORT = { name: "COM7", label: "USB Serial Device (/dev/ttyACM0)", identity: "USB\\VID_2E8A&PID_000A\\E6614C311B" };
const ROW_HEIGHT = 44;
const FIRST_BATCH = 6000;
const PAUSED_BATCH = 256;
const BIG_SEQUENCE = 5900;
const BIG_LENGTH = 65_536;
const POLL_LIMIT = 128;

// Printable ASCII: no UTF-8 continuation bytes, so every page holds exactly 512 bytes.
const bigByte = (index) => 0x20 + (index % 95);
const hex = (byte) => byte.toString(16).toUpperCase().padStart(2, "0");
const directionOf = (sequence) => (sequence % 3 === 0 ? "TX" : "RX");
const elapsedOf = (sequence) => sequence * 2.5;

function recordOf(sequence) {
  const bytes =
    sequence === BIG_SEQUENCE
      ? Array.from({ length: BIG_LENGTH }, (_, i) => bigByte(i))
      : Array.from(Buffer.from(`msg ${sequence}\r\n`));
  return { sequence, elapsedMs: elapsedOf(sequence), direction: directionOf(sequence), bytes, status: 0, transferred: bytes.length };
}

/** A Monitor back end that hands out records up to `available`, at most 128 a poll. */
function scriptedMonitor() {
  const state = { next: 1, available: FIRST_BATCH, dropped: 0, polls: 0, totals: { TX: 0, RX: 0 } };
  const invoke = async (command) => {
    switch (command) {
      case "list_serial":
        return [];
      case "list_monitor_ports":
        return [PORT];
      case "start_monitor":
        return 1;
      case "poll_serial": {
        state.polls += 1;
        const records = [];
        while (state.next <= state.available && records.length < POLL_LIMIT) {
          const record = recordOf(state.next);
          state.totals[record.direction] += record.bytes.length;
          records.push(record);
          state.next += 1;
        }
        return { records, dropped: state.dropped, active: true, error: null, recording: null };
      }
      case "disconnect_serial":
        return { records: [], dropped: state.dropped, active: false, error: null, recording: null };
      default:
        throw new Error(`unexpected command ${command}`);
    }
  };
  return { state, invoke };
}

// In the page before its script: a frame counter, and the time from each poll answer that brought
// records to the first change of the document after it (the update React commits for it).
function installProbe() {
  const probe = { frames: [], arrivals: [], updates: [] };
  window.__trafficProbe = probe;
  const frame = (time) => {
    probe.frames.push(time);
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  let pending = null;
  new MutationObserver(() => {
    if (pending === null) return;
    probe.updates.push(performance.now() - pending);
    pending = null;
  }).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
  const bridge = window.__wrenportTestInvoke;
  window.__wrenportTestInvoke = async (command, args, options) => {
    const answer = await bridge(command, args, options);
    if (command === "poll_serial" && answer.value?.records?.length > 0) {
      pending = performance.now();
      probe.arrivals.push(pending);
    }
    return answer;
  };
}

const footerText = (page) => page.locator("p", { hasText: /^TX .* B · RX .* B/ }).textContent();
const rowCount = (page) =>
  page.getByRole("table", { name: "Serial traffic" }).getAttribute("aria-rowcount").then((n) => Number(n) - 1);
const grouped = (n) => n.toLocaleString("en-US");

/** The drawn rows: their row index, cell texts and height. */
function drawnRows(page) {
  return page.evaluate(() =>
    Array.from(document.querySelectorAll("table[aria-label='Serial traffic'] tbody tr[aria-rowindex]"), (row) => ({
      index: Number(row.getAttribute("aria-rowindex")),
      cells: Array.from(row.cells, (cell) => cell.textContent),
      height: row.getBoundingClientRect().height,
    })),
  );
}

function regionScroll(page) {
  return page.getByRole("region", { name: "Traffic log" }).evaluate((region) => ({
    top: region.scrollTop,
    fromBottom: region.scrollHeight - region.scrollTop - region.clientHeight,
    height: region.clientHeight,
  }));
}

function summary(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  const mean = sorted.reduce((sum, v) => sum + v, 0) / sorted.length;
  return `mean ${mean.toFixed(1)} ms, median ${at(0.5).toFixed(1)} ms, p95 ${at(0.95).toFixed(1)} ms, max ${sorted.at(-1).toFixed(1)} ms over ${sorted.length} updates`;
}

test("the traffic table follows 6000 streamed records, pauses, scrolls and inspects a 64 KiB payload", async () => {
  const monitor = scriptedMonitor();
  const app = await openApp({ invoke: monitor.invoke, initScripts: [[installProbe]] });
  try {
    const { page } = app;
    await page.getByRole("tab", { name: "Monitor" }).click();
    await page.getByRole("combobox", { name: "Monitor port" }).selectOption(PORT.identity);
    await page.getByRole("button", { name: "Start monitoring" }).click();
    await page.getByRole("button", { name: "Pause display" }).waitFor();

    // Streaming while following live.
    await page.waitForFunction((total) => {
      const table = document.querySelector("table[aria-label='Serial traffic']");
      const last = table?.querySelector("tbody tr[aria-rowindex]:last-of-type td");
      return table !== null && window.__trafficProbe.arrivals.length >= Math.ceil(total / 128) && last?.textContent === "15.000 s";
    }, FIRST_BATCH, { timeout: 60_000 });
    const measured = await page.evaluate(() => {
      const probe = window.__trafficProbe;
      const start = probe.arrivals[0];
      const end = probe.arrivals.at(-1);
      const frames = probe.frames.filter((t) => t >= start && t <= end).length;
      return { updates: probe.updates, seconds: (end - start) / 1000, frames };
    });
    console.log(`traffic view, time per poll update while following live: ${summary(measured.updates)}`);
    console.log(
      `traffic view, frames while following live: ${(measured.frames / measured.seconds).toFixed(1)} fps (${measured.frames} frames in ${measured.seconds.toFixed(2)} s)`,
    );

    assert.equal(await rowCount(page), 1500);
    assert.equal(
      await footerText(page),
      `TX ${grouped(monitor.state.totals.TX)} B · RX ${grouped(monitor.state.totals.RX)} B · Showing latest 1,500 rows`,
    );
    const atBottom = await drawnRows(page);
    const view = await regionScroll(page);
    assert.ok(view.fromBottom <= 1, `following keeps the bottom in sight (${view.fromBottom} px left)`);
    assert.equal(atBottom.at(-1).index, 1501);
    assert.ok(atBottom.length <= Math.ceil(view.height / ROW_HEIGHT) + 6, `${atBottom.length} rows drawn`);
    assert.ok(atBottom.every((row) => row.height === ROW_HEIGHT), "every row is 44 px high");
    assert.deepEqual(atBottom.at(-1).cells, ["15.000 s", "TX", "10", "6D 73 67 20 36 30 30 30 0D 0A", ""]);

    // Pause: the view freezes while the capture and its counts go on.
    await page.getByRole("button", { name: "Pause display" }).click();
    await page.getByText("Display paused. Capture is still running.").waitFor();
    const frozenFooter = await footerText(page);
    const frozenRows = await drawnRows(page);
    const pollsBefore = monitor.state.polls;
    monitor.state.dropped = 5;
    monitor.state.available = FIRST_BATCH + PAUSED_BATCH;
    await page.getByText("5 traffic records could not reach the live view. Byte totals are incomplete.").waitFor();
    while (monitor.state.next <= monitor.state.available || monitor.state.polls < pollsBefore + 4) {
      await page.waitForTimeout(100);
    }
    assert.equal(await footerText(page), frozenFooter);
    assert.deepEqual(await drawnRows(page), frozenRows);
    assert.equal(await page.getByRole("switch", { name: "Follow live" }).getAttribute("aria-disabled"), "true");

    await page.getByRole("button", { name: "Resume display" }).click();
    await page.waitForFunction(() =>
      document.querySelector("table[aria-label='Serial traffic'] tbody tr[aria-rowindex]:last-of-type td")?.textContent === "15.640 s",
    );
    assert.equal(
      await footerText(page),
      `TX ${grouped(monitor.state.totals.TX)} B · RX ${grouped(monitor.state.totals.RX)} B · Showing latest 1,500 rows`,
    );

    // Scrolling away stops following; the rows drawn are the ones at the offset.
    const log = page.getByRole("region", { name: "Traffic log" });
    await log.hover();
    await page.mouse.wheel(0, -600);
    await page.getByRole("button", { name: "Jump to latest" }).waitFor();
    assert.equal(await page.getByRole("switch", { name: "Follow live" }).isChecked(), false);
    // The live view keeps the newest 1,500 of 6,256 rows: records 4,757 to 6,256.
    const firstKept = FIRST_BATCH + PAUSED_BATCH - 1500 + 1;
    await log.evaluate((region, top) => {
      region.scrollTop = top;
    }, 700 * ROW_HEIGHT);
    await page.waitForFunction(() => document.querySelector("tr[aria-rowindex='702']") !== null);
    const scrolled = await drawnRows(page);
    const row700 = scrolled.find((row) => row.index === 702);
    const sequence700 = firstKept + 700;
    assert.deepEqual(row700.cells.slice(0, 3), ["13.643 s", directionOf(sequence700), String(`msg ${sequence700}\r\n`.length)]);
    assert.ok(scrolled[0].index > 600 && scrolled.at(-1).index < 800, `rows ${scrolled[0].index} to ${scrolled.at(-1).index}`);

    // The 64 KiB read opens in the inspector and pages through its 128 pages.
    const bigPosition = BIG_SEQUENCE - firstKept;
    await log.evaluate((region, top) => {
      region.scrollTop = top;
    }, bigPosition * ROW_HEIGHT - 100);
    const inspect = page.getByRole("button", { name: `Inspect RX row ${bigPosition + 1}` });
    await inspect.click();
    const dialog = page.getByRole("dialog", { name: "Payload" });
    await dialog.waitFor();
    assert.equal(await dialog.locator("[data-slot=dialog-description]").textContent(), "RX · 65,536 bytes · 14750 ms");
    const pageText = (n) =>
      Array.from({ length: 512 }, (_, i) => hex(bigByte((n - 1) * 512 + i))).join(" ");
    const block = dialog.getByRole("region", { name: "Payload bytes" });
    const status = dialog.getByRole("status");
    assert.equal(await status.textContent(), "Bytes 1-512 of 65,536 · Page 1 of 128");
    assert.equal(await block.textContent(), pageText(1));
    await dialog.getByRole("button", { name: "Next payload page" }).click();
    assert.equal(await status.textContent(), "Bytes 513-1,024 of 65,536 · Page 2 of 128");
    assert.equal(await block.textContent(), pageText(2));
    await dialog.getByRole("button", { name: "Last payload page" }).click();
    assert.equal(await status.textContent(), "Bytes 65,025-65,536 of 65,536 · Page 128 of 128");
    assert.equal(await block.textContent(), pageText(128));
    assert.equal(await dialog.getByRole("button", { name: "Next payload page" }).isDisabled(), true);
    await dialog.getByRole("button", { name: "Text" }).click();
    assert.equal(await block.textContent(), String.fromCharCode(...Array.from({ length: 512 }, (_, i) => bigByte(127 * 512 + i))));
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    assert.equal(await inspect.evaluate((button) => button === document.activeElement), true);
    // The inspector's format is the table's as well.
    const textToggle = page.getByRole("group", { name: "Traffic format" }).getByRole("button", { name: "Text" });
    assert.equal(await textToggle.getAttribute("aria-pressed"), "true");

    await page.getByRole("button", { name: "Stop monitoring" }).click();
    await page.getByRole("button", { name: "Start monitoring" }).waitFor();
    assert.deepEqual(app.errors, []);
  } finally {
    await app.close();
  }
});
