import assert from "node:assert/strict";
import { readdir, readFile } from "node:fs/promises";
import path from "node:path";
import { test } from "node:test";
import { distDir, openApp } from "./harness.mjs";

const rootClass = (page) => page.evaluate(() => document.documentElement.className);
const storedTheme = (page) => page.evaluate(() => localStorage.getItem("wrenport-theme"));
const rendered = (page) => page.waitForFunction(() => document.getElementById("root")?.childElementCount > 0);

test("the build holds the page, one bundle, one style sheet, five font subsets, favicon and licence", async () => {
  const dist = distDir();
  const assets = (await readdir(path.join(dist, "assets"))).sort();
  const patterns = [
    /^geist-cyrillic-ext-wght-normal-[\w-]+\.woff2$/,
    /^geist-cyrillic-wght-normal-[\w-]+\.woff2$/,
    /^geist-latin-ext-wght-normal-[\w-]+\.woff2$/,
    /^geist-latin-wght-normal-[\w-]+\.woff2$/,
    /^geist-vietnamese-wght-normal-[\w-]+\.woff2$/,
    /^index-[\w-]+\.css$/,
    /^index-[\w-]+\.js$/,
  ];
  assert.equal(assets.length, patterns.length, assets.join(" "));
  for (const pattern of patterns) assert.ok(assets.some((name) => pattern.test(name)), `${pattern} in ${assets}`);
  assert.match(await readFile(path.join(dist, "licenses/Coolicons-MIT.txt"), "utf8"), /^MIT License/);
  assert.match(await readFile(path.join(dist, "wrenport-favicon.svg"), "utf8"), /^<svg [^>]*viewBox="0 0 24 24"/);

  const html = await readFile(path.join(dist, "index.html"), "utf8");
  const script = assets.find((name) => name.endsWith(".js"));
  const style = assets.find((name) => name.endsWith(".css"));
  const expected = [
    '<html lang="en">',
    '<meta charset="UTF-8" />',
    '<meta name="viewport" content="width=device-width, initial-scale=1.0" />',
    '<link rel="icon" type="image/svg+xml" href="/wrenport-favicon.svg" />',
    "<title>Wrenport</title>",
    `<script type="module" crossorigin src="/assets/${script}"></script>`,
    `<link rel="stylesheet" crossorigin href="/assets/${style}">`,
    '<body>\n    <div id="root"></div>\n  </body>',
  ];
  let from = 0;
  for (const part of expected) {
    const at = html.indexOf(part, from);
    assert.ok(at >= from, `${part} after position ${from} in\n${html}`);
    from = at + part.length;
  }
  assert.equal(html.match(/<script/g).length, 1, "the bundle is the only script");
});

test("the page renders under the policy from its own origin, in the Geist font", async () => {
  const app = await openApp();
  try {
    const { page } = app;
    await rendered(page);
    assert.equal(await page.title(), "Wrenport");
    const font = await page.evaluate(async () => {
      await document.fonts.ready;
      return { family: getComputedStyle(document.body).fontFamily, loaded: document.fonts.check('16px "Geist Variable"') };
    });
    assert.deepEqual(font, { family: '"Geist Variable", sans-serif', loaded: true });
    assert.ok(app.requests.length > 0);
    assert.deepEqual(app.requests.filter((url) => !url.startsWith(`${app.origin}/`)), []);
    assert.deepEqual(app.errors, []);
  } finally {
    await app.close();
  }
});

test("the d key toggles the theme, which survives a reload", async () => {
  const app = await openApp({ colorScheme: "light" });
  try {
    const { page } = app;
    await rendered(page);
    assert.equal(await rootClass(page), "light");
    await page.keyboard.press("d");
    assert.equal(await rootClass(page), "dark");
    assert.equal(await storedTheme(page), "dark");
    const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.equal(background, "oklch(0.145 0 0)");

    await page.reload();
    await rendered(page);
    assert.equal(await rootClass(page), "dark");
    await page.keyboard.press("Shift+D");
    assert.equal(await rootClass(page), "light");
    assert.deepEqual(app.errors, []);
  } finally {
    await app.close();
  }
});

test("the system theme follows the system colour scheme at once", async () => {
  const app = await openApp({ colorScheme: "dark" });
  try {
    const { page } = app;
    await rendered(page);
    assert.equal(await rootClass(page), "dark");
    await page.emulateMedia({ colorScheme: "light" });
    await page.waitForFunction(() => document.documentElement.className === "light");
    assert.equal(await storedTheme(page), null);
  } finally {
    await app.close();
  }
});

test("a scripted desktop shell is in place before the page script and answers through the test", async () => {
  const app = await openApp({
    invoke: async (command, args) => {
      if (command === "echo") return { got: args };
      throw new Error(`Unknown command ${command}.`);
    },
    initScripts: [[() => (window.shellSeenAtStart = window.__WRENPORT_SHELL__)]],
  });
  try {
    const { page } = app;
    await rendered(page);
    const answers = await page.evaluate(async () => {
      const ok = await window.__WRENPORT_IPC__.invoke("echo", { a: [1, 2] });
      const failure = await window.__WRENPORT_IPC__.invoke("nope").then(
        () => "resolved",
        (error) => `${error instanceof Error}: ${error.message}`,
      );
      return { shell: window.shellSeenAtStart, ok, failure };
    });
    assert.deepEqual(answers, { shell: true, ok: { got: { a: [1, 2] } }, failure: "true: Unknown command nope." });
    assert.deepEqual(app.calls.filter((call) => call.command === "echo" || call.command === "nope"), [
      { command: "echo", args: { a: [1, 2] }, options: null },
      { command: "nope", args: null, options: null },
    ]);
  } finally {
    await app.close();
  }
});
