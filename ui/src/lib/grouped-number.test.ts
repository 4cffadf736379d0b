import { describe, expect, it } from "vitest";

import { groupingLocale } from "./grouped-number";

describe("groupingLocale", () => {
  // [runtime language, default number locale, 3000000 formatted in the chosen locale]
  const cases: ReadonlyArray<[string, string, string]> = [
    ["C", "en-US-u-va-posix", "3,000,000"],
    ["POSIX", "en-US-u-va-posix", "3,000,000"],
    ["C.UTF-8", "en-US", "3,000,000"],
    ["c", "en-US", "3,000,000"],
    ["en-US", "en-US-u-va-posix", "3,000,000"],
    ["en-US", "en-US-posix", "3,000,000"],
    ["en-US", "en-US", "3,000,000"],
    ["de-DE", "de-DE", "3.000.000"],
    // Languages whose codes begin like "C" keep their own grouping.
    ["ca", "ca", "3.000.000"],
    ["cs-CZ", "cs-CZ", "3\u00a0000\u00a0000"],
  ];

  it.each(cases)("language %s with number locale %s groups as %s", (language, numberLocale, text) => {
    expect(new Intl.NumberFormat(groupingLocale(language, numberLocale)).format(3_000_000)).toBe(text);
  });
});
