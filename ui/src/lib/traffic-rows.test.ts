import { describe, expect, it } from "vitest";

import {
  formatElapsed,
  formatPayloadBytes,
  formatRowPreview,
  formatRowText,
  formatTerminator,
  groupTrafficRows,
  payloadPageEnds,
  type GroupingMode,
  type TrafficRow,
} from "./traffic-rows";
import type { Record as TrafficRecord } from "./types";

function rx(sequence: number, bytes: number[], elapsedMs = sequence * 10, extra: Partial<TrafficRecord> = {}): TrafficRecord {
  return { sequence, elapsedMs, direction: "RX", bytes, status: null, transferred: bytes.length, ...extra };
}

function tx(sequence: number, bytes: number[], elapsedMs = sequence * 10): TrafficRecord {
  return { sequence, elapsedMs, direction: "TX", bytes, status: null, transferred: bytes.length };
}

/** The parts of a row that grouping decides, for compact expectations. */
function shape(row: TrafficRow) {
  return {
    sequence: row.sequence,
    elapsedMs: row.elapsedMs,
    direction: row.direction,
    bytes: [...row.bytes],
    offset: row.offset,
    terminatorLength: row.terminatorLength,
  };
}

const CR: GroupingMode = { kind: "terminator", bytes: [0x0d] };
const CRLF: GroupingMode = { kind: "terminator", bytes: [0x0d, 0x0a] };
const GAP20: GroupingMode = { kind: "gap", milliseconds: 20 };

