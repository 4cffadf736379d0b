// The "Serial simulator" dialog behind the toolbar's "Simulator" button: managing the program's
// own virtual pair, editing and saving the profile, and running the engine. The component lives
// as long as the page, so its state survives closing and reopening the dialog.
import { useCallback, useId, useRef, useState } from "react";
import { PlusIcon, Trash2Icon } from "lucide-react";

import { errorMessage } from "@/backend/bridge";
import { desktopBackend } from "@/backend/desktop-backend";
import { ErrorAlert } from "@/components/error-alert";
import {
  SimulatorRuleTable,
  type RulesEdit,
  SimulatorSettings,
  UnmatchedReplyFields,
} from "@/components/simulator/simulator-profile-form";
import { SimulatorLog } from "@/components/simulator/simulator-log";
import { Alert, AlertDescription } from "@/components/ui/alert";
import {
  AlertDialog,
  AlertDialogCancel,
  AlertDialogContent,
  AlertDialogDescription,
  AlertDialogFooter,
  AlertDialogHeader,
  AlertDialogTitle,
} from "@/components/ui/alert-dialog";
import { Button } from "@/components/ui/button";
import {
  Dialog,
  DialogContent,
  DialogDescription,
  DialogHeader,
  DialogTitle,
  DialogTrigger,
} from "@/components/ui/dialog";
import { Field, FieldLabel } from "@/components/ui/field";
import { Label } from "@/components/ui/label";
import { NativeSelect, NativeSelectOption } from "@/components/ui/native-select";
import { runSimulator, StopHandle, type EngineView } from "@/lib/simulator/engine";
import { pairView, portToOpen, rechoosePair } from "@/lib/simulator/pairs";
import { defaultProfile, MAX_RULES, newRule, type SimulatorProfile } from "@/lib/simulator/profile";
import { forgetSavedPair, loadSavedPair, openSavedProfile, savePair, saveProfile } from "@/lib/simulator/storage";
import type { Device, VirtualPair } from "@/lib/types";

export interface SimulatorDialogProps {
  /** The Control port list. */
  ports: Device[];
  /** Set while the page has a live session, a session-file action or a start or stop under way. */
  disabled: boolean;
  /** Re-reads the Control port list; never rejects. */
  refresh(): Promise<void>;
}

type PairAction = "create" | "delete" | null;

const IDLE_VIEW: EngineView = { running: false, status: "", error: "", log: [] };

