import { describe, expect, it } from "vitest";

import {
  compileSimulatorProfile,
  defaultProfile,
  newRule,
  type SimulatorProfile,
  type SimulatorRule,
} from "./profile";

const LIMITS = "Enter a valid baud rate, frame length, and at most 100 rules.";
const HEX_PAIRS = "Enter complete hexadecimal byte pairs, such as 54 6F 62 75.";
const TOO_LONG = "Send up to 4096 bytes at a time.";
const DELIMITER = "Enter a delimiter of 1 to 16 Hex bytes.";
const RULE_BYTES = "Match and reply must contain 1 to 4096 bytes.";
const RULE_DELAY = "Delay must be an integer from 0 to 60,000 ms.";
const FALLBACK = "Invalid unmatched-request reply.";
const FALLBACK_BYTES = "Unmatched-request reply. Enter 1 to 4096 reply bytes.";

const PING = [0x50, 0x49, 0x4e, 0x47];
const PONG_CRLF = [0x50, 0x4f, 0x4e, 0x47, 0x0d, 0x0a];

function rule(change: Partial<SimulatorRule> = {}): SimulatorRule {
  return { enabled: true, matchFormat: "text", match: "A", replyFormat: "text", reply: "B", delay: 0, ...change };
}

/** The default profile with some keys replaced; values may be of any JSON type. */
function profile(change: { [key: string]: unknown } = {}): unknown {
  return { ...defaultProfile(), ...change };
}

function errorOf(value: unknown): string | null {
  const result = compileSimulatorProfile(value);
  return result.ok ? null : result.error;
}