describe("groupTrafficRows", () => {
  it("returns the input list itself in raw mode", () => {
    const records = [rx(1, []), tx(2, [1])];
    expect(groupTrafficRows(records, { kind: "raw" })).toBe(records);
  });

  const grouped = (sequence: number, elapsedMs: number, bytes: number[], offset: number, terminatorLength?: number) => ({
    sequence,
    elapsedMs,
    direction: "RX",
    bytes,
    offset,
    terminatorLength,
  });

  it.each([
    {
      name: "a terminator split over two reads",
      mode: CRLF,
      records: [rx(1, [0x41, 0x42, 0x0d], 5), rx(2, [0x0a, 0x43, 0x44], 7)],
      rows: [grouped(1, 5, [0x41, 0x42, 0x0d, 0x0a], 0, 2), grouped(2, 7, [0x43, 0x44], 1)],
    },
    {
      name: "a terminator split over three reads",
      mode: { kind: "terminator", bytes: [1, 2, 3] } as GroupingMode,
      records: [rx(1, [9, 1]), rx(2, [2]), rx(3, [3, 8])],
      rows: [grouped(1, 10, [9, 1, 2, 3], 0, 3), grouped(3, 30, [8], 1)],
    },
    {
      name: "a terminator whose start repeats, found after a false start across reads",
      mode: { kind: "terminator", bytes: [0x41, 0x41, 0x42] } as GroupingMode,
      records: [rx(1, [0x41, 0x41]), rx(2, [0x41, 0x42, 0x41, 0x42])],
      rows: [grouped(1, 10, [0x41, 0x41, 0x41, 0x42], 0, 3), grouped(2, 20, [0x41, 0x42], 2)],
    },
    {
      name: "matching starts afresh in each row",
      mode: { kind: "terminator", bytes: [0x0d, 0x0d] } as GroupingMode,
      records: [rx(1, [0x0d, 0x0d, 0x0d, 0x0d, 0x0d])],
      rows: [grouped(1, 10, [0x0d, 0x0d], 0, 2), grouped(1, 10, [0x0d, 0x0d], 2, 2), grouped(1, 10, [0x0d], 4)],
    },
    {
      name: "a gap or a hole resets a partial terminator match",
      mode: CRLF,
      records: [rx(1, [0x41, 0x0d]), rx(3, [0x0a, 0x42])],
      rows: [grouped(1, 10, [0x41, 0x0d], 0), grouped(3, 30, [0x0a, 0x42], 0)],
    },
    {
      name: "several terminators in one read",
      mode: CR,
      records: [rx(1, [0x41, 0x0d, 0x42, 0x0d, 0x43])],
      rows: [grouped(1, 10, [0x41, 0x0d], 0, 1), grouped(1, 10, [0x42, 0x0d], 2, 1), grouped(1, 10, [0x43], 4)],
    },
    {
      name: "a read that ends exactly on the terminator opens no empty row",
      mode: CR,
      records: [rx(1, [0x41, 0x0d]), rx(2, [0x42])],
      rows: [grouped(1, 10, [0x41, 0x0d], 0, 1), grouped(2, 20, [0x42], 0)],
    },
    {
      name: "a partial terminator match does not end the row",
      mode: CRLF,
      records: [rx(1, [0x0d, 0x0d, 0x0a])],
      rows: [grouped(1, 10, [0x0d, 0x0d, 0x0a], 0, 2)],
    },
    {
      name: "a TX record closes the open row and the next read starts a new one",
      mode: CR,
      records: [rx(1, [0x41]), tx(2, [0x54]), rx(3, [0x42, 0x0d])],
      rows: [
        grouped(1, 10, [0x41], 0),
        { sequence: 2, elapsedMs: 20, direction: "TX", bytes: [0x54], offset: undefined, terminatorLength: undefined },
        grouped(3, 30, [0x42, 0x0d], 0, 1),
      ],
    },
    {
      name: "a hole in the sequence ends the row in terminator mode",
      mode: CR,
      records: [rx(1, [0x41]), rx(3, [0x42])],
      rows: [grouped(1, 10, [0x41], 0), grouped(3, 30, [0x42], 0)],
    },
    {
      name: "a hole in the sequence ends the row in gap mode",
      mode: GAP20,
      records: [rx(1, [0x41], 0), rx(3, [0x42], 1)],
      rows: [grouped(1, 0, [0x41], 0), grouped(3, 1, [0x42], 0)],
    },
    {
      name: "reads 19.9 ms apart join, reads exactly 20 ms apart split",
      mode: GAP20,
      records: [rx(1, [1], 100), rx(2, [2], 119.9), rx(3, [3], 139.9), rx(4, [4], 150)],
      rows: [grouped(1, 100, [1, 2], 0), grouped(3, 139.9, [3, 4], 0)],
    },
    {
      name: "the gap is measured between reads, not from the row's first read",
      mode: GAP20,
      records: [rx(1, [1], 0), rx(2, [2], 15), rx(3, [3], 30), rx(4, [4], 45)],
      rows: [grouped(1, 0, [1, 2, 3, 4], 0)],
    },
    {
      name: "gap mode never splits inside a read",
      mode: GAP20,
      records: [rx(1, [0x41, 0x0d, 0x42], 0)],
      rows: [grouped(1, 0, [0x41, 0x0d, 0x42], 0)],
    },
    {
      name: "an empty read adds no row but still counts as the previous read",
      mode: GAP20,
      records: [rx(1, [1], 0), rx(2, [], 15), rx(3, [3], 30)],
      rows: [grouped(1, 0, [1, 3], 0)],
    },
    {
      name: "an empty read keeps a row open across it when it is in sequence and in time",
      mode: CR,
      records: [rx(1, [1]), rx(2, []), rx(3, [3])],
      rows: [grouped(1, 10, [1, 3], 0)],
    },
  ])("$name", ({ mode, records, rows }) => {
    expect(groupTrafficRows(records, mode).map(shape)).toEqual(rows);
  });

  it.each([
    { name: "status 5", record: rx(2, [0x42], 20, { status: 5 }) },
    { name: "a short transfer", record: rx(2, [0x42, 0x43], 20, { transferred: 1 }) },
    { name: "a long transfer", record: rx(2, [0x42], 20, { transferred: 2 }) },
  ])("an RX record with $name stays a row of its own and ends the row before it", ({ record }) => {
    for (const mode of [CR, GAP20]) {
      const rows = groupTrafficRows([rx(1, [0x41]), record, rx(3, [0x44])], mode);
      expect(rows).toHaveLength(3);
      expect(rows[1]).toBe(record);
      expect(shape(rows[0]).bytes).toEqual([0x41]);
      expect(shape(rows[2]).bytes).toEqual([0x44]);
    }
  });

  it("treats absent status and transferred as groupable", () => {
    const records: TrafficRecord[] = [
      { sequence: 1, elapsedMs: 0, direction: "RX", bytes: [1] },
      { sequence: 2, elapsedMs: 1, direction: "RX", bytes: [2], status: 0, transferred: null },
    ];
    expect(groupTrafficRows(records, GAP20).map(shape)).toEqual([grouped(1, 0, [1, 2], 0)]);
  });

  it("yields no row for an empty read in grouped modes and one row in raw mode", () => {
    const records = [rx(1, [])];
    expect(groupTrafficRows(records, CR)).toEqual([]);
    expect(groupTrafficRows(records, GAP20)).toEqual([]);
    expect(groupTrafficRows(records, { kind: "raw" })).toHaveLength(1);
  });

  it("copies bytes and never changes the records", () => {
    const records = [rx(1, [0x41, 0x0d]), rx(2, [0x42])];
    const before = structuredClone(records);
    const rows = groupTrafficRows(records, CR);
    expect(records).toEqual(before);
    expect(rows[0].bytes).not.toBe(records[0].bytes);
  });

  it("lets a row that is still growing grow on regrouping without changing the old row", () => {
    const first = groupTrafficRows([rx(1, [0x41])], CR);
    const second = groupTrafficRows([rx(1, [0x41]), rx(2, [0x42, 0x0d])], CR);
    expect(shape(first[0]).bytes).toEqual([0x41]);
    expect(shape(second[0])).toEqual(grouped(1, 10, [0x41, 0x42, 0x0d], 0, 1));
  });
});

