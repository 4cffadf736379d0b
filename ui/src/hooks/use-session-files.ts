import { useState } from "react";

import { errorMessage } from "@/backend/bridge";
import { desktopBackend } from "@/backend/desktop-backend";
import { useMirroredState } from "@/hooks/use-mirrored-state";
import type { SessionFile } from "@/lib/types";

export interface SessionFilesOptions {
  /** The session a save writes, or null when there is none to save. */
  current(): SessionFile | null;
  /** True while a session is live; no save or open runs then. */
  isLive(): boolean;
  /** A document has just been opened (the view it is shown in may want to change with it). */
  onOpened(document: SessionFile): void;
  /** The opened document has just been closed. */
  onClosed(): void;
}

export interface SessionFiles {
  /** The opened session file shown offline, or null. */
  document: SessionFile | null;
  /** A save or open is under way. */
  busy: boolean;
  error: string;
  /** "Session saved." after a save, until the next save or open starts. */
  message: string;
  /** Saves the current session through the desktop program's dialog; cancelled shows nothing. */
  save(): Promise<void> | undefined;
  /** Opens a session file through the desktop program's dialog; cancelled keeps the current view. */
  open(): Promise<void>;
  close(): void;
}

/** Saving and opening session files, one at a time, and the offline document. */
export function useSessionFiles({ current, isLive, onOpened, onClosed }: SessionFilesOptions): SessionFiles {
  const [document, setDocument] = useState<SessionFile | null>(null);
  const [busy, setBusy, currentBusy] = useMirroredState(false);
  const [error, setError] = useState("");
  const [message, setMessage] = useState("");

  // Runs one file step when nothing forbids it, with the error and message cleared first.
  const run = async (step: () => Promise<void>) => {
    if (isLive() || currentBusy()) return;
    setBusy(true);
    setError("");
    setMessage("");
    try {
      await step();
    } catch (failure) {
      setError(errorMessage(failure));
    } finally {
      setBusy(false);
    }
  };

  const save = () => {
    const sessionDocument = current();
    if (!sessionDocument) return;
    return run(async () => {
      if (await desktopBackend.saveSession(sessionDocument)) setMessage("Session saved.");
    });
  };

  const open = () =>
    run(async () => {
      const opened = await desktopBackend.openSession();
      if (!opened) return;
      setDocument(opened);
      onOpened(opened);
    });

  const close = () => {
    setDocument(null);
    onClosed();
  };

  return { document, busy, error, message, save, open, close };
}
