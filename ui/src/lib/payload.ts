// The one encoder of typed payloads: the send box, the traffic view's terminator and the
// simulator all turn user text into bytes here, so they agree on every rule and message.

/** How a typed payload is read: its UTF-8 bytes, or hexadecimal byte pairs. */
export type PayloadFormat = "text" | "hex";

/** What a text payload ends with. */
export type LineEnding = "none" | "lf" | "cr" | "crlf";

/** The line endings in the order they are offered, with their bytes and their labels. */
export const lineEndingBytes: ReadonlyArray<{
  value: LineEnding;
  bytes: readonly number[];
  label: string;
}> = [
  { value: "none", bytes: [], label: "No line ending" },
  { value: "lf", bytes: [0x0a], label: "LF" },
  { value: "cr", bytes: [0x0d], label: "CR" },
  { value: "crlf", bytes: [0x0d, 0x0a], label: "CRLF" },
];

/** Largest payload of one send; the desktop program refuses more. */
export const MAX_PAYLOAD_BYTES = 4096;

export const PAYLOAD_TOO_LONG = "Send up to 4096 bytes at a time.";
export const HEX_PAIRS_EXPECTED = "Enter complete hexadecimal byte pairs, such as 54 6F 62 75.";

export type EncodeResult = { ok: true; bytes: number[] } | { ok: false; error: string };

const encoder = new TextEncoder();

function endingText(ending: LineEnding): string {
  const entry = lineEndingBytes.find((candidate) => candidate.value === ending);
  return String.fromCharCode(...(entry?.bytes ?? []));
}

/**
 * Turns a typed payload into bytes. An empty text is an empty list (no line ending is added);
 * in hex format all white space is dropped first, the ending is ignored, and the pairs are
 * checked before the length.
 */
export function encodePayload(text: string, format: PayloadFormat, ending: LineEnding): EncodeResult {
  if (text === "") {
    return { ok: true, bytes: [] };
  }
  if (format === "text") {
    const bytes = encoder.encode(text + endingText(ending));
    if (bytes.length > MAX_PAYLOAD_BYTES) {
      return { ok: false, error: PAYLOAD_TOO_LONG };
    }
    return { ok: true, bytes: Array.from(bytes) };
  }
  // Unicode white space, so the next-line break U+0085 counts too (JavaScript's \s misses it).
  const digits = text.replace(/\p{White_Space}/gu, "");
  if (!/^[0-9a-fA-F]*$/.test(digits) || digits.length % 2 !== 0) {
    return { ok: false, error: HEX_PAIRS_EXPECTED };
  }
  if (digits.length > 2 * MAX_PAYLOAD_BYTES) {
    return { ok: false, error: PAYLOAD_TOO_LONG };
  }
  const bytes: number[] = [];
  for (let index = 0; index < digits.length; index += 2) {
    bytes.push(Number.parseInt(digits.slice(index, index + 2), 16));
  }
  return { ok: true, bytes };
}
