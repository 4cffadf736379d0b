// Browser mode in Chromium, on the page as tools/wren-web serves it. Real serial hardware cannot be
// chosen by an automated browser, so a scripted navigator.serial is put in place before the page's
// script runs; the browser's own chooser is never called. The availability rules are checked
// against the real browser.
import assert from "node:assert/strict";
import { get } from "node:http";
import { test } from "node:test";
import { openApp, serveWithWrenWeb } from "./harness.mjs";

const NOTICE = "Web Serial requires a supported browser on a secure page.";
const badgeText = (page) => page.locator('[data-slot="badge"][role="status"]').textContent();
const waitForBadge = (page, text) =>
  page.waitForFunction((expected) => document.querySelector('[data-slot="badge"][role="status"]')?.textContent === expected, text);

// Runs in the page before its script. The chooser gives the scripted answers in turn ("cancel"
// or "port"); the one port keeps real byte streams, and window.__serial lets the test play the
// device: receive text, unplug, and read what was opened and written.
function installScriptedSerial(answers) {
  const seen = { requests: 0, opened: [], written: [], closes: 0 };
  let source = null;
  class ScriptedPort extends EventTarget {
    readable = null;
    writable = null;
    async open(options) {
      seen.opened.push(options);
      this.readable = new ReadableStream({ start: (controller) => (source = controller) });
      this.writable = new WritableStream({ write: (chunk) => void seen.written.push([...chunk]) });
    }
    async close() {
      seen.closes += 1;
      this.readable = null;
      this.writable = null;
    }
  }
  const port = new ScriptedPort();
  const serial = {
    async requestPort(...args) {
      seen.requests += 1;
      seen.requestArgs = args;
      if (answers.shift() !== "port") throw new DOMException("No port selected by the user.", "NotFoundError");
      return port;
    },
  };
  Object.defineProperty(Navigator.prototype, "serial", { get: () => serial, configurable: true });
  window.__serial = {
    seen,
    receive: (text) => source.enqueue(new TextEncoder().encode(text)),
    unplug: () => {
      source.error(new DOMException("The device has been lost.", "NetworkError"));
      port.readable = null;
      port.dispatchEvent(new Event("disconnect"));
    },
  };
}

const seen = (page) => page.evaluate(() => window.__serial.seen);

/** Asserts the browser-mode page: favicon logo, no toolbar, tabs, Monitor, recording or saving. */
async function assertBrowserLayout(page) {
  assert.equal(await page.getByRole("img", { name: "Wrenport" }).getAttribute("src"), "/wrenport-favicon.svg");
  assert.equal(await page.getByRole("toolbar").count(), 0);
  assert.equal(await page.getByRole("tablist").count(), 0);
  assert.equal(await page.getByRole("tab").count(), 0);
  for (const name of [/monitor/i, /record/i, /save/i, /open session/i, /simulator/i, /refresh/i]) {
    assert.equal(await page.getByRole("button", { name }).count(), 0, `no button ${name}`);
  }
  assert.equal(await page.getByRole("combobox", { name: "Serial port" }).count(), 0);
}

test("choosing a port: a cancelled chooser leaves the page idle, a chosen port opens with the page's settings", async () => {
  const app = await openApp({ serve: serveWithWrenWeb, initScripts: [[installScriptedSerial, ["cancel", "port"]]] });
  try {
    const { page } = app;
    const choose = page.getByRole("button", { name: "Choose serial port" });
    await choose.waitFor();
    await assertBrowserLayout(page);
    assert.equal(await page.getByText(NOTICE).count(), 0);
    const options = (name) => page.getByRole("combobox", { name }).locator("option").allTextContents();
    assert.deepEqual(await options("Data bits"), ["7", "8"]);
    assert.deepEqual(await options("Flow control"), ["None", "RTS/CTS"]);

    await choose.click();
    await page.waitForFunction(() => window.__serial.seen.requests === 1);
    assert.equal(await choose.isEnabled(), true);
    assert.equal(await badgeText(page), "Disconnected");
    assert.equal(await page.getByRole("alert").count(), 0);
    assert.deepEqual((await seen(page)).opened, []);

    await page.getByRole("textbox", { name: "Baud rate" }).fill("9600");
    await page.getByRole("combobox", { name: "Data bits" }).selectOption("7");
    await page.getByRole("combobox", { name: "Parity" }).selectOption("even");
    await page.getByRole("combobox", { name: "Stop bits" }).selectOption("2");
    await page.getByRole("combobox", { name: "Flow control" }).selectOption("hardware");
    await choose.click();
    await waitForBadge(page, "Browser serial port connected");
    const afterOpen = await seen(page);
    assert.deepEqual(afterOpen.requestArgs, []);
    assert.deepEqual(afterOpen.opened, [{ baudRate: 9600, dataBits: 7, stopBits: 2, parity: "even", flowControl: "hardware" }]);
    assert.equal(await page.getByRole("textbox", { name: "Baud rate" }).isDisabled(), true);
    await assertBrowserLayout(page);
    assert.deepEqual(app.errors, []);
  } finally {
    await app.close();
  }
});

