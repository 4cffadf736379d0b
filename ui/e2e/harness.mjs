// Browser-test harness: serves the built page on 127.0.0.1 under the desktop program's content
// security policy, opens it in Debian's Chromium through playwright-core, and lets a test script the
// desktop shell's bridge before the page's own script runs.
import { spawn } from "node:child_process";
import { createReadStream } from "node:fs";
import { stat } from "node:fs/promises";
import { createServer } from "node:http";
import path from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const UI_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");

export const CHROMIUM_PATH = "/usr/bin/chromium";
export const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

// The policy the desktop program serves the page under; the bridge it adds to connect-src is not a
// network origin here (the scripted bridge lives inside the page).
export const CONTENT_SECURITY_POLICY =
  "default-src 'self'; connect-src 'self'; style-src 'self' 'unsafe-inline'; " +
  "img-src 'self' data:; font-src 'self'";

const CONTENT_TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".woff2": "font/woff2",
  ".txt": "text/plain; charset=utf-8",
};

/** The folder of the build under test: $WRENPORT_UI_DIST when set (npm run test:browser builds a
 * fresh one), else ui/dist. */
export function distDir() {
  return process.env.WRENPORT_UI_DIST ?? path.join(UI_DIR, "dist");
}

/** Serves `root` on 127.0.0.1 at a free port. Resolves to { origin, close() }. */
export async function serveDist(root = distDir()) {
  const base = path.resolve(root);
  await stat(path.join(base, "index.html"));
  const server = createServer(async (request, response) => {
    const { pathname } = new URL(request.url ?? "/", "http://127.0.0.1");
    const relative = pathname === "/" ? "index.html" : decodeURIComponent(pathname).replace(/^\/+/, "");
    const file = path.resolve(base, relative);
    const type = CONTENT_TYPES[path.extname(file)];
    const inside = file.startsWith(base + path.sep);
    const found = inside && type !== undefined && (await stat(file).then((s) => s.isFile(), () => false));
    if (!found) {
      response.writeHead(404, { "content-type": "text/plain" }).end("not found");
      return;
    }
    response.writeHead(200, { "content-type": type, "content-security-policy": CONTENT_SECURITY_POLICY });
    createReadStream(file).pipe(response);
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", resolve);
  });
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

/**
 * Serves `root` the way a user opens browser mode: `tools/wren-web --port 0`, whose first line of
 * output is the page's address. Resolves to { origin, close() }; close stops the server.
 */
export async function serveWithWrenWeb(root = distDir()) {
  const server = spawn(path.join(UI_DIR, "..", "tools", "wren-web"), ["--port", "0"], {
    env: { ...process.env, WRENPORT_UI_DIST: root },
    stdio: ["ignore", "pipe", "inherit"],
  });
  const exited = new Promise((resolve) => server.once("exit", resolve));
  const firstLine = await new Promise((resolve, reject) => {
    const lines = createInterface({ input: server.stdout });
    lines.once("line", (line) => {
      lines.close();
      resolve(line);
    });
    exited.then((code) => reject(new Error(`tools/wren-web ended with ${code} before printing its address`)));
  });
  return {
    origin: new URL(firstLine).origin,
    close: async () => {
      server.kill("SIGTERM");
      await exited;
    },
  };
}

export function launchChromium(options = {}) {
  return chromium.launch({ executablePath: CHROMIUM_PATH, headless: true, ...options, args: [...CHROMIUM_ARGS, ...(options.args ?? [])] });
}

// Runs in the page before its script: the shell's marker and a bridge whose calls go to the test.
function installScriptedShell() {
  const invoke = async (command, args, options) => {
    const answer = await window.__wrenportTestInvoke(command, args ?? null, options ?? null);
    if ("error" in answer) throw new Error(answer.error);
    return answer.value;
  };
  Object.defineProperty(window, "__WRENPORT_SHELL__", { value: true, enumerable: false });
  Object.defineProperty(window, "__WRENPORT_IPC__", { value: Object.freeze({ invoke }), enumerable: false });
}

/**
 * Opens the built page in a fresh headless Chromium.
 *
 * options:
 * - invoke: async (command, args, options) => value. When given, the page runs in desktop mode:
 *   `window.__WRENPORT_SHELL__` is true and `window.__WRENPORT_IPC__.invoke` calls this function in
 *   the test process; what it returns resolves the page's promise, an exception rejects it with an
 *   Error carrying the exception's message. Without it the page runs in browser mode.
 * - initScripts: more [fn, arg] pairs for page.addInitScript (e.g. a scripted navigator.serial).
 * - colorScheme: "light" or "dark", the system colour scheme the page sees.
 * - viewport: { width, height } (default 1080 by 760, the window's size).
 * - launch: extra chromium.launch options ({ args: [...] } adds flags).
 * - serve: the function that serves the build (default serveDist; serveWithWrenWeb for browser mode).
 * - host: open the page under this host name instead of the server's (map it with
 *   --host-resolver-rules).
 *
 * Resolves to { page, context, browser, origin, calls, errors, requests, close() }: calls lists
 * every { command, args, options } the page invoked; errors collects uncaught page errors, console
 * errors (policy refusals among them) and failed requests (but not those of a page the test has
 * navigated away from, which that navigation aborted), so `assert.deepEqual(app.errors, [])` shows
 * anything that broke; requests lists the URL of every request the page made.
 */
export async function openApp(options = {}) {
  const server = await (options.serve ?? serveDist)();
  const browser = await launchChromium(options.launch);
  try {
    const context = await browser.newContext({
      viewport: options.viewport ?? { width: 1080, height: 760 },
      colorScheme: options.colorScheme ?? "light",
    });
    const page = await context.newPage();
    const calls = [];
    const errors = [];
    const requests = [];
    // Each request is counted to the page of the main frame's navigation that came before it: a
    // navigation (a reload) aborts what the page it leaves was still loading (its icon, a font),
    // which is no failure of that page.
    let navigations = 0;
    const navigationOf = new WeakMap();
    page.on("request", (request) => {
      if (request.isNavigationRequest() && request.frame() === page.mainFrame()) navigations += 1;
      navigationOf.set(request, navigations);
      requests.push(request.url());
    });
    page.on("pageerror", (error) => errors.push(`page error: ${error.message}`));
    page.on("console", (message) => {
      if (message.type() === "error") errors.push(`console error: ${message.text()}`);
    });
    page.on("requestfailed", (request) => {
      const reason = request.failure()?.errorText;
      if (reason === "net::ERR_ABORTED" && navigationOf.get(request) < navigations) return;
      errors.push(`request failed: ${request.url()} ${reason}`);
    });
    if (options.invoke) {
      await page.exposeFunction("__wrenportTestInvoke", async (command, args, invokeOptions) => {
        calls.push({ command, args, options: invokeOptions });
        try {
          return { value: (await options.invoke(command, args, invokeOptions)) ?? null };
        } catch (error) {
          return { error: error instanceof Error ? error.message : String(error) };
        }
      });
      await page.addInitScript(installScriptedShell);
    }
    for (const [script, arg] of options.initScripts ?? []) await page.addInitScript(script, arg);
    const origin = new URL(server.origin);
    if (options.host) origin.hostname = options.host;
    await page.goto(`${origin.origin}/`);
    return {
      page,
      context,
      browser,
      origin: origin.origin,
      calls,
      errors,
      requests,
      close: async () => {
        await browser.close();
        await server.close();
      },
    };
  } catch (error) {
    await browser.close();
    await server.close();
    throw error;
  }
}
