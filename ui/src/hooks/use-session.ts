import { useCallback, useEffect, useRef, useState } from "react";

import { errorMessage } from "@/backend/bridge";
import { useMirroredState } from "@/hooks/use-mirrored-state";
import type { LiveSession, PollResult, SessionBackend, SessionMode } from "@/lib/types";

export const POLL_INTERVAL_MS = 100;

export interface SessionOptions {
  /** Carries polls, sends and disconnects; without one no session can be polled or stopped. */
  backend: SessionBackend | null;
  /** Each poll's answer while its session is live, and the disconnect's final answer (active false). */
  onResult(result: PollResult, session: LiveSession): void;
  /** The text of a failed start, poll or disconnect, for the mode it concerns. */
  onError(mode: SessionMode, text: string): void;
  /** The live session ended: an inactive answer, a failed poll or a disconnect. */
  onEnd(session: LiveSession): void;
}

export interface Session {
  /** The session the poll loop serves, or null. */
  live: LiveSession | null;
  /** The last session started; it stays after that session ended. */
  last: LiveSession | null;
  /** A start or a stop is under way. */
  busy: boolean;
  /** The live session as last set, for steps that awaited since their render. */
  current(): LiveSession | null;
  /**
   * Runs `open` while idle and not busy, marked busy. `open` starts the session on its back end and
   * resolves with it, or with null when the start was cancelled; a rejection goes to onError.
   */
  start(mode: SessionMode, open: () => Promise<LiveSession | null>): Promise<void>;
  /** Stops the live session: no new polls, the pending one settles, then a disconnect if still needed. */
  stop(): Promise<void>;
  /** Sends on the back end; the session contract's send. */
  send(sessionId: number, bytes: number[]): Promise<void>;
}

/**
 * At most one traffic session at a time on `backend`: its start and stop, and the poll loop that
 * asks for its records every 100 ms while it is live. At most one poll is outstanding (ticks that
 * fall while one is pending are skipped, not queued), and an answer is applied only while the
 * session it was asked for is still live. The options may change on every render; the callbacks
 * in force when an answer arrives are called.
 */
export function useSession(options: SessionOptions): Session {
  const [live, setLive, currentLive] = useMirroredState<LiveSession | null>(null);
  const [busy, setBusy, currentBusy] = useMirroredState(false);
  const [last, setLast] = useState<LiveSession | null>(null);
  const latestOptions = useRef(options);
  latestOptions.current = options;
  const pollInFlight = useRef<Promise<void> | null>(null);
  const stopRequested = useRef(false);
  const backend = options.backend;

  const applyResult = useCallback(
    (result: PollResult, session: LiveSession) => {
      const { onResult, onEnd } = latestOptions.current;
      onResult(result, session);
      if (!result.active) {
        onEnd(session);
        setLive(null);
      }
    },
    [setLive],
  );

  useEffect(() => {
    if (!live || !backend) return;
    const session = live;
    let current = true;
    const timer = window.setInterval(() => {
      // The session may have ended before this effect's clean-up ran (a disconnect just answered).
      if (pollInFlight.current || stopRequested.current || currentLive() !== session) return;
      const poll: Promise<void> = backend
        .poll(session.id)
        .then(
          (result) => {
            if (current) applyResult(result, session);
          },
          (error: unknown) => {
            // The back end fails a poll only once its session is gone: nothing to disconnect.
            if (!current) return;
            const { onError, onEnd } = latestOptions.current;
            onError(session.mode, errorMessage(error));
            onEnd(session);
            setLive(null);
          },
        )
        .finally(() => {
          if (pollInFlight.current === poll) pollInFlight.current = null;
        });
      pollInFlight.current = poll;
    }, POLL_INTERVAL_MS);
    return () => {
      current = false;
      window.clearInterval(timer);
    };
  }, [live, backend, applyResult, currentLive, setLive]);

  const start = useCallback(
    async (mode: SessionMode, open: () => Promise<LiveSession | null>) => {
      if (currentLive() || currentBusy()) return;
      setBusy(true);
      try {
        const session = await open();
        if (session === null) return;
        setLast(session);
        setLive(session);
      } catch (error) {
        latestOptions.current.onError(mode, errorMessage(error));
      } finally {
        setBusy(false);
      }
    },
    [currentBusy, currentLive, setBusy, setLive],
  );

  const stop = useCallback(async () => {
    const session = currentLive();
    const sessionBackend = latestOptions.current.backend;
    if (!session || currentBusy() || !sessionBackend) return;
    stopRequested.current = true;
    setBusy(true);
    try {
      // Let the poll in flight settle first: its result is applied, and it may end the session.
      if (pollInFlight.current) await pollInFlight.current;
      if (currentLive() !== session) return;
      try {
        const result = await sessionBackend.disconnect(session.id);
        // The disconnect retired the session, whatever its answer says.
        applyResult({ ...result, active: false }, session);
      } catch (error) {
        latestOptions.current.onError(session.mode, errorMessage(error));
      }
    } finally {
      stopRequested.current = false;
      setBusy(false);
    }
  }, [applyResult, currentBusy, currentLive, setBusy]);

  const send = useCallback((sessionId: number, bytes: number[]) => {
    const sessionBackend = latestOptions.current.backend;
    // A session exists only on a back end, so this refusal is never reached from a live session.
    return sessionBackend ? sessionBackend.send(sessionId, bytes) : Promise.reject(new Error("The serial session is closed."));
  }, []);

  return { live, last, busy, current: currentLive, start, stop, send };
}
