// The frame of the front end: it holds every piece of page state, runs at most one traffic session
// (Control or Monitor) on the active back end, polls it every 100 ms into a bounded history, stops
// it, and saves or opens session files. Everything the page learns is the answer to a call it made.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { Cable, Radio } from "lucide-react";

import { errorMessage } from "@/backend/bridge";
import { desktopBackend } from "@/backend/desktop-backend";
import { desktopMode } from "@/backend/mode";
import { AppHeader } from "@/components/app-header";
import { ControlTab } from "@/components/control-tab";
import { ErrorAlert } from "@/components/error-alert";
import { MonitorTab } from "@/components/monitor-tab";
import { OfflineView } from "@/components/offline-view";
import { RecordingDialog } from "@/components/recording-dialog";
import { initialSendDraft, SendBox, type SendDraft } from "@/components/send-box";
import {
  initialTrafficViewState,
  TrafficPanel,
  type TrafficViewState,
  type TrafficViewUpdate,
} from "@/components/traffic/traffic-panel";
import { Tabs, TabsContent, TabsList, TabsTrigger } from "@/components/ui/tabs";
import { addCounts, appendHistory, EMPTY_HISTORY, ZERO_COUNTS } from "@/lib/history";
import {
  baudValue,
  connectButton,
  isBaudValid,
  monitorButton,
  monitorCandidates,
  toolbarEnabling,
  type SessionButton,
} from "@/lib/session-controls";
import type {
  BrowserSessionBackend,
  Device,
  LiveSession,
  PausedView,
  PollResult,
  RecordingOptions,
  RecordingStatus,
  SessionBackend,
  SessionFile,
  SessionMetadata,
  SessionMode,
  Settings,
  TrafficCounts,
  TrafficHistory,
} from "@/lib/types";
import { cn } from "@/lib/utils";

const POLL_INTERVAL_MS = 100;

const INITIAL_SETTINGS: Settings = { baud: 115200, dataBits: 8, parity: "none", stopBits: 1, flowControl: "none" };

export interface AppProps {
  /** The browser's Web Serial back end; without one, browser mode offers no connection. */
  browserBackend?: BrowserSessionBackend;
}