export function SimulatorDialog({ ports, disabled, refresh }: SimulatorDialogProps) {
  const [open, setOpen] = useState(false);
  const [chosenPair, setChosenPair] = useState<VirtualPair | null>(loadSavedPair);
  const [ownedPairs, setOwnedPairs] = useState<VirtualPair[]>([]);
  const [confirmOpen, setConfirmOpen] = useState(false);
  const [existingPort, setExistingPort] = useState("");
  const [useExisting, setUseExisting] = useState(false);
  const [profile, setProfile] = useState<SimulatorProfile>(defaultProfile);
  const [pairAction, setPairAction] = useState<PairAction>(null);
  // Status, error and log are shared by the engine and the pair actions; never both at once.
  const [view, setView] = useState<EngineView>(IDLE_VIEW);
  const stopHandle = useRef<StopHandle | null>(null);
  const testPortId = useId();
  const simulatorPortId = useId();

  const { running, status, error, log } = view;
  const busy = running || pairAction !== null;
  const { managed, testPort, simulatorPort, listedPair } = pairView(
    chosenPair,
    useExisting,
    existingPort,
    ports,
    ownedPairs,
  );
  const editRules = useCallback<RulesEdit>(
    (change) => setProfile((current) => ({ ...current, rules: change(current.rules) })),
    [],
  );
  const show = (change: Partial<EngineView>) => setView((current) => ({ ...current, ...change }));
  const clearMessages = () => show({ error: "", status: "" });

  async function loadOwnedPairs() {
    try {
      const pairs = await desktopBackend.listOwnedVirtualPairs();
      setOwnedPairs(pairs);
      setChosenPair((current) => rechoosePair(current, pairs));
      await refresh();
    } catch (failure) {
      show({ error: errorMessage(failure) });
    }
  }

  function changeOpen(next: boolean) {
    if (busy) return;
    setOpen(next);
    if (next) void loadOwnedPairs();
  }

  function choosePair(ownership: string) {
    const pair = ownedPairs.find((candidate) => candidate.ownership === ownership);
    if (!pair) return;
    setChosenPair(pair);
    const saved = savePair(pair);
    show({ status: "", error: saved.ok ? "" : saved.error });
  }

  async function createPair() {
    if (busy) return;
    setPairAction("create");
    clearMessages();
    try {
      const pair = await desktopBackend.createVirtualPair();
      setChosenPair(pair);
      const saved = savePair(pair);
      setUseExisting(false);
      show({
        status: `Virtual port created. Connect your test application to ${portToOpen(pair.peer)}.`,
        error: saved.ok ? "" : saved.error,
      });
      await loadOwnedPairs();
    } catch (failure) {
      show({ error: errorMessage(failure) });
    }
    setPairAction(null);
  }

  async function deletePair() {
    setConfirmOpen(false);
    const pair = listedPair;
    if (pair === null || pair.ownership === null || busy) return;
    const ownership = pair.ownership;
    setPairAction("delete");
    clearMessages();
    try {
      await desktopBackend.deleteVirtualPair(pair.simulator.identity, ownership);
      const remaining = ownedPairs.filter((candidate) => candidate.ownership !== ownership);
      setOwnedPairs(remaining);
      setChosenPair(remaining[0] ?? null);
      forgetSavedPair(ownership);
      show({ status: `Virtual COM port ${pair.peer.name} deleted.` });
      await loadOwnedPairs();
    } catch (failure) {
      show({ error: errorMessage(failure) });
    }
    setPairAction(null);
  }

  function storeProfile() {
    clearMessages();
    const saved = saveProfile(profile);
    show(saved.ok ? { status: "Profile saved on this computer." } : { error: saved.error });
  }

  function openProfile() {
    clearMessages();
    const opened = openSavedProfile();
    if (!opened.ok) {
      show({ error: opened.error });
      return;
    }
    setProfile(opened.profile);
    show({ status: "Profile opened." });
  }

  async function startSimulator() {
    if (simulatorPort === null || stopHandle.current !== null || pairAction !== null) return;
    const stop = new StopHandle();
    stopHandle.current = stop;
    await runSimulator({ profile, port: simulatorPort, testPort, backend: desktopBackend, stop, update: show });
    stopHandle.current = null;
  }

  const threshold = listedPair ? 1 : 0;
  const portField = !managed && (
    <Field>
      <FieldLabel htmlFor={simulatorPortId}>Simulator port</FieldLabel>
      <NativeSelect
        id={simulatorPortId}
        className="w-full"
        disabled={busy}
        value={simulatorPort ? existingPort : ""}
        onChange={(event) => setExistingPort(event.target.value)}
      >
        <NativeSelectOption value="">Select a port</NativeSelectOption>
        {ports
          .filter((port) => port.identity !== chosenPair?.simulator.identity)
          .map((port) => (
            <NativeSelectOption key={port.identity} value={port.identity}>
              {`${port.name} · ${port.label}`}
            </NativeSelectOption>
          ))}
      </NativeSelect>
    </Field>
  );

  return (
    <Dialog open={open} onOpenChange={changeOpen}>
      <DialogTrigger render={<Button variant="outline" disabled={disabled} />}>Simulator</DialogTrigger>
      <DialogContent className="sm:max-w-[56rem]" showCloseButton={!busy}>
        <DialogHeader>
          <DialogTitle>Serial simulator</DialogTitle>
          <DialogDescription>
            Start the simulator, then connect your test application to the port shown here.
          </DialogDescription>
        </DialogHeader>
        <div className="flex max-h-[70vh] flex-col gap-4 overflow-y-auto">
          <div className="flex flex-wrap items-center gap-2">
            <Button variant="outline" disabled={busy} onClick={() => void createPair()}>
              <PlusIcon data-icon="inline-start" aria-hidden="true" />
              {pairAction === "create" ? "Creating virtual COM port…" : "Create virtual COM port"}
            </Button>
            {testPort && ownedPairs.length <= threshold && (
              <p>
                Test application port: <strong>{portToOpen(testPort)}</strong>
              </p>
            )}
            {managed && ownedPairs.length > threshold && (
              <div className="flex items-center gap-2">
                <Label htmlFor={testPortId}>Test application port</Label>
                <NativeSelect
                  id={testPortId}
                  disabled={busy}
                  value={listedPair ? (chosenPair?.ownership ?? "") : ""}
                  onChange={(event) => choosePair(event.target.value)}
                >
                  {!listedPair && (
                    <NativeSelectOption value="">
                      {testPort ? portToOpen(testPort) : "Select a test port"}
                    </NativeSelectOption>
                  )}
                  {ownedPairs.map((pair) => (
                    <NativeSelectOption key={pair.simulator.identity} value={pair.ownership ?? ""}>
                      {portToOpen(pair.peer)}
                    </NativeSelectOption>
                  ))}
                </NativeSelect>
              </div>
            )}
            {listedPair && (
              <Button variant="outline" disabled={busy} onClick={() => setConfirmOpen(true)}>
                <Trash2Icon data-icon="inline-start" aria-hidden="true" />
                {pairAction === "delete" ? "Deleting virtual COM port…" : "Delete virtual COM port"}
              </Button>
            )}
            {chosenPair && (
              <Button
                variant="link"
                disabled={busy}
                onClick={() => {
                  setUseExisting(!useExisting);
                  clearMessages();
                }}
              >
                {managed ? "Use existing pair" : "Use managed port"}
              </Button>
            )}
          </div>

          {managed && simulatorPort === null && pairAction === null && (
            <Alert>
              <AlertDescription>
                The saved test port is unavailable. Refresh ports or create a new test port.{" "}
                <Button variant="link" size="sm" className="h-auto p-0" onClick={() => void loadOwnedPairs()}>
                  Refresh ports
                </Button>
              </AlertDescription>
            </Alert>
          )}

          <SimulatorSettings
            profile={profile}
            onChange={setProfile}
            disabled={running}
            portField={portField}
            managed={managed}
          />
          <SimulatorRuleTable rules={profile.rules} onChange={editRules} disabled={running} />
          <UnmatchedReplyFields
            fallback={profile.fallback}
            onChange={(fallback) => setProfile({ ...profile, fallback })}
            disabled={running}
          />

          <div className="flex flex-wrap gap-2">
            <Button
              variant="outline"
              disabled={running || profile.rules.length >= MAX_RULES}
              onClick={() => editRules((rules) => [...rules, newRule()])}
            >
              <PlusIcon data-icon="inline-start" aria-hidden="true" />
              Add rule
            </Button>
            <Button variant="outline" disabled={running} onClick={openProfile}>
              Open profile
            </Button>
            <Button variant="outline" disabled={running} onClick={storeProfile}>
              Save profile
            </Button>
            <Button
              disabled={pairAction !== null || (!running && simulatorPort === null)}
              onClick={() => (running ? stopHandle.current?.request() : void startSimulator())}
            >
              {running ? "Stop simulator" : "Start simulator"}
            </Button>
          </div>

          {status && (
            <p role="status" className="text-muted-foreground">
              {status}
            </p>
          )}
          {error && <ErrorAlert>{error}</ErrorAlert>}
          {log.length > 0 && <SimulatorLog entries={log} />}
        </div>

        <AlertDialog open={confirmOpen} onOpenChange={setConfirmOpen}>
          {listedPair && (
            <AlertDialogContent>
              <AlertDialogHeader>
                <AlertDialogTitle>Delete virtual COM port?</AlertDialogTitle>
                <AlertDialogDescription>
                  {`This removes the test port ${listedPair.peer.name} and its internal simulator port ${listedPair.simulator.name}. Both ports must be closed.`}
                </AlertDialogDescription>
              </AlertDialogHeader>
              <AlertDialogFooter>
                <AlertDialogCancel>Cancel</AlertDialogCancel>
                <Button variant="destructive" onClick={() => void deletePair()}>
                  Delete port
                </Button>
              </AlertDialogFooter>
            </AlertDialogContent>
          )}
        </AlertDialog>
      </DialogContent>
    </Dialog>
  );
}