describe("formatPayloadBytes", () => {
  it.each([
    { bytes: [0x41, 0x00, 0x09, 0x1b], view: "text", text: "A\u00B7\t\u00B7" },
    { bytes: [0x41, 0x00, 0x09, 0x1b], view: "hex", text: "41 00 09 1B" },
    { bytes: [0x0d, 0x0a], view: "hex", text: "0D 0A" },
    { bytes: [0x0d, 0x0a, 0x09], view: "text", text: "\r\n\t" },
    { bytes: [0x0b, 0x0c, 0x0e, 0x1f, 0x7f, 0x20], view: "text", text: "\u00B7\u00B7\u00B7\u00B7\u00B7 " },
    { bytes: [0xc3, 0xa9, 0xe2, 0x82, 0xac], view: "text", text: "é€" },
    { bytes: [0x41, 0xff, 0x42], view: "text", text: "A\uFFFDB" },
    { bytes: [0xe2, 0x82], view: "text", text: "\uFFFD" },
    { bytes: [0xef, 0xbb, 0xbf, 0x41], view: "text", text: "A" },
    { bytes: [0xc2, 0x85], view: "text", text: "\u0085" },
    { bytes: [], view: "hex", text: "" },
    { bytes: [], view: "text", text: "" },
    { bytes: [0xab, 0x05], view: "hex", text: "AB 05" },
  ] as const)("$bytes in $view view", ({ bytes, view, text }) => {
    expect(formatPayloadBytes(bytes, view)).toBe(text);
  });
});

describe("formatTerminator", () => {
  it.each([
    { bytes: [0x0d, 0x0a], view: "text", text: "\\r\\n" },
    { bytes: [0x1b], view: "text", text: "\\x1B" },
    { bytes: [0x20, 0x7e, 0x7f, 0x00, 0xff], view: "text", text: " ~\\x7F\\x00\\xFF" },
    { bytes: [0x0d, 0x0a], view: "hex", text: "0D 0A" },
  ] as const)("$bytes in $view view", ({ bytes, view, text }) => {
    expect(formatTerminator(bytes, view)).toBe(text);
  });
});

function row(bytes: number[], terminatorLength?: number): TrafficRow {
  return { sequence: 1, elapsedMs: 0, direction: "RX", bytes, offset: 0, terminatorLength };
}

const utf8Of = (text: string) => Array.from(new TextEncoder().encode(text));

describe("formatRowText", () => {
  const crlfRow = row([0x41, 0x42, 0x0d, 0x0a], 2);
  it.each([
    { name: "text view shows the terminator escaped", r: crlfRow, view: "text", range: [], text: "AB\\r\\n" },
    { name: "hex view separates payload and terminator", r: crlfRow, view: "hex", range: [], text: "41 42 0D 0A" },
    { name: "a range inside the payload", r: crlfRow, view: "text", range: [1, 2], text: "B" },
    { name: "a range that cuts the terminator", r: crlfRow, view: "hex", range: [1, 3], text: "42 0D" },
    { name: "a range inside the terminator", r: crlfRow, view: "text", range: [3, 4], text: "\\n" },
    { name: "a range of terminator only in hex view", r: crlfRow, view: "hex", range: [2, 4], text: "0D 0A" },
    { name: "a row without terminator", r: row([0x41, 0x0d]), view: "text", range: [], text: "A\r" },
    { name: "a row that is only a terminator", r: row([0x0d], 1), view: "hex", range: [], text: "0D" },
    { name: "an empty row", r: row([]), view: "hex", range: [], text: "" },
  ] as const)("$name", ({ r, view, range, text }) => {
    expect(formatRowText(r, view, ...range)).toBe(text);
  });
});

