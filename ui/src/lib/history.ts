import type { Record, TrafficCounts, TrafficHistory } from "./types";

/** Retention limits of the live history; equal to a session file's, so a Control history always saves. */
export const HISTORY_RECORD_LIMIT = 6000;
export const HISTORY_BYTE_LIMIT = 2_097_152;

export const EMPTY_HISTORY: TrafficHistory = { records: [], discarded: 0, bytes: 0 };
export const ZERO_COUNTS: TrafficCounts = { TX: 0, RX: 0, dropped: 0 };

/**
 * Appends records and drops the oldest while more than 6,000 remain or the payload total exceeds
 * 2 MiB. Returns a new history; the given one is not changed.
 */
export function appendHistory(history: TrafficHistory, records: readonly Record[]): TrafficHistory {
  const all = history.records.concat(records);
  let bytes = history.bytes;
  for (const record of records) bytes += record.bytes.length;
  let first = 0;
  while (first < all.length && (all.length - first > HISTORY_RECORD_LIMIT || bytes > HISTORY_BYTE_LIMIT)) {
    bytes -= all[first].bytes.length;
    first += 1;
  }
  return {
    records: first === 0 ? all : all.slice(first),
    discarded: history.discarded + first,
    bytes,
  };
}

/** Adds the payload lengths of new records per direction; `dropped` replaces the old value. */
export function addCounts(counts: TrafficCounts, records: readonly Record[], dropped: number): TrafficCounts {
  let tx = counts.TX;
  let rx = counts.RX;
  for (const record of records) {
    if (record.direction === "TX") tx += record.bytes.length;
    else if (record.direction === "RX") rx += record.bytes.length;
  }
  return { TX: tx, RX: rx, dropped };
}
