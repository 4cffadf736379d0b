import { describe, expect, it } from "vitest";

import { FrameMatcher, type FrameMatch } from "./frame-matcher";
import { defaultProfile, type SimulatorProfile, type SimulatorRule } from "./profile";

const PING = [0x50, 0x49, 0x4e, 0x47];
const PONG_CRLF = [0x50, 0x4f, 0x4e, 0x47, 0x0d, 0x0a];
const CRLF = [0x0d, 0x0a];

function rule(match: string, reply: string, change: Partial<SimulatorRule> = {}): SimulatorRule {
  return { enabled: true, matchFormat: "hex", match, replyFormat: "hex", reply, delay: 0, ...change };
}

function matcherFor(change: Partial<SimulatorProfile> = {}): FrameMatcher {
  const made = FrameMatcher.fromProfile({ ...defaultProfile(), ...change });
  if (!made.ok) throw new Error(made.error);
  return made.matcher;
}

/** Feeds each payload in turn and returns every match, or the first failure's text. */
function feed(matcher: FrameMatcher, ...payloads: number[][]): FrameMatch[] | string {
  const all: FrameMatch[] = [];
  for (const payload of payloads) {
    const result = matcher.receive(payload);
    if (!result.ok) return result.error;
    all.push(...result.matches);
  }
  return all;
}

const unmatched = (request: number[]): FrameMatch => ({ request, reply: null, rule: null, delay: 0 });

describe("FrameMatcher", () => {
  it("fails to build from a profile that does not compile", () => {
    expect(FrameMatcher.fromProfile({ ...defaultProfile(), length: 0 })).toEqual({
      ok: false,
      error: "Enter a valid baud rate, frame length, and at most 100 rules.",
    });
  });

  it.each<[string, Partial<SimulatorProfile>, number[][], FrameMatch[] | string]>([
    [
      "answers PING CR LF with PONG CR LF",
      {},
      [[...PING, ...CRLF]],
      [{ request: PING, reply: PONG_CRLF, rule: 0, delay: 0 }],
    ],
    [
      "cuts two requests from one read; the second matches nothing",
      {},
      [[...PING, ...CRLF, 0x58, ...CRLF]],
      [{ request: PING, reply: PONG_CRLF, rule: 0, delay: 0 }, unmatched([0x58])],
    ],
    [
      "completes a delimiter split across two reads",
      {},
      [[...PING, 0x0d], [0x0a]],
      [{ request: PING, reply: PONG_CRLF, rule: 0, delay: 0 }],
    ],
    ["gives an empty request for a delimiter alone", {}, [CRLF], [unmatched([])]],
    ["holds an unfinished request", {}, [[...PING, 0x0d]], []],
    ["does not take a lone CR inside a request as the delimiter", {}, [[0x41, 0x0d, 0x42, ...CRLF]], [unmatched([0x41, 0x0d, 0x42])]],
    [
      "cuts fixed-length requests and keeps the rest pending",
      { framing: "length", length: 4, rules: [rule("01 02 03 04", "AA")] },
      [[1, 2, 3, 4, 5, 6, 7, 8, 9, 10]],
      [{ request: [1, 2, 3, 4], reply: [0xaa], rule: 0, delay: 0 }, unmatched([5, 6, 7, 8])],
    ],
    [
      "completes a fixed-length request across reads",
      { framing: "length", length: 4 },
      [[1, 2, 3, 4, 5, 6, 7, 8, 9, 10], [11, 12]],
      [unmatched([1, 2, 3, 4]), unmatched([5, 6, 7, 8]), unmatched([9, 10, 11, 12])],
    ],
    [
      "skips a disabled rule and reports the enabled one's place",
      { rules: [rule("41", "01", { enabled: false }), rule("41", "02", { delay: 7 })] },
      [[0x41, ...CRLF]],
      [{ request: [0x41], reply: [0x02], rule: 1, delay: 7 }],
    ],
    [
      "lets the earlier of two equal rules win",
      { rules: [rule("41", "01"), rule("41", "02")] },
      [[0x41, ...CRLF, 0x41, ...CRLF]],
      [
        { request: [0x41], reply: [0x01], rule: 0, delay: 0 },
        { request: [0x41], reply: [0x01], rule: 0, delay: 0 },
      ],
    ],
    [
      "matches letter case exactly",
      { rules: [rule("ping", "", { matchFormat: "text", replyFormat: "none" })] },
      [[...PING, ...CRLF, 0x70, 0x69, 0x6e, 0x67, ...CRLF]],
      [unmatched(PING), { request: [0x70, 0x69, 0x6e, 0x67], reply: null, rule: 0, delay: 0 }],
    ],
    [
      "matches the whole request, not a prefix",
      { rules: [rule("41", "01")] },
      [[0x41, 0x41, ...CRLF]],
      [unmatched([0x41, 0x41])],
    ],
    [
      "answers an unmatched request with the fallback and its ending",
      { fallback: { format: "text", value: "ERR", ending: "crlf" } },
      [[0x58, ...CRLF]],
      [{ request: [0x58], reply: [0x45, 0x52, 0x52, 0x0d, 0x0a], rule: null, delay: 0 }],
    ],
    [
      "answers nothing to an unmatched request with a fallback of no response",
      { fallback: { format: "none", value: "", ending: "none" } },
      [[0x58, ...CRLF]],
      [unmatched([0x58])],
    ],
  ])("%s", (_name, change, payloads, expected) => {
    expect(feed(matcherFor(change), ...payloads)).toEqual(expected);
  });

  describe("the incomplete-frame limit", () => {
    const oneByteDelimiter: Partial<SimulatorProfile> = { delimiter: "0A" };
    const filler = (count: number) => new Array<number>(count).fill(0x41);

    it.each<[string, Partial<SimulatorProfile>, number[][], number | string]>([
      ["4096 bytes then the delimiter form a request", oneByteDelimiter, [[...filler(4096), 0x0a]], 4096],
      ["4096 bytes then a 2-byte delimiter form a request", {}, [[...filler(4096), ...CRLF]], 4096],
      ["4097 bytes end with the delimiter", oneByteDelimiter, [[...filler(4096), 0x41, 0x0a]], "Incomplete frame exceeded 4096 bytes."],
      ["4097 bytes then the delimiter in a later read", oneByteDelimiter, [filler(4097), [0x0a]], "Incomplete frame exceeded 4096 bytes."],
      ["the limit counts bytes across reads", oneByteDelimiter, [filler(2048), filler(2050)], "Incomplete frame exceeded 4096 bytes."],
      ["a 4096-byte fixed-length request", { framing: "length", length: 4096 }, [filler(4096)], 4096],
    ])("%s", (_name, change, payloads, expected) => {
      const result = feed(matcherFor(change), ...payloads);
      expect(typeof result === "string" ? result : result.map((match) => match.request.length)).toEqual(
        typeof expected === "string" ? expected : [expected],
      );
    });
  });

  describe("the frame limit of one read", () => {
    const requests = (count: number) => Array.from({ length: count }, () => [0x41, 0x0a]).flat();

    it.each<[number, number | string]>([
      [128, 128],
      [129, "Too many frames arrived in one read."],
    ])("%i requests in one read", (count, expected) => {
      const result = feed(matcherFor({ delimiter: "0A" }), requests(count));
      expect(typeof result === "string" ? result : result.length).toBe(expected);
    });

    it("counts per read, not per run", () => {
      const result = feed(matcherFor({ delimiter: "0A" }), requests(128), requests(128));
      expect(typeof result === "string" ? result : result.length).toBe(256);
    });
  });
});
