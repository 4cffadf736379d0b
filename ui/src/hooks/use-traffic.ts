import { useCallback, useState } from "react";

import { addCounts, appendHistory, EMPTY_HISTORY, ZERO_COUNTS } from "@/lib/history";
import type { PausedView, PollResult, RecordingStatus, TrafficCounts, TrafficHistory } from "@/lib/types";

export interface Traffic {
  /** The retained records of the current or last session. */
  history: TrafficHistory;
  counts: TrafficCounts;
  /** The recording status of the last answer, or null. */
  recording: RecordingStatus | null;
  /** The snapshot shown while the display is paused, or null. */
  pausedView: PausedView | null;
  setPausedView(view: PausedView | null): void;
  /** Applies one poll's or disconnect's answer: recording status, new records, counts. */
  apply(result: PollResult): void;
  /** Empties everything for a session that has just started. */
  reset(): void;
}

/**
 * What the page keeps of a session's traffic. A new history is made only when an answer brought
 * records, and new counts only when something counted changed, so idle polls re-render nothing
 * that depends on them.
 */
export function useTraffic(): Traffic {
  const [history, setHistory] = useState<TrafficHistory>(EMPTY_HISTORY);
  const [counts, setCounts] = useState<TrafficCounts>(ZERO_COUNTS);
  const [recording, setRecording] = useState<RecordingStatus | null>(null);
  const [pausedView, setPausedView] = useState<PausedView | null>(null);

  const apply = useCallback((result: PollResult) => {
    setRecording(result.recording ?? null);
    if (result.records.length > 0) setHistory((old) => appendHistory(old, result.records));
    setCounts((old) =>
      result.records.length === 0 && old.dropped === result.dropped ? old : addCounts(old, result.records, result.dropped),
    );
  }, []);

  const reset = useCallback(() => {
    setRecording(null);
    setHistory(EMPTY_HISTORY);
    setCounts(ZERO_COUNTS);
  }, []);

  return { history, counts, recording, pausedView, setPausedView, apply, reset };
}
