import { describe, expect, it } from "vitest";

import { encodePayload, type LineEnding, type PayloadFormat } from "./payload";

const PAYLOAD_TOO_LONG = "Send up to 4096 bytes at a time.";
const HEX_PAIRS_EXPECTED = "Enter complete hexadecimal byte pairs, such as 54 6F 62 75.";

type Case = [name: string, text: string, format: PayloadFormat, ending: LineEnding, expected: number[] | string];

const cases: Case[] = [
  ["text without ending", "AT", "text", "none", [0x41, 0x54]],
  ["text with LF", "AT", "text", "lf", [0x41, 0x54, 0x0a]],
  ["text with CR", "AT", "text", "cr", [0x41, 0x54, 0x0d]],
  ["text with CRLF", "AT", "text", "crlf", [0x41, 0x54, 0x0d, 0x0a]],
  ["empty text adds no ending", "", "text", "crlf", []],
  ["spaces are sent as spaces", "   ", "text", "none", [0x20, 0x20, 0x20]],
  ["text is UTF-8", "é€😀", "text", "none", [0xc3, 0xa9, 0xe2, 0x82, 0xac, 0xf0, 0x9f, 0x98, 0x80]],
  ["a typed line break stays in the text", "a\nb", "text", "none", [0x61, 0x0a, 0x62]],
  ["hex lower case", "4d6f", "hex", "none", [0x4d, 0x6f]],
  ["hex pairs with spaces", "4D 6F", "hex", "none", [0x4d, 0x6f]],
  ["hex white space inside a pair and line breaks", "4 D6\nF", "hex", "none", [0x4d, 0x6f]],
  ["hex Unicode white space", "\u00a04D\u20036F\u2028\t", "hex", "none", [0x4d, 0x6f]],
  ["hex next-line break", "4D\u00856F", "hex", "none", [0x4d, 0x6f]],
  ["hex ignores the line ending", "41", "hex", "crlf", [0x41]],
  ["hex of white space only", " \n\t ", "hex", "lf", []],
  ["empty hex", "", "hex", "none", []],
  ["hex with 0x prefix", "0x41", "hex", "none", HEX_PAIRS_EXPECTED],
  ["hex with an odd digit count", "ABC", "hex", "none", HEX_PAIRS_EXPECTED],
  ["hex with a non-hex letter", "4G", "hex", "none", HEX_PAIRS_EXPECTED],
  ["hex with full-width digits", "\uff14\uff11", "hex", "none", HEX_PAIRS_EXPECTED],
  ["hex with punctuation", "41,42", "hex", "none", HEX_PAIRS_EXPECTED],
];

describe("encodePayload", () => {
  it.each(cases)("%s", (_name, text, format, ending, expected) => {
    const result = encodePayload(text, format, ending);
    if (typeof expected === "string") {
      expect(result).toEqual({ ok: false, error: expected });
    } else {
      expect(result).toEqual({ ok: true, bytes: expected });
    }
  });

  describe("the 4096-byte limit", () => {
    const twoByte = "é".repeat(2048);
    it.each<[string, string, PayloadFormat, LineEnding, number | string]>([
      ["4096 ASCII bytes", "a".repeat(4096), "text", "none", 4096],
      ["4095 bytes and LF", "a".repeat(4095), "text", "lf", 4096],
      ["4095 bytes and CRLF", "a".repeat(4095), "text", "crlf", PAYLOAD_TOO_LONG],
      ["2048 two-byte characters", twoByte, "text", "none", 4096],
      ["2048 two-byte characters and LF", twoByte, "text", "lf", PAYLOAD_TOO_LONG],
      ["8192 hex digits", "ab".repeat(4096), "hex", "none", 4096],
      ["8192 hex digits with white space", "ab ".repeat(4096), "hex", "none", 4096],
      ["8194 hex digits", "ab".repeat(4097), "hex", "none", PAYLOAD_TOO_LONG],
      ["8193 hex digits fail on the pairs first", "ab".repeat(4096) + "a", "hex", "none", HEX_PAIRS_EXPECTED],
      ["a bad digit in a long hex text fails on the pairs first", "ab".repeat(5000) + "zz", "hex", "none", HEX_PAIRS_EXPECTED],
    ])("%s", (_name, text, format, ending, expected) => {
      const result = encodePayload(text, format, ending);
      if (typeof expected === "string") {
        expect(result).toEqual({ ok: false, error: expected });
      } else {
        expect(result.ok && result.bytes.length).toBe(expected);
      }
    });
  });

  it("reads every pair as one byte from the start", () => {
    const all = Array.from({ length: 256 }, (_, value) => value);
    const hex = all.map((value) => value.toString(16).padStart(2, "0")).join("");
    expect(encodePayload(hex, "hex", "none")).toEqual({ ok: true, bytes: all });
    expect(encodePayload(hex.toUpperCase(), "hex", "none")).toEqual({ ok: true, bytes: all });
  });
});
