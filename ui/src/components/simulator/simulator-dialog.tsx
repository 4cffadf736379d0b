// The "Serial simulator" dialog behind the toolbar's "Simulator" button: managing the program's
// own virtual pair, editing and saving the profile, and running the engine. The component lives
// as long as the page, so its state survives closing and reopening the dialog.
import { useId, useRef, useState, type ReactNode } from "react";
import { PlusIcon, Trash2Icon } from "lucide-react";

import { ErrorAlert } from "@/components/error-alert";
import {
  SimulatorRuleTable,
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
import { useFollowBottom } from "@/hooks/use-follow-bottom";
import { useSimulatorRun } from "@/hooks/use-simulator-run";
import { useVirtualPairs, type VirtualPairBackend } from "@/hooks/use-virtual-pairs";
import type { SimulatorBackend, SimulatorLogEntry } from "@/lib/simulator/engine";
import { portToOpen } from "@/lib/simulator/pairs";
import { MAX_RULES, newRule } from "@/lib/simulator/profile";
import type { Device } from "@/lib/types";

export interface SimulatorDialogProps {
  /** The Control port list. */
  ports: Device[];
  /** Set while the page has a live session, a session-file action or a start or stop under way. */
  disabled: boolean;
  /** Re-reads the Control port list; never rejects. */
  refresh(): Promise<void>;
  /** The commands for the pairs and the engine's session; `desktopBackend` provides them. */
  backend: VirtualPairBackend & SimulatorBackend;
}

export function SimulatorDialog({ ports, disabled, refresh, backend }: SimulatorDialogProps) {
  const [open, setOpen] = useState(false);
  const [confirmOpen, setConfirmOpen] = useState(false);
  // Off once the user scrolls up from the log's newest entry while it runs, on again back at the bottom.
  const [followLog, setFollowLog] = useState(true);
  const testPortId = useId();
  const simulatorPortId = useId();

  const run = useSimulatorRun(backend);
  const { running, status, error, log, profile, setProfile, editRules, show } = run;
  const pairs = useVirtualPairs(backend, { ports, refresh, show, running });
  const { managed, testPort, simulatorPort, listedPair, chosen: chosenPair, owned: ownedPairs, action: pairAction } =
    pairs;
  const busy = running || pairAction !== null;

  function changeOpen(next: boolean) {
    if (busy) return;
    setOpen(next);
    if (next) void pairs.reload();
  }

  function startSimulator() {
    if (simulatorPort === null || pairAction !== null) return;
    setFollowLog(true);
    void run.start(simulatorPort, testPort);
  }

  const threshold = listedPair ? 1 : 0;
  const portField = !managed && (
    <Field>
      <FieldLabel htmlFor={simulatorPortId}>Simulator port</FieldLabel>
      <NativeSelect
        id={simulatorPortId}
        className="w-full"
        disabled={busy}
        value={simulatorPort ? pairs.existingPort : ""}
        onChange={(event) => pairs.setExistingPort(event.target.value)}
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
        <DialogBody
          follow={running && followLog}
          log={log}
          onScrollAway={() => setFollowLog(false)}
          onScrollBack={() => setFollowLog(true)}
        >
          <div className="flex flex-wrap items-center gap-2">
            <Button variant="outline" disabled={busy} onClick={() => void pairs.create()}>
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
                  onChange={(event) => pairs.choose(event.target.value)}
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
                onClick={pairs.toggleExisting}
              >
                {managed ? "Use existing pair" : "Use managed port"}
              </Button>
            )}
          </div>

          {managed && simulatorPort === null && pairAction === null && (
            <Alert>
              <AlertDescription>
                The saved test port is unavailable. Refresh ports or create a new test port.{" "}
                <Button variant="link" size="sm" className="h-auto p-0" onClick={() => void pairs.reload()}>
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
            <Button variant="outline" disabled={running} onClick={run.openStored}>
              Open profile
            </Button>
            <Button variant="outline" disabled={running} onClick={run.store}>
              Save profile
            </Button>
            <Button
              disabled={pairAction !== null || (!running && simulatorPort === null)}
              onClick={() => (running ? run.stop() : startSimulator())}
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
        </DialogBody>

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
                <Button variant="destructive" onClick={() => {
                    setConfirmOpen(false);
                    void pairs.remove();
                  }}>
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

interface DialogBodyProps {
  /** Keep the log's newest entry in view. */
  follow: boolean;
  log: readonly SimulatorLogEntry[];
  onScrollAway: () => void;
  onScrollBack: () => void;
  children: ReactNode;
}

/** The dialog's scrolling body, which ends with the log; drawn with the dialog, so its region is there
 * when following starts. */
function DialogBody({ follow, log, onScrollAway, onScrollBack, children }: DialogBodyProps) {
  const region = useRef<HTMLDivElement | null>(null);
  const onScroll = useFollowBottom(region, { follow, content: log, onScrollAway, onScrollBack });
  return (
    <div ref={region} onScroll={onScroll} className="flex max-h-[70vh] flex-col gap-4 overflow-y-auto">
      {children}
    </div>
  );
}
