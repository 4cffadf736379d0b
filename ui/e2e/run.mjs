// `npm run test:browser [files...]`: builds the page into a temporary folder (so a running build of
// ui/dist is never disturbed) and runs the browser tests against it with node's test runner.
import { spawnSync } from "node:child_process";
import { mkdtempSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const uiDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const outDir = mkdtempSync(path.join(tmpdir(), "wrenport-ui-e2e-"));

function run(command, args, env = process.env) {
  const result = spawnSync(command, args, { cwd: uiDir, stdio: "inherit", env });
  if (result.error) throw result.error;
  return result.status ?? 1;
}

let status;
try {
  status = run(process.execPath, [path.join(uiDir, "node_modules/vite/bin/vite.js"), "build", "--outDir", outDir, "--emptyOutDir", "--logLevel", "warn"]);
  if (status === 0) {
    const requested = process.argv.slice(2);
    const files = requested.length > 0
      ? requested
      : readdirSync(path.join(uiDir, "e2e")).filter((name) => name.endsWith(".test.mjs")).sort().map((name) => path.join("e2e", name));
    status = run(process.execPath, ["--test", ...files], { ...process.env, WRENPORT_UI_DIST: outDir });
  }
} finally {
  rmSync(outDir, { recursive: true, force: true });
}
process.exit(status);
