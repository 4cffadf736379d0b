import assert from "node:assert/strict";
import { test } from "node:test";
import { openApp } from "./harness.mjs";

const rootClass = (page) => page.evaluate(() => document.documentElement.className);
const storedTheme = (page) => page.evaluate(() => localStorage.getItem("wrenport-theme"));

test("the page renders under the policy, and the d key toggles a theme that survives a reload", async () => {
  const app = await openApp({ colorScheme: "light" });
  try {
    const { page } = app;
    await page.getByRole("heading", { name: "Wrenport" }).waitFor();
    assert.equal(await page.title(), "Wrenport");
    assert.equal(await rootClass(page), "light");

    await page.keyboard.press("d");
    assert.equal(await rootClass(page), "dark");
    assert.equal(await storedTheme(page), "dark");

    await page.reload();
    await page.getByRole("heading", { name: "Wrenport" }).waitFor();
    assert.equal(await rootClass(page), "dark");
    assert.deepEqual(app.errors, []);
  } finally {
    await app.close();
  }
});