export default function App({ browserBackend }: AppProps) {
  const desktop = desktopMode;
  const activeBackend: SessionBackend | null = desktop ? desktopBackend : (browserBackend ?? null);
  const webSerialAvailable = !desktop && browserBackend?.available === true;

  const [tab, setTab] = useState<SessionMode>("control");
  const [controlPorts, setControlPorts] = useState<Device[]>([]);
  const [controlSelection, setControlSelection] = useState("");
  const [controlLoading, setControlLoading] = useState(desktop);
  const [monitorPorts, setMonitorPorts] = useState<Device[]>([]);
  const [monitorSelection, setMonitorSelection] = useState("");
  const [monitorLoading, setMonitorLoading] = useState(false);
  const [controlError, setControlError] = useState("");
  const [monitorError, setMonitorError] = useState("");
  const [downloadMessage, setDownloadMessage] = useState("");
  const [sessionMode, setSessionMode] = useState<SessionMode>("control");
  const [settings, setSettings] = useState<Settings>(INITIAL_SETTINGS);
  const [baudText, setBaudText] = useState(String(INITIAL_SETTINGS.baud));
  const [liveSession, setLiveSession] = useState<LiveSession | null>(null);
  const [sessionPort, setSessionPort] = useState("");
  const [busy, setBusy] = useState(false);
  const [history, setHistory] = useState<TrafficHistory>(EMPTY_HISTORY);
  const [recordingOptions, setRecordingOptions] = useState<RecordingOptions | null>(null);
  const [recordingStatus, setRecordingStatus] = useState<RecordingStatus | null>(null);
  const [metadata, setMetadata] = useState<SessionMetadata | null>(null);
  const [openedDocument, setOpenedDocument] = useState<SessionFile | null>(null);
  const [fileBusy, setFileBusy] = useState(false);
  const [fileError, setFileError] = useState("");
  const [fileMessage, setFileMessage] = useState("");
  const [counts, setCounts] = useState<TrafficCounts>(ZERO_COUNTS);
  const [pausedView, setPausedView] = useState<PausedView | null>(null);
  const [trafficView, setTrafficView] = useState<TrafficViewState>(initialTrafficViewState);
  const [draft, setDraft] = useState<SendDraft>(initialSendDraft);

  // Mirrors read by the asynchronous steps, which must see changes made since their render.
  const liveRef = useRef<LiveSession | null>(null);
  const busyRef = useRef(false);
  const fileBusyRef = useRef(false);
  const pollInFlight = useRef<Promise<void> | null>(null);
  const stopRequested = useRef(false);
  // A list answer applies only while it is the latest request of its list.
  const controlListRequest = useRef(0);
  const monitorListRequest = useRef(0);

  const setLive = useCallback((session: LiveSession | null) => {
    liveRef.current = session;
    setLiveSession(session);
  }, []);
  const setBusyFlag = useCallback((value: boolean) => {
    busyRef.current = value;
    setBusy(value);
  }, []);
  const setFileBusyFlag = useCallback((value: boolean) => {
    fileBusyRef.current = value;
    setFileBusy(value);
  }, []);
  const setModeError = useCallback((mode: SessionMode, text: string) => {
    if (mode === "monitor") setMonitorError(text);
    else setControlError(text);
  }, []);
  const updateTrafficView = useCallback((update: TrafficViewUpdate) => {
    setTrafficView((view) => ({ ...view, ...update }));
  }, []);

  const endLiveSession = useCallback(() => {
    setPausedView(null);
    setLive(null);
  }, [setLive]);

  const handlePollResult = useCallback(
    (result: PollResult, mode: SessionMode) => {
      setRecordingStatus(result.recording ?? null);
      if (result.records.length > 0) setHistory((old) => appendHistory(old, result.records));
      setCounts((old) =>
        result.records.length === 0 && old.dropped === result.dropped
          ? old
          : addCounts(old, result.records, result.dropped),
      );
      if (result.error) setModeError(mode, result.error);
      if (!result.active) endLiveSession();
    },
    [endLiveSession, setModeError],
  );

  // The Control list, once at start-up.
  useEffect(() => {
    if (!desktop) return;
    const request = ++controlListRequest.current;
    let mounted = true;
    const current = () => mounted && controlListRequest.current === request;
    desktopBackend.devices().then(
      (ports) => {
        if (current()) setControlPorts(ports);
      },
      (error: unknown) => {
        if (current()) setControlError(errorMessage(error));
      },
    ).finally(() => {
      if (current()) setControlLoading(false);
    });
    return () => {
      mounted = false;
    };
  }, [desktop]);

  // The poll loop: one poll at a time, ticks skipped (not queued) while one is pending or a stop
  // is under way, outcomes dropped once the session they were asked for is no longer live.
  useEffect(() => {
    if (!liveSession || !activeBackend) return;
    const session = liveSession;
    let current = true;
    const timer = window.setInterval(() => {
      // The session may have ended before this effect's clean-up ran (a disconnect just answered).
      if (pollInFlight.current || stopRequested.current || liveRef.current !== session) return;
      const poll: Promise<void> = activeBackend
        .poll(session.id)
        .then(
          (result) => {
            if (current) handlePollResult(result, session.mode);
          },
          (error: unknown) => {
            // The back end fails a poll only once its session is gone: nothing to disconnect.
            if (!current) return;
            setModeError(session.mode, errorMessage(error));
            endLiveSession();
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
  }, [liveSession, activeBackend, handlePollResult, setModeError, endLiveSession]);

  const selectedControlDevice = controlPorts.find((port) => port.identity === controlSelection) ?? null;
  const candidates = useMemo(() => monitorCandidates(monitorPorts), [monitorPorts]);
  const selectedMonitorDevice = candidates.find((port) => port.identity === monitorSelection) ?? null;
  const baud = baudValue(baudText);
  const baudValid = isBaudValid(baud);
  const controlsLocked = (!desktop && !webSerialAvailable) || liveSession !== null || busy;

  const refreshPorts = useCallback(async () => {
    const request = ++controlListRequest.current;
    setControlLoading(true);
    setControlError("");
    try {
      const ports = await desktopBackend.devices();
      if (controlListRequest.current !== request) return;
      setControlPorts(ports);
      setControlSelection((selection) => (ports.some((port) => port.identity === selection) ? selection : ""));
    } catch (error) {
      if (controlListRequest.current === request) setControlError(errorMessage(error));
    } finally {
      if (controlListRequest.current === request) setControlLoading(false);
    }
  }, []);

  const refreshMonitorPorts = useCallback(async () => {
    const request = ++monitorListRequest.current;
    setMonitorLoading(true);
    setMonitorError("");
    try {
      const ports = await desktopBackend.monitorPorts();
      if (monitorListRequest.current !== request) return;
      setMonitorPorts(ports);
      setMonitorSelection((selection) => (ports.some((port) => port.identity === selection) ? selection : ""));
    } catch (error) {
      if (monitorListRequest.current !== request) return;
      setMonitorPorts([]);
      setMonitorError(errorMessage(error));
    } finally {
      if (monitorListRequest.current === request) setMonitorLoading(false);
    }
  }, []);

  const openMonitorTab = () => {
    setTab("monitor");
    if (desktop && liveRef.current?.mode !== "monitor") void refreshMonitorPorts();
  };

  // A new session's data replaces the last one's only once its start succeeded.
  const beginSession = (session: LiveSession, sessionMetadata: SessionMetadata | null) => {
    setRecordingStatus(null);
    setHistory(EMPTY_HISTORY);
    setCounts(ZERO_COUNTS);
    updateTrafficView({ followLive: true });
    setSessionMode(session.mode);
    setSessionPort(session.port);
    setMetadata(sessionMetadata);
    setLive(session);
  };

  const startControlSession = async () => {
    if (!baudValid || liveRef.current || busyRef.current) return;
    const device = selectedControlDevice;
    if (desktop ? !device : !browserBackend?.available) return;
    setBusyFlag(true);
    setControlError("");
    setDraft((old) => ({ ...old, error: "" }));
    const sessionSettings: Settings = {
      baud,
      dataBits: settings.dataBits,
      parity: settings.parity,
      stopBits: settings.stopBits,
      flowControl: settings.flowControl,
    };
    try {
      const id =
        desktop && device
          ? await desktopBackend.connect(device, sessionSettings, recordingOptions)
          : await browserBackend!.connect(sessionSettings);
      if (id === null) return;
      if (desktop && device) {
        const port = device.name;
        beginSession(
          { id, port, mode: "control" },
          { source: "control", port, identity: device.identity, startedAt: new Date().toISOString() },
        );
      } else {
        beginSession({ id, port: "Browser serial port", mode: "control" }, null);
      }
    } catch (error) {
      setControlError(errorMessage(error));
    } finally {
      setBusyFlag(false);
    }
  };

  const startMonitorSession = async () => {
    const device = selectedMonitorDevice;
    if (!desktop || !device || liveRef.current || busyRef.current) return;
    setBusyFlag(true);
    setMonitorError("");
    setDownloadMessage("");
    try {
      const id = await desktopBackend.startMonitor(device, recordingOptions);
      const port = device.name;
      beginSession(
        { id, port, mode: "monitor" },
        { source: "monitor", port, identity: device.identity, startedAt: new Date().toISOString() },
      );
    } catch (error) {
      setMonitorError(errorMessage(error));
    } finally {
      setBusyFlag(false);
    }
  };

  const stopSession = async () => {
    const session = liveRef.current;
    if (!session || busyRef.current || !activeBackend) return;
    stopRequested.current = true;
    setBusyFlag(true);
    try {
      // Let the poll in flight settle first: its result is applied, and it may end the session.
      if (pollInFlight.current) await pollInFlight.current;
      if (liveRef.current !== session) return;
      try {
        const result = await activeBackend.disconnect(session.id);
        // The disconnect retired the session, whatever its answer says.
        handlePollResult({ ...result, active: false }, session.mode);
      } catch (error) {
        setModeError(session.mode, errorMessage(error));
      }
    } finally {
      stopRequested.current = false;
      setBusyFlag(false);
    }
  };

  const runSessionButton = (action: SessionButton["action"], start: () => Promise<void>) => {
    if (action === "start") void start();
    else if (action === "stop") void stopSession();
  };

  const saveCurrentSession = async () => {
    if (!metadata || liveRef.current || fileBusyRef.current) return;
    setFileBusyFlag(true);
    setFileError("");
    setFileMessage("");
    const sessionDocument: SessionFile = {
      version: 1,
      source: metadata.source,
      port: metadata.port,
      identity: metadata.identity,
      startedAt: metadata.startedAt,
      dropped: counts.dropped,
      discarded: history.discarded,
      records: history.records,
    };
    try {
      if (await desktopBackend.saveSession(sessionDocument)) setFileMessage("Session saved.");
    } catch (error) {
      setFileError(errorMessage(error));
    } finally {
      setFileBusyFlag(false);
    }
  };

  const openSavedSession = async () => {
    if (liveRef.current || fileBusyRef.current) return;
    setFileBusyFlag(true);
    setFileError("");
    setFileMessage("");
    try {
      const opened = await desktopBackend.openSession();
      if (opened) {
        setOpenedDocument(opened);
        updateTrafficView({ filter: "all", followLive: false });
      }
    } catch (error) {
      setFileError(errorMessage(error));
    } finally {
      setFileBusyFlag(false);
    }
  };

  const closeOfflineView = () => {
    setOpenedDocument(null);
    updateTrafficView({ followLive: true });
  };

  const downloadUsbPcap = async () => {
    setDownloadMessage("");
    try {
      await desktopBackend.openUsbPcapDownload();
    } catch (error) {
      setDownloadMessage(errorMessage(error));
    }
  };

  // A Control session exists only on a back end, so the send box never sends without one.
  const sendBytes = (sessionId: number, bytes: number[]) =>
    activeBackend ? activeBackend.send(sessionId, bytes) : Promise.reject(new Error("The serial session is closed."));

  const toolbar = toolbarEnabling({
    live: liveSession !== null,
    busy,
    fileBusy,
    hasMetadata: metadata !== null,
    documentOpen: openedDocument !== null,
  });

  const trafficPanel = (panelTab: SessionMode) => (
    <TrafficPanel
      tab={panelTab}
      document={openedDocument}
      history={history}
      pausedView={pausedView}
      counts={counts}
      recording={recordingStatus}
      sessionPort={sessionPort}
      sessionMode={sessionMode}
      liveSession={liveSession}
      busy={busy}
      desktop={desktop}
      view={trafficView}
      onViewChange={updateTrafficView}
      onPausedViewChange={setPausedView}
    />
  );

  const controlTab = (
    <ControlTab
      desktop={desktop}
      locked={controlsLocked}
      ports={controlPorts}
      selection={controlSelection}
      loading={controlLoading}
      onSelect={setControlSelection}
      onRefresh={() => void refreshPorts()}
      button={connectButton({
        desktop,
        busy,
        live: liveSession,
        baudValid,
        deviceSelected: selectedControlDevice !== null,
        webSerialAvailable,
      })}
      onButton={(action) => runSessionButton(action, startControlSession)}
      settings={settings}
      baudText={baudText}
      baudValid={baudValid}
      onBaudText={setBaudText}
      onSettings={(change) => setSettings((old) => ({ ...old, ...change }))}
      error={controlError}
      onOpenMonitor={openMonitorTab}
      webSerialAvailable={webSerialAvailable}
      monitorLive={liveSession?.mode === "monitor"}
      onShowMonitor={() => setTab("monitor")}
    >
      {trafficPanel("control")}
      <SendBox
        draft={draft}
        onDraftChange={setDraft}
        sessionId={liveSession?.mode === "control" ? liveSession.id : null}
        busy={busy}
        send={sendBytes}
      />
    </ControlTab>
  );

  return (
    <div className="flex min-h-screen flex-col bg-background text-foreground">
      <AppHeader
        desktop={desktop}
        tab={tab}
        liveSession={liveSession}
        openDisabled={toolbar.openDisabled}
        saveDisabled={toolbar.saveDisabled}
        onOpenSession={() => void openSavedSession()}
        onSaveSession={() => void saveCurrentSession()}
        recordingControl={
          <RecordingDialog
            options={recordingOptions}
            onChange={setRecordingOptions}
            disabled={toolbar.recordingDisabled}
          />
        }
      />
      <main
        className={cn(
          "flex w-full flex-col gap-4",
          desktop ? "px-3 py-3" : "mx-auto max-w-[72rem] px-4 py-4 sm:px-6",
        )}
      >
        {fileMessage && (
          <p role="status" className="text-sm text-muted-foreground">
            {fileMessage}
          </p>
        )}
        {fileError && <ErrorAlert>{fileError}</ErrorAlert>}
        {openedDocument ? (
          <OfflineView document={openedDocument} onClose={closeOfflineView}>
            {trafficPanel(tab)}
          </OfflineView>
        ) : desktop ? (
          <Tabs
            value={tab}
            onValueChange={(value) => {
              if (value === "monitor") openMonitorTab();
              else setTab("control");
            }}
          >
            <TabsList aria-label="Serial workspace">
              <TabsTrigger value="control">
                <Cable data-icon="inline-start" aria-hidden="true" />
                Control
              </TabsTrigger>
              <TabsTrigger value="monitor">
                <Radio data-icon="inline-start" aria-hidden="true" />
                Monitor
              </TabsTrigger>
            </TabsList>
            <TabsContent value="control">{controlTab}</TabsContent>
            <TabsContent value="monitor">
              <MonitorTab
                locked={controlsLocked}
                candidates={candidates}
                selection={monitorSelection}
                loading={monitorLoading}
                onSelect={setMonitorSelection}
                onRefresh={() => void refreshMonitorPorts()}
                button={monitorButton({
                  desktop,
                  busy,
                  live: liveSession,
                  loading: monitorLoading,
                  deviceSelected: selectedMonitorDevice !== null,
                })}
                onButton={(action) => runSessionButton(action, startMonitorSession)}
                controlLive={liveSession?.mode === "control"}
                onShowControl={() => setTab("control")}
                error={monitorError}
                downloadMessage={downloadMessage}
                onDownloadUsbPcap={() => void downloadUsbPcap()}
              >
                {trafficPanel("monitor")}
              </MonitorTab>
            </TabsContent>
          </Tabs>
        ) : (
          controlTab
        )}
      </main>
    </div>
  );
}