describe("compileSimulatorProfile", () => {
  it("compiles the default profile to the PING rule with no unmatched reply", () => {
    expect(compileSimulatorProfile(defaultProfile())).toEqual({
      ok: true,
      compiled: {
        delimiter: [0x0d, 0x0a],
        rules: [{ match: PING, reply: PONG_CRLF, delay: 0, index: 0 }],
        length: 1,
        unmatched: null,
      },
    });
  });

  const hundredRules = Array.from({ length: 100 }, () => rule());

  it.each<[string, unknown, string | null]>([
    ["baud 1", profile({ baud: 1 }), null],
    ["the largest baud", profile({ baud: 4_294_967_295 }), null],
    ["baud 0", profile({ baud: 0 }), LIMITS],
    ["baud above 32 bits", profile({ baud: 4_294_967_296 }), LIMITS],
    ["a fractional baud", profile({ baud: 9600.5 }), LIMITS],
    ["baud as text", profile({ baud: "9600" }), LIMITS],
    ["an unknown framing", profile({ framing: "line" }), LIMITS],
    ["length 4096", profile({ length: 4096 }), null],
    ["length 4097", profile({ length: 4097 }), LIMITS],
    ["length 0 with delimiter framing", profile({ length: 0 }), LIMITS],
    ["rules that are not a list", profile({ rules: {} }), LIMITS],
    ["100 rules", profile({ rules: hundredRules }), null],
    ["101 rules", profile({ rules: [...hundredRules, rule()] }), LIMITS],
    ["a profile that is not an object", null, LIMITS],
    ["a profile that is a list", [], LIMITS],
    ["an empty delimiter", profile({ delimiter: " " }), DELIMITER],
    ["a 16-byte delimiter", profile({ delimiter: "00".repeat(16) }), null],
    ["a 17-byte delimiter", profile({ delimiter: "00".repeat(17) }), DELIMITER],
    ["a delimiter of half a byte", profile({ delimiter: "0D 0" }), HEX_PAIRS],
    ["a delimiter of more than 8192 digits", profile({ delimiter: "00".repeat(4097) }), TOO_LONG],
    ["a delimiter that is not a text", profile({ delimiter: 13 }), DELIMITER],
    ["a broken delimiter with length framing", profile({ framing: "length", delimiter: "zz" }), null],
    ["no rules", profile({ rules: [] }), null],
    ["a rule that is not an object", profile({ rules: [rule(), "PING"] }), "Invalid rule 2."],
    ["enabled not a boolean", profile({ rules: [{ ...rule(), enabled: "yes" }] }), "Invalid rule 1."],
    ["an unknown match format", profile({ rules: [{ ...rule(), matchFormat: "none" }] }), "Invalid rule 1."],
    ["an unknown reply format", profile({ rules: [{ ...rule(), replyFormat: "binary" }] }), "Invalid rule 1."],
    ["a match that is not a text", profile({ rules: [{ ...rule(), match: 5 }] }), "Invalid rule 1."],
    ["a reply that is not a text", profile({ rules: [{ ...rule(), reply: null }] }), "Invalid rule 1."],
    ["a match of 16384 characters", profile({ rules: [rule({ matchFormat: "hex", match: " ".repeat(16382) + "41" })] }), null],
    ["a match of 16385 characters", profile({ rules: [rule({ match: "A".repeat(16385) })] }), "Invalid rule 1."],
    ["a reply of 16385 characters", profile({ rules: [rule({ reply: "A".repeat(16385) })] }), "Invalid rule 1."],
    ["a disabled rule with a broken structure", profile({ rules: [{ ...rule({ enabled: false }), delay: "x", matchFormat: 1 }] }), "Invalid rule 1."],
    ["a disabled rule with an empty match", profile({ rules: [rule({ enabled: false, match: "" })] }), null],
    ["the same rule enabled", profile({ rules: [rule({ match: "" })] }), `Rule 1. ${RULE_BYTES}`],
    ["a disabled rule with a bad delay and hex", profile({ rules: [rule({ enabled: false, matchFormat: "hex", match: "G", delay: -1 })] }), null],
    ["a broken hex match", profile({ rules: [rule(), rule({ matchFormat: "hex", match: "4" })] }), `Rule 2. ${HEX_PAIRS}`],
    ["a broken hex reply", profile({ rules: [rule({ replyFormat: "hex", reply: "0x41" })] }), `Rule 1. ${HEX_PAIRS}`],
    ["a match of 4097 bytes", profile({ rules: [rule({ match: "A".repeat(4097) })] }), `Rule 1. ${TOO_LONG}`],
    ["a match of 4096 bytes", profile({ rules: [rule({ match: "A".repeat(4096) })] }), null],
    ["an empty reply", profile({ rules: [rule({ reply: "" })] }), `Rule 1. ${RULE_BYTES}`],
    ["a hex reply of white space only", profile({ rules: [rule({ replyFormat: "hex", reply: "  " })] }), `Rule 1. ${RULE_BYTES}`],
    ["an empty reply with no response", profile({ rules: [rule({ replyFormat: "none", reply: "" })] }), null],
    ["a broken reply with no response", profile({ rules: [rule({ replyFormat: "none", reply: "zz" })] }), null],
    ["a delay of 60000", profile({ rules: [rule({ delay: 60000 })] }), null],
    ["a delay of 60001", profile({ rules: [rule({ delay: 60001 })] }), `Rule 1. ${RULE_DELAY}`],
    ["a delay of -1", profile({ rules: [rule({ delay: -1 })] }), `Rule 1. ${RULE_DELAY}`],
    ["a delay of 1.5", profile({ rules: [rule({ delay: 1.5 })] }), `Rule 1. ${RULE_DELAY}`],
    ["a delay as text", profile({ rules: [{ ...rule(), delay: "5" }] }), `Rule 1. ${RULE_DELAY}`],
    ["the match checked before the delay", profile({ rules: [rule({ match: "", delay: -1 })] }), `Rule 1. ${RULE_BYTES}`],
    ["the first broken rule wins", profile({ rules: [rule(), rule({ delay: -1 }), { enabled: 1 }] }), `Rule 2. ${RULE_DELAY}`],
    ["a rule checked before the fallback", profile({ rules: [rule({ match: "" })], fallback: null }), `Rule 1. ${RULE_BYTES}`],
    ["the limits checked before the delimiter", profile({ baud: 0, delimiter: "" }), LIMITS],
    ["the delimiter checked before the rules", profile({ delimiter: "", rules: [{}] }), DELIMITER],
    ["a null fallback", profile({ fallback: null }), FALLBACK],
    ["a fallback that is not an object", profile({ fallback: "ERR" }), FALLBACK],
    ["a fallback of unknown format", profile({ fallback: { format: "bytes", value: "", ending: "none" } }), FALLBACK],
    ["a fallback value that is not a text", profile({ fallback: { format: "none", value: 1, ending: "none" } }), FALLBACK],
    ["a fallback value of 16385 characters", profile({ fallback: { format: "none", value: "A".repeat(16385), ending: "none" } }), FALLBACK],
    ["a fallback of unknown ending", profile({ fallback: { format: "none", value: "", ending: "crcr" } }), FALLBACK],
    ["a fallback of no response", profile({ fallback: { format: "none", value: "zz", ending: "none" } }), null],
    ["an empty text fallback", profile({ fallback: { format: "text", value: "", ending: "crlf" } }), FALLBACK_BYTES],
    ["a hex fallback ignores the ending", profile({ fallback: { format: "hex", value: "ERR", ending: "crlf" } }), `Unmatched-request reply. ${HEX_PAIRS}`],
    ["a text fallback too long with its ending", profile({ fallback: { format: "text", value: "A".repeat(4096), ending: "lf" } }), `Unmatched-request reply. ${TOO_LONG}`],
  ])("%s", (_name, value, expected) => {
    expect(errorOf(value)).toBe(expected);
  });

  it("keeps each enabled rule's place in the list", () => {
    const result = compileSimulatorProfile(
      profile({
        rules: [
          rule({ enabled: false }),
          rule({ matchFormat: "hex", match: "01 02", replyFormat: "none", delay: 250 }),
          rule({ enabled: false }),
          rule({ match: "Z", replyFormat: "hex", reply: "ff" }),
        ],
      }),
    );
    expect(result.ok && result.compiled.rules).toEqual([
      { match: [1, 2], reply: null, delay: 250, index: 1 },
      { match: [0x5a], reply: [0xff], delay: 0, index: 3 },
    ]);
  });

  it.each<[string, { [key: string]: unknown }, number[]]>([
    ["text with CRLF", { format: "text", value: "ERR", ending: "crlf" }, [0x45, 0x52, 0x52, 0x0d, 0x0a]],
    ["text with CR", { format: "text", value: "ERR", ending: "cr" }, [0x45, 0x52, 0x52, 0x0d]],
    ["hex with an ending", { format: "hex", value: "45 52", ending: "lf" }, [0x45, 0x52]],
  ])("compiles a %s fallback", (_name, fallback, unmatched) => {
    const result = compileSimulatorProfile(profile({ fallback }));
    expect(result.ok && result.compiled.unmatched).toEqual(unmatched);
  });

  it("uses no delimiter with length framing", () => {
    const result = compileSimulatorProfile(profile({ framing: "length", length: 4 }));
    expect(result.ok && [result.compiled.delimiter, result.compiled.length]).toEqual([[], 4]);
  });

  it("compiles the rule that Add rule appends only once it has a match", () => {
    const fresh: SimulatorProfile = { ...defaultProfile(), rules: [newRule()] };
    expect(errorOf(fresh)).toBe(`Rule 1. ${RULE_BYTES}`);
    expect(errorOf({ ...fresh, rules: [{ ...newRule(), match: "X" }] })).toBeNull();
  });
});
