import { useState } from "react";

import type { DesktopBackend } from "@/backend/desktop-backend";
import type { ControlSettings } from "@/hooks/use-control-settings";
import type { ModeErrors } from "@/hooks/use-mode-errors";
import type { Session } from "@/hooks/use-session";
import type { Traffic } from "@/hooks/use-traffic";
import type {
  BrowserSessionBackend,
  Device,
  LiveSession,
  RecordingOptions,
  SessionFile,
  SessionMetadata,
} from "@/lib/types";

export interface SessionStartsOptions {
  /** Sessions start on `backend`; otherwise a Control session starts on `browserBackend`. */
  desktop: boolean;
  backend: Pick<DesktopBackend, "connect" | "startMonitor">;
  browserBackend?: BrowserSessionBackend;
  /** Only the browser back end's availability gates a browser Control start. */
  webSerialAvailable: boolean;
  session: Session;
  traffic: Traffic;
  errors: ModeErrors;
  settings: ControlSettings;
  /** A Control start is under way, its tab's error just cleared. */
  onControlStart(): void;
  /** A Monitor start is under way, its tab's error just cleared. */
  onMonitorStart(): void;
  /** A session has started and its traffic was emptied for it. */
  onBegin(): void;
}

export interface SessionStarts {
  /** What the next session records, or null for no recording. */
  recording: RecordingOptions | null;
  setRecording(options: RecordingOptions | null): void;
  /** What is known of the last desktop session started, or null. */
  metadata: SessionMetadata | null;
  /** Starts a Control session on `device` (desktop) or on the browser's port; refused when not ready. */
  startControl(device: Device | null): Promise<void> | undefined;
  /** Starts a capture of `device`; refused outside the desktop program or without a port. */
  startMonitor(device: Device | null): Promise<void> | undefined;
  /** The last desktop session's traffic as a session file, or null when none started. */
  sessionFile(): SessionFile | null;
}

/** How the page starts Control and Monitor sessions, and what it keeps to save the last one. */
export function useSessionStarts(options: SessionStartsOptions): SessionStarts {
  const { desktop, backend, browserBackend, session, traffic, errors, settings } = options;
  const [recording, setRecording] = useState<RecordingOptions | null>(null);
  const [metadata, setMetadata] = useState<SessionMetadata | null>(null);

  // A new session's data replaces the last one's only once its start succeeded.
  const begin = (started: LiveSession, device: Device | null): LiveSession => {
    traffic.reset();
    options.onBegin();
    setMetadata(
      device && {
        source: started.mode,
        port: started.port,
        identity: device.identity,
        startedAt: new Date().toISOString(),
      },
    );
    return started;
  };

  const startControl = (device: Device | null) => {
    if (!settings.baudValid || (desktop ? !device : !options.webSerialAvailable)) return;
    return session.start("control", async () => {
      errors.set("control", "");
      options.onControlStart();
      const sessionSettings = settings.forSession();
      if (desktop && device) {
        const id = await backend.connect(device, sessionSettings, recording);
        return begin({ id, port: device.name, mode: "control" }, device);
      }
      const id = await browserBackend!.connect(sessionSettings);
      return id === null ? null : begin({ id, port: "Browser serial port", mode: "control" }, null);
    });
  };

  const startMonitor = (device: Device | null) => {
    if (!desktop || !device) return;
    return session.start("monitor", async () => {
      errors.set("monitor", "");
      options.onMonitorStart();
      const id = await backend.startMonitor(device, recording);
      return begin({ id, port: device.name, mode: "monitor" }, device);
    });
  };

  const sessionFile = (): SessionFile | null =>
    metadata && {
      version: 1,
      source: metadata.source,
      port: metadata.port,
      identity: metadata.identity,
      startedAt: metadata.startedAt,
      dropped: traffic.counts.dropped,
      discarded: traffic.history.discarded,
      records: traffic.history.records,
    };

  return { recording, setRecording, metadata, startControl, startMonitor, sessionFile };
}
