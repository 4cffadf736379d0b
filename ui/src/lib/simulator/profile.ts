// The simulator's configuration as the user edits and saves it, and its compilation into the
// byte-level form that the frame matcher runs on. A profile may come back from local storage as
// any JSON value, so compilation checks every field's type rather than trusting the declaration.
import {
  encodePayload,
  MAX_PAYLOAD_BYTES,
  type EncodeResult,
  type LineEnding,
  type PayloadFormat,
} from "@/lib/payload";

export type Framing = "delimiter" | "length";
export type ReplyFormat = PayloadFormat | "none";

/** One request and its answer; keys in the order they are stored. */
export interface SimulatorRule {
  enabled: boolean;
  matchFormat: PayloadFormat;
  match: string;
  replyFormat: ReplyFormat;
  reply: string;
  /** Milliseconds to wait before replying. */
  delay: number;
}

/** The answer to a request that no rule matches; `ending` applies to a text reply only. */
export interface FallbackReply {
  format: ReplyFormat;
  value: string;
  ending: LineEnding;
}

/** Keys in the order they are stored. An absent `fallback` means no reply to unmatched requests. */
export interface SimulatorProfile {
  baud: number;
  framing: Framing;
  /** Hexadecimal byte pairs; used with delimiter framing only. */
  delimiter: string;
  length: number;
  rules: SimulatorRule[];
  fallback?: FallbackReply;
}

export interface CompiledRule {
  match: number[];
  /** null for a rule that answers nothing. */
  reply: number[] | null;
  delay: number;
  /** Position in the profile's rule list from 0, disabled rules counted. */
  index: number;
}

export interface CompiledProfile {
  /** Empty with length framing. */
  delimiter: number[];
  /** The enabled rules, in priority order. */
  rules: CompiledRule[];
  length: number;
  /** null when unmatched requests get no reply. */
  unmatched: number[] | null;
}

export type CompileResult = { ok: true; compiled: CompiledProfile } | { ok: false; error: string };

export const MAX_RULES = 100;
const MAX_BAUD = 4_294_967_295;
const MAX_DELIMITER_BYTES = 16;
const MAX_VALUE_CHARACTERS = 16_384;
const MAX_DELAY_MS = 60_000;

export const DEFAULT_FALLBACK: FallbackReply = { format: "none", value: "", ending: "none" };

export function defaultProfile(): SimulatorProfile {
  return {
    baud: 115200,
    framing: "delimiter",
    delimiter: "0D 0A",
    length: 1,
    rules: [
      {
        enabled: true,
        matchFormat: "text",
        match: "PING",
        replyFormat: "hex",
        reply: "50 4F 4E 47 0D 0A",
        delay: 0,
      },
    ],
  };
}

/** The rule that "Add rule" appends. */
export function newRule(): SimulatorRule {
  return { enabled: true, matchFormat: "text", match: "", replyFormat: "none", reply: "", delay: 0 };
}

const PAYLOAD_FORMATS: readonly unknown[] = ["text", "hex"];
const REPLY_FORMATS: readonly unknown[] = ["text", "hex", "none"];
const LINE_ENDINGS: readonly unknown[] = ["none", "lf", "cr", "crlf"];

type Fields = { [key: string]: unknown };

function fieldsOf(value: unknown): Fields | null {
  return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Fields) : null;
}

function wholeNumberIn(value: unknown, min: number, max: number): value is number {
  return typeof value === "number" && Number.isInteger(value) && value >= min && value <= max;
}

function shortText(value: unknown): value is string {
  return typeof value === "string" && value.length <= MAX_VALUE_CHARACTERS;
}

function holdsPayload(bytes: readonly number[]): boolean {
  return bytes.length >= 1 && bytes.length <= MAX_PAYLOAD_BYTES;
}

function failure(error: string): CompileResult {
  return { ok: false, error };
}

type RuleResult = { ok: true; rule: CompiledRule | null } | { ok: false; error: string };

