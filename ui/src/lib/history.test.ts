import { describe, expect, it } from "vitest";
import { addCounts, appendHistory, EMPTY_HISTORY, HISTORY_BYTE_LIMIT } from "./history";
import type { Direction, Record, TrafficHistory } from "./types";

let nextSequence = 1;
function record(length: number, direction: Direction = "RX"): Record {
  const sequence = nextSequence++;
  return { sequence, elapsedMs: sequence, direction, bytes: new Array<number>(length).fill(0x41), status: null, transferred: length };
}
function records(count: number, length: number): Record[] {
  return Array.from({ length: count }, () => record(length));
}
function historyOf(list: Record[], discarded = 0): TrafficHistory {
  return { records: list, discarded, bytes: list.reduce((sum, r) => sum + r.bytes.length, 0) };
}

describe("appendHistory", () => {
  it.each([
    { name: "within both limits", before: 10, beforeLength: 3, added: 5, addedLength: 3, kept: 15, discarded: 0 },
    { name: "6,001 one-byte records keep the newest 6,000", before: 0, beforeLength: 1, added: 6001, addedLength: 1, kept: 6000, discarded: 1 },
    { name: "exactly 6,000 records stay", before: 5999, beforeLength: 1, added: 1, addedLength: 1, kept: 6000, discarded: 0 },
    { name: "33 records of 64 KiB keep the newest 32 (total equal to the limit)", before: 0, beforeLength: 0, added: 33, addedLength: 65536, kept: 32, discarded: 1 },
    { name: "one byte over the limit drops one old record", before: 1, beforeLength: 1, added: 32, addedLength: 65536, kept: 32, discarded: 1 },
    { name: "a single record above 2 MiB leaves an empty history", before: 2, beforeLength: 4, added: 0, addedLength: 0, kept: 0, discarded: 3, extra: HISTORY_BYTE_LIMIT + 1 },
  ])("$name", ({ before, beforeLength, added, addedLength, kept, discarded, extra }) => {
    const old = historyOf(records(before, beforeLength), 7);
    const fresh = records(added, addedLength);
    if (extra) fresh.push(record(extra));
    const all = [...old.records, ...fresh];
    const result = appendHistory(old, fresh);
    expect(result.records).toEqual(all.slice(all.length - kept));
    expect(result.discarded).toBe(7 + discarded);
    expect(result.bytes).toBe(result.records.reduce((sum, r) => sum + r.bytes.length, 0));
    expect(result.bytes).toBeLessThanOrEqual(HISTORY_BYTE_LIMIT);
  });

  it("leaves the given history unchanged", () => {
    const old = historyOf(records(6000, 1));
    const copy = structuredClone(old);
    appendHistory(old, records(3, 1));
    expect(old).toEqual(copy);
  });

  it("appends to the shared empty history without changing it", () => {
    const result = appendHistory(EMPTY_HISTORY, [record(2)]);
    expect(result).not.toBe(EMPTY_HISTORY);
    expect(EMPTY_HISTORY.records).toHaveLength(0);
    expect(result).toEqual({ records: [expect.objectContaining({ bytes: [0x41, 0x41] })], discarded: 0, bytes: 2 });
  });
});

describe("addCounts", () => {
  it("adds payload lengths per direction and replaces dropped", () => {
    const counts = addCounts({ TX: 10, RX: 20, dropped: 5 }, [record(3, "TX"), record(4, "RX"), record(1, "RX")], 2);
    expect(counts).toEqual({ TX: 13, RX: 25, dropped: 2 });
  });
});