test("traffic both ways shows in the traffic view, and an unplug ends the session", async () => {
  const app = await openApp({ serve: serveWithWrenWeb, initScripts: [[installScriptedSerial, ["port"]]] });
  try {
    const { page } = app;
    await page.getByRole("button", { name: "Choose serial port" }).click();
    await waitForBadge(page, "Browser serial port connected");
    const table = page.getByRole("table", { name: "Serial traffic" });

    await page.evaluate(() => window.__serial.receive("READY\r\n"));
    await table.getByText("52 45 41 44 59 0D 0A").waitFor();
    await page.getByRole("textbox", { name: "Send data" }).fill("AT");
    await page.getByRole("combobox", { name: "Line ending" }).selectOption("crlf");
    await page.getByRole("button", { name: "Send", exact: true }).click();
    await table.getByText("41 54 0D 0A").waitFor();
    await page.evaluate(() => window.__serial.receive("OK\r\n"));
    await table.getByText("4F 4B 0D 0A").waitFor();
    await page.getByText("TX 4 B · RX 11 B").waitFor();
    assert.deepEqual((await seen(page)).written, [[0x41, 0x54, 0x0d, 0x0a]]);

    await page.evaluate(() => window.__serial.unplug());
    await page.getByRole("alert").filter({ hasText: "The serial device disconnected." }).waitFor();
    await waitForBadge(page, "Disconnected");
    assert.equal(await page.getByRole("button", { name: "Choose serial port" }).isEnabled(), true);
    // The traffic of the ended session stays readable.
    await table.getByText("4F 4B 0D 0A").waitFor();
    assert.equal((await seen(page)).closes, 1);
    assert.deepEqual(app.errors, []);
  } finally {
    await app.close();
  }
});

test("on localhost the real browser offers Web Serial; under another plain-http name it does not, and the page says so", async () => {
  const secure = await openApp({ serve: serveWithWrenWeb });
  try {
    const { page } = secure;
    await page.getByRole("button", { name: "Choose serial port" }).waitFor();
    assert.equal(new URL(secure.origin).hostname, "localhost");
    assert.deepEqual(await page.evaluate(() => [window.isSecureContext, typeof navigator.serial?.requestPort]), [true, "function"]);
    assert.equal(await page.getByText(NOTICE).count(), 0);
    assert.equal(await page.getByRole("button", { name: "Choose serial port" }).isEnabled(), true);
  } finally {
    await secure.close();
  }

  const host = "wrenport.test";
  const plain = await openApp({
    serve: serveWithWrenWeb,
    host,
    launch: { args: [`--host-resolver-rules=MAP ${host} 127.0.0.1`] },
  });
  try {
    const { page } = plain;
    await page.getByText(NOTICE).waitFor();
    assert.deepEqual(await page.evaluate(() => [location.hostname, window.isSecureContext, "serial" in navigator]), [host, false, false]);
    assert.equal(await page.getByRole("button", { name: "Choose serial port" }).isDisabled(), true);
    assert.equal(await page.getByRole("textbox", { name: "Baud rate" }).isDisabled(), true);
    for (const name of ["Data bits", "Parity", "Stop bits", "Flow control"]) {
      assert.equal(await page.getByRole("combobox", { name }).isDisabled(), true, name);
    }
    await assertBrowserLayout(page);
    assert.deepEqual(plain.errors, []);
  } finally {
    await plain.close();
  }
});

test("tools/wren-web sends the desktop program's security policy and nothing outside the page's folder", async () => {
  const server = await serveWithWrenWeb();
  try {
    const response = await fetch(`${server.origin}/`);
    assert.equal(response.status, 200);
    assert.equal(
      response.headers.get("content-security-policy"),
      "default-src 'self'; connect-src 'none'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self'",
    );
    assert.match(await response.text(), /<div id="root"><\/div>/);
    // Paths as a client may send them, not normalised.
    for (const raw of ["/../package.json", "/%2e%2e/package.json", "/assets/", "/missing.js"]) {
      const status = await new Promise((resolve, reject) => {
        get(`${server.origin}${raw}`, { path: raw }, (answer) => {
          answer.resume();
          resolve(answer.statusCode);
        }).on("error", reject);
      });
      assert.equal(status, 404, raw);
    }
  } finally {
    await server.close();
  }
});
