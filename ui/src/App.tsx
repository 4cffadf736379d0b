// The frame of the front end: it composes the page state (port lists, the one traffic session on
// the active back end and what it received, session files, the view state of the panels) and draws
// the page from it. Everything the page learns is the answer to a call it made.
import { useState } from "react";
import { Cable, Radio } from "lucide-react";

import { desktopBackend } from "@/backend/desktop-backend";
import { desktopMode } from "@/backend/mode";
import { AppHeader } from "@/components/app-header";
import { ControlTab } from "@/components/control-tab";
import { ErrorAlert } from "@/components/error-alert";
import { MonitorTab } from "@/components/monitor-tab";
import { OfflineView } from "@/components/offline-view";
import { RecordingDialog } from "@/components/recording-dialog";
import { SimulatorDialog } from "@/components/simulator/simulator-dialog";
import { initialSendDraft, SendBox, type SendDraft } from "@/components/send-box";
import {
  initialTrafficViewState,
  TrafficPanel,
  type TrafficViewState,
  type TrafficViewUpdate,
} from "@/components/traffic/traffic-panel";
import { Tabs, TabsContent, TabsList, TabsTrigger } from "@/components/ui/tabs";
import { useControlSettings } from "@/hooks/use-control-settings";
import { useModeErrors } from "@/hooks/use-mode-errors";
import { usePortList } from "@/hooks/use-port-list";
import { useSession } from "@/hooks/use-session";
import { useSessionFiles } from "@/hooks/use-session-files";
import { useSessionStarts } from "@/hooks/use-session-starts";
import { useTraffic } from "@/hooks/use-traffic";
import { useUsbPcapDownload } from "@/hooks/use-usbpcap-download";
import { monitorCandidates, toolbarEnabling } from "@/lib/session-controls";
import type { BrowserSessionBackend, SessionBackend, SessionMode } from "@/lib/types";
import { cn } from "@/lib/utils";

export interface AppProps {
  /** The browser's Web Serial back end; without one, browser mode offers no connection. */
  browserBackend?: BrowserSessionBackend;
}

export default function App({ browserBackend }: AppProps) {
  const desktop = desktopMode;
  const activeBackend: SessionBackend | null = desktop ? desktopBackend : (browserBackend ?? null);
  const webSerialAvailable = !desktop && browserBackend?.available === true;

  const [tab, setTab] = useState<SessionMode>("control");
  const [trafficView, setTrafficView] = useState<TrafficViewState>(initialTrafficViewState);
  const [draft, setDraft] = useState<SendDraft>(initialSendDraft);
  const updateTrafficView = (update: TrafficViewUpdate) => setTrafficView((view) => ({ ...view, ...update }));

  const controlSettings = useControlSettings();
  const errors = useModeErrors();
  const controlList = usePortList({
    load: desktopBackend.devices,
    onError: (text) => errors.set("control", text),
    loadOnMount: desktop,
    emptyOnFailure: false,
  });
  const monitorList = usePortList({
    // Only the ports that can be captured are offered.
    load: () => desktopBackend.monitorPorts().then(monitorCandidates),
    onError: (text) => errors.set("monitor", text),
    loadOnMount: false,
    emptyOnFailure: true,
  });
  const traffic = useTraffic();
  const session = useSession({
    backend: activeBackend,
    onResult: (result, polled) => {
      traffic.apply(result);
      if (result.error) errors.set(polled.mode, result.error);
    },
    onError: errors.set,
    onEnd: () => traffic.setPausedView(null),
  });
  const usbPcapDownload = useUsbPcapDownload(desktopBackend);
  const starts = useSessionStarts({
    desktop,
    backend: desktopBackend,
    browserBackend,
    webSerialAvailable,
    session,
    traffic,
    errors,
    settings: controlSettings,
    controlList,
    monitorList,
    onControlStart: () => setDraft((old) => ({ ...old, error: "" })),
    onMonitorStart: usbPcapDownload.clear,
    onBegin: () => updateTrafficView({ followLive: true }),
  });
  const files = useSessionFiles({
    current: starts.sessionFile,
    isLive: () => session.current() !== null,
    onOpened: () => updateTrafficView({ filter: "all", followLive: false }),
    onClosed: () => updateTrafficView({ followLive: true }),
  });

  const liveSession = session.live;
  const busy = session.busy;
  const controlsLocked = (!desktop && !webSerialAvailable) || liveSession !== null || busy;

  const openMonitorTab = () => {
    setTab("monitor");
    if (desktop && session.current()?.mode !== "monitor") void monitorList.refresh();
  };

  const toolbar = toolbarEnabling({
    live: liveSession !== null,
    busy,
    fileBusy: files.busy,
    hasMetadata: starts.metadata !== null,
    documentOpen: files.document !== null,
  });

  const trafficPanel = (panelTab: SessionMode) => (
    <TrafficPanel
      tab={panelTab}
      document={files.document}
      history={traffic.history}
      pausedView={traffic.pausedView}
      counts={traffic.counts}
      recording={traffic.recording}
      sessionPort={session.last?.port ?? ""}
      sessionMode={session.last?.mode ?? "control"}
      liveSession={liveSession}
      busy={busy}
      desktop={desktop}
      view={trafficView}
      onViewChange={updateTrafficView}
      onPausedViewChange={traffic.setPausedView}
    />
  );

  const controlTab = (
    <ControlTab
      desktop={desktop}
      locked={controlsLocked}
      list={controlList}
      session={starts.control}
      settings={controlSettings}
      error={errors.control}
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
        send={session.send}
      />
    </ControlTab>
  );

  return (
    <div
      className={cn(
        "flex flex-col bg-background text-foreground",
        // The desktop page fills its window and the traffic table takes the height left over.
        desktop ? "h-dvh overflow-y-auto" : "min-h-screen",
      )}
    >
      <AppHeader
        desktop={desktop}
        tab={tab}
        liveSession={liveSession}
        openDisabled={toolbar.openDisabled}
        saveDisabled={toolbar.saveDisabled}
        onOpenSession={() => void files.open()}
        onSaveSession={() => void files.save()}
        recordingControl={
          <RecordingDialog
            options={starts.recording}
            onChange={starts.setRecording}
            disabled={toolbar.recordingDisabled}
          />
        }
        simulatorControl={
          <SimulatorDialog
            ports={controlList.ports}
            disabled={toolbar.simulatorDisabled}
            refresh={controlList.refresh}
            backend={desktopBackend}
          />
        }
      />
      <main
        className={cn(
          "flex w-full flex-col gap-4",
          desktop ? "grow basis-0 px-3 py-3" : "mx-auto max-w-[72rem] px-4 py-4 sm:px-6",
        )}
      >
        {files.message && (
          <p role="status" className="text-sm text-muted-foreground">
            {files.message}
          </p>
        )}
        {files.error && <ErrorAlert>{files.error}</ErrorAlert>}
        {files.document ? (
          <OfflineView document={files.document} onClose={files.close}>
            {trafficPanel(tab)}
          </OfflineView>
        ) : desktop ? (
          <Tabs
            className="grow basis-0"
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
            <TabsContent value="control" className="flex basis-0 flex-col">
              {controlTab}
            </TabsContent>
            <TabsContent value="monitor" className="flex basis-0 flex-col">
              <MonitorTab
                locked={controlsLocked}
                list={monitorList}
                session={starts.monitor}
                controlLive={liveSession?.mode === "control"}
                onShowControl={() => setTab("control")}
                error={errors.monitor}
                downloadMessage={usbPcapDownload.message}
                onDownloadUsbPcap={() => void usbPcapDownload.open()}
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