describe("formatRowPreview", () => {
  const payload = Array.from({ length: 200 }, (_, i) => 0x30 + (i % 10));
  const head128Hex = payload.slice(0, 128).map((b) => b.toString(16).toUpperCase()).join(" ");
  const head128Text = String.fromCharCode(...payload.slice(0, 128));
  it.each([
    { name: "a long row with a terminator in hex view", r: row([...payload, 0x0d, 0x0a], 2), view: "hex", text: `${head128Hex}\u2026 0D 0A` },
    { name: "a long row with a terminator in text view", r: row([...payload, 0x0d, 0x0a], 2), view: "text", text: `${head128Text}\u2026\\r\\n` },
    { name: "a long row without terminator", r: row(payload), view: "text", text: `${head128Text}\u2026` },
    { name: "128 payload bytes and a terminator are shown whole", r: row([...payload.slice(0, 128), 0x0d], 1), view: "text", text: `${head128Text}\\r` },
    { name: "a short row is its full text", r: row([0x41, 0x0d], 1), view: "hex", text: "41 0D" },
    { name: "CR LF line ends inside a raw read show as one space", r: row(utf8Of("line one\r\nline two\r\npartial")), view: "text", text: "line one line two partial" },
    { name: "tabs, runs of spaces and a lone LF or CR show as one space", r: row(utf8Of("a\t\tb   c\nd\re")), view: "text", text: "a b c d e" },
    { name: "Unicode line and paragraph separators count as white space", r: row(utf8Of("a\u2028b\u2029 c")), view: "text", text: "a b c" },
    { name: "leading and trailing runs keep one space", r: row(utf8Of("\r\n  OK \r\n")), view: "text", text: " OK " },
    { name: "a payload's line break before the terminator", r: row(utf8Of("OK\r\n\r\n"), 2), view: "text", text: "OK \\r\\n" },
    { name: "white space past the cut", r: row([...payload.slice(0, 127), 0x0d, 0x0a, 0x0a]), view: "text", text: `${head128Text.slice(0, 127)} \u2026` },
  ] as const)("$name", ({ r, view, text }) => {
    expect(formatRowPreview(r, view)).toBe(text);
  });

  it("leaves the inspector's text as it is", () => {
    const r = row(utf8Of("line one\r\nline two\t end"));
    expect(formatRowText(r, "text")).toBe("line one\r\nline two\t end");
  });
});

describe("formatElapsed", () => {
  it.each([
    [0, "0.0 ms"],
    [12.34, "12.3 ms"],
    [999.94, "999.9 ms"],
    [999.95, "1.000 s"],
    [1234.5, "1.235 s"],
    [59_999.4, "59.999 s"],
    [59_999.5, "01:00.000"],
    [61_234.6, "01:01.235"],
    [3_599_999.4, "59:59.999"],
    [3_600_000, "1:00:00.000"],
    [36_000_123, "10:00:00.123"],
  ])("%s ms reads %s", (ms, text) => {
    expect(formatElapsed(ms)).toBe(text);
  });
});

describe("payloadPageEnds", () => {
  const ascii = (length: number) => Array.from({ length }, () => 0x41);
  const withAt = (bytes: number[], index: number, insert: number[]) => {
    const copy = [...bytes];
    copy.splice(index, insert.length, ...insert);
    return copy;
  };
  it.each([
    { name: "an empty row has one page ending at 0", r: row([]), ends: [0] },
    { name: "512 bytes are one page", r: row(ascii(512)), ends: [512] },
    { name: "513 bytes are two pages", r: row(ascii(513)), ends: [512, 513] },
    { name: "513 bytes whose byte 512 continues a character are one page", r: row(withAt(ascii(513), 511, [0xc3, 0xa9])), ends: [513] },
    { name: "a 4-byte character at 511 moves the first end to 515", r: row(withAt(ascii(1000), 511, [0xf0, 0x9f, 0x98, 0x80])), ends: [515, 1000] },
    { name: "the end moves at most 3 bytes over continuation bytes", r: row(withAt(ascii(1000), 510, [0xf8, 0x80, 0x80, 0x80, 0x80, 0x80])), ends: [515, 1000] },
    { name: "514 bytes whose last 2 are the terminator are one page", r: row(ascii(514), 2), ends: [514] },
    { name: "a terminator crossing the page end joins the first page", r: row(ascii(520), 10), ends: [520] },
    { name: "a terminator that starts at a page end joins that page", r: row(ascii(1026), 2), ends: [512, 1026] },
    { name: "a page end on a continuation byte of the terminator takes the whole terminator", r: row([...ascii(511), 0xc3, 0x80, 0x80], 2), ends: [514] },
    { name: "1,300 ASCII bytes are three pages", r: row(ascii(1300)), ends: [512, 1024, 1300] },
  ])("$name", ({ r, ends }) => {
    expect(payloadPageEnds(r)).toEqual(ends);
  });

  it("divides a 64 KiB payload into 128 pages that cover it exactly", () => {
    const ends = payloadPageEnds(row(ascii(65_536)));
    expect(ends).toHaveLength(128);
    expect(ends[0]).toBe(512);
    expect(ends.at(-1)).toBe(65_536);
    expect(ends.every((end, i) => end - (ends[i - 1] ?? 0) === 512)).toBe(true);
  });
});
