import { afterEach, describe, expect, it, vi } from "vitest";

import { defaultProfile } from "./profile";
import { forgetSavedPair, loadSavedPair, openSavedProfile, PAIR_KEY, PROFILE_KEY, savePair, saveProfile } from "./storage";
import type { VirtualPair } from "@/lib/types";

const PAIR: VirtualPair = {
  simulator: { name: "COM12", label: "Internal", identity: "ROOT\\PORTS\\0001" },
  peer: { name: "COM13", label: "Test", identity: "ROOT\\PORTS\\0002" },
  ownership: "0123456789abcdef0123456789abcdef",
};

afterEach(() => {
  window.localStorage.clear();
  vi.restoreAllMocks();
});

describe("the saved profile", () => {
  it("stores the whole profile as JSON, keys in order, and opens it again", () => {
    const profile = { ...defaultProfile(), fallback: { format: "text" as const, value: "ERR", ending: "crlf" as const } };
    expect(saveProfile(profile)).toEqual({ ok: true });
    expect(window.localStorage.getItem(PROFILE_KEY)).toBe(
      '{"baud":115200,"framing":"delimiter","delimiter":"0D 0A","length":1,"rules":[{"enabled":true,' +
        '"matchFormat":"text","match":"PING","replyFormat":"hex","reply":"50 4F 4E 47 0D 0A","delay":0}],' +
        '"fallback":{"format":"text","value":"ERR","ending":"crlf"}}',
    );
    expect(openSavedProfile()).toEqual({ ok: true, profile });
  });

  it("keeps the saved profile when the new one does not compile", () => {
    saveProfile(defaultProfile());
    const before = window.localStorage.getItem(PROFILE_KEY);
    expect(saveProfile({ ...defaultProfile(), rules: [{ ...defaultProfile().rules[0], delay: -1 }] })).toEqual({
      ok: false,
      error: "Rule 1. Delay must be an integer from 0 to 60,000 ms.",
    });
    expect(window.localStorage.getItem(PROFILE_KEY)).toBe(before);
  });

  it("reports a storage write that fails", () => {
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("The quota has been exceeded.");
    });
    expect(saveProfile(defaultProfile())).toEqual({ ok: false, error: "The quota has been exceeded." });
  });

  it.each<[string, string | null, string]>([
    ["nothing saved", null, "No simulator profile has been saved."],
    ["an entry that does not compile", JSON.stringify({ ...defaultProfile(), baud: 0 }), "Enter a valid baud rate, frame length, and at most 100 rules."],
    ["an entry that is JSON null", "null", "Enter a valid baud rate, frame length, and at most 100 rules."],
  ])("refuses to open %s", (_name, stored, error) => {
    if (stored !== null) window.localStorage.setItem(PROFILE_KEY, stored);
    expect(openSavedProfile()).toEqual({ ok: false, error });
  });

  it("shows the parser's message for an entry that is not JSON", () => {
    window.localStorage.setItem(PROFILE_KEY, "{baud");
    let parserMessage = "";
    try {
      JSON.parse("{baud");
    } catch (failure) {
      parserMessage = (failure as Error).message;
    }
    expect(parserMessage).not.toBe("");
    expect(openSavedProfile()).toEqual({ ok: false, error: parserMessage });
  });
});

describe("the saved pair", () => {
  it("reads back the pair that was saved", () => {
    savePair(PAIR);
    expect(window.localStorage.getItem(PAIR_KEY)).toBe(JSON.stringify(PAIR));
    expect(loadSavedPair()).toEqual(PAIR);
  });

  it.each<[string, string | null]>([
    ["missing", null],
    ["not JSON", "{simulator"],
    ["JSON null", "null"],
    ["a text", '"COM12"'],
    ["a simulator identity that is a number", JSON.stringify({ ...PAIR, simulator: { ...PAIR.simulator, identity: 7 } })],
    ["a peer identity that is null", JSON.stringify({ ...PAIR, peer: { ...PAIR.peer, identity: null } })],
    ["no peer", JSON.stringify({ simulator: PAIR.simulator, ownership: PAIR.ownership })],
    ["a simulator that is a text", JSON.stringify({ ...PAIR, simulator: "COM12" })],
  ])("gives none when %s", (_name, stored) => {
    if (stored !== null) window.localStorage.setItem(PAIR_KEY, stored);
    expect(loadSavedPair()).toBeNull();
  });

  it("forgets the saved pair only when it has the deleted pair's ownership", () => {
    savePair(PAIR);
    forgetSavedPair("ffffffffffffffffffffffffffffffff");
    expect(loadSavedPair()).toEqual(PAIR);
    forgetSavedPair(PAIR.ownership!);
    expect(window.localStorage.getItem(PAIR_KEY)).toBeNull();
  });
});