/** Checks and encodes the rule at `index`; a disabled rule is checked for its structure only and compiles to null. */
function compileRule(value: unknown, index: number): RuleResult {
  const n = index + 1;
  const rule = fieldsOf(value);
  if (
    rule === null ||
    typeof rule.enabled !== "boolean" ||
    !PAYLOAD_FORMATS.includes(rule.matchFormat) ||
    !REPLY_FORMATS.includes(rule.replyFormat) ||
    !shortText(rule.match) ||
    !shortText(rule.reply)
  ) {
    return { ok: false, error: `Invalid rule ${n}.` };
  }
  if (!rule.enabled) {
    return { ok: true, rule: null };
  }
  const match = encodePayload(rule.match, rule.matchFormat as PayloadFormat, "none");
  if (!match.ok) {
    return { ok: false, error: `Rule ${n}. ${match.error}` };
  }
  let reply: EncodeResult | null = null;
  if (rule.replyFormat !== "none") {
    reply = encodePayload(rule.reply, rule.replyFormat as PayloadFormat, "none");
    if (!reply.ok) {
      return { ok: false, error: `Rule ${n}. ${reply.error}` };
    }
  }
  if (!holdsPayload(match.bytes) || (reply !== null && !holdsPayload(reply.bytes))) {
    return { ok: false, error: `Rule ${n}. Match and reply must contain 1 to 4096 bytes.` };
  }
  if (!wholeNumberIn(rule.delay, 0, MAX_DELAY_MS)) {
    return { ok: false, error: `Rule ${n}. Delay must be an integer from 0 to 60,000 ms.` };
  }
  return {
    ok: true,
    rule: { match: match.bytes, reply: reply === null ? null : reply.bytes, delay: rule.delay, index },
  };
}

type UnmatchedResult = { ok: true; unmatched: number[] | null } | { ok: false; error: string };

function compileFallback(value: unknown): UnmatchedResult {
  const fallback = fieldsOf(value);
  if (
    fallback === null ||
    !REPLY_FORMATS.includes(fallback.format) ||
    !shortText(fallback.value) ||
    !LINE_ENDINGS.includes(fallback.ending)
  ) {
    return { ok: false, error: "Invalid unmatched-request reply." };
  }
  if (fallback.format === "none") {
    return { ok: true, unmatched: null };
  }
  const reply = encodePayload(
    fallback.value,
    fallback.format as PayloadFormat,
    fallback.ending as LineEnding,
  );
  if (!reply.ok) {
    return { ok: false, error: `Unmatched-request reply. ${reply.error}` };
  }
  if (!holdsPayload(reply.bytes)) {
    return { ok: false, error: "Unmatched-request reply. Enter 1 to 4096 reply bytes." };
  }
  return { ok: true, unmatched: reply.bytes };
}

/**
 * Checks a profile, as edited or as read back from storage, and turns its texts into bytes. Fails
 * with the first problem's message for the user, in the order: limits, delimiter, each rule in
 * list order, the unmatched-request reply.
 */
export function compileSimulatorProfile(value: unknown): CompileResult {
  const profile = fieldsOf(value) ?? {};
  const { baud, framing, length, rules } = profile;
  if (
    !wholeNumberIn(baud, 1, MAX_BAUD) ||
    (framing !== "delimiter" && framing !== "length") ||
    !wholeNumberIn(length, 1, MAX_PAYLOAD_BYTES) ||
    !Array.isArray(rules) ||
    rules.length > MAX_RULES
  ) {
    return failure("Enter a valid baud rate, frame length, and at most 100 rules.");
  }

  let delimiter: number[] = [];
  if (framing === "delimiter") {
    // A stored profile may hold any JSON value here; only a text can be read as byte pairs.
    if (typeof profile.delimiter !== "string") {
      return failure("Enter a delimiter of 1 to 16 Hex bytes.");
    }
    const encoded = encodePayload(profile.delimiter, "hex", "none");
    if (!encoded.ok) {
      return failure(encoded.error);
    }
    if (encoded.bytes.length < 1 || encoded.bytes.length > MAX_DELIMITER_BYTES) {
      return failure("Enter a delimiter of 1 to 16 Hex bytes.");
    }
    delimiter = encoded.bytes;
  }

  const compiledRules: CompiledRule[] = [];
  for (const [index, rule] of rules.entries()) {
    const result = compileRule(rule, index);
    if (!result.ok) {
      return failure(result.error);
    }
    if (result.rule !== null) {
      compiledRules.push(result.rule);
    }
  }

  // Absent means no reply; a stored null is a broken value, not an absent one.
  const fallback = compileFallback(profile.fallback === undefined ? DEFAULT_FALLBACK : profile.fallback);
  if (!fallback.ok) {
    return failure(fallback.error);
  }

  return { ok: true, compiled: { delimiter, rules: compiledRules, length, unmatched: fallback.unmatched } };
}
