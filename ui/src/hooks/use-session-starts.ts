import { useState } from "react";

import type { DesktopBackend } from "@/backend/desktop-backend";
import type { ControlSettings } from "@/hooks/use-control-settings";
import type { ModeErrors } from "@/hooks/use-mode-errors";
import type { PortList } from "@/hooks/use-port-list";
import type { Session } from "@/hooks/use-session";
import type { Traffic } from "@/hooks/use-traffic";
import { connectButton, monitorButton, type SessionButton } from "@/lib/session-controls";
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
  /** Web Serial can be used here; without it a browser Control start is refused. */
  webSerialAvailable: boolean;
  session: Session;
  traffic: Traffic;
  errors: ModeErrors;
  settings: ControlSettings;
  /** The chosen port of each tab is the one its start opens. */
  controlList: PortList;
  monitorList: PortList;
  /** A Control start is under way, its tab's error just cleared. */
  onControlStart(): void;
  /** A Monitor start is under way, its tab's error just cleared. */
  onMonitorStart(): void;
  /** A session has started and its traffic was emptied for it. */
  onBegin(): void;
}

/** A tab's session button and what pressing it does. */
export interface SessionControl {
  button: SessionButton;
  /** Starts or stops as the button says; nothing while a start or stop is under way. */
  press(): void;
}

export interface SessionStarts {
  /** The Control tab's Connect button: a start is refused until the settings and the port allow it. */
  control: SessionControl;
  /** The Monitor tab's Start button: a start is refused outside the desktop program or without a port. */
  monitor: SessionControl;
  /** What the next session records, or null for no recording. */
  recording: RecordingOptions | null;
  setRecording(options: RecordingOptions | null): void;
  /** What is known of the last desktop session started, or null. */
  metadata: SessionMetadata | null;
  /** The last desktop session's traffic as a session file, or null when none started. */
  sessionFile(): SessionFile | null;
}

/**
 * The tabs' session buttons: how the page starts Control and Monitor sessions (a stop is the
 * session's own), and what it keeps of the last one to save it.
 */
export function useSessionStarts(options: SessionStartsOptions): SessionStarts {
  const { desktop, backend, browserBackend, session, traffic, errors, settings, controlList, monitorList } = options;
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

  const startControl = () => {
    const device = controlList.selected;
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

  const startMonitor = () => {
    const device = monitorList.selected;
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

  const sessionControl = (button: SessionButton, start: () => Promise<void> | undefined): SessionControl => ({
    button,
    press: () => {
      if (button.action === "start") void start();
      else if (button.action === "stop") void session.stop();
    },
  });
  const state = { desktop, busy: session.busy, live: session.live };
  const control = sessionControl(
    connectButton({
      ...state,
      baudValid: settings.baudValid,
      deviceSelected: controlList.selected !== null,
      webSerialAvailable: options.webSerialAvailable,
    }),
    startControl,
  );
  const monitor = sessionControl(
    monitorButton({ ...state, loading: monitorList.loading, deviceSelected: monitorList.selected !== null }),
    startMonitor,
  );

  return { control, monitor, recording, setRecording, metadata, sessionFile };
}
