import { useId, useState, type FormEvent } from "react";
import { FolderOpenIcon, HardDriveIcon } from "lucide-react";

import { errorMessage } from "@/backend/bridge";
import { desktopBackend } from "@/backend/desktop-backend";
import { Button } from "@/components/ui/button";
import {
  Dialog,
  DialogClose,
  DialogContent,
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogTitle,
  DialogTrigger,
} from "@/components/ui/dialog";
import { Field, FieldDescription, FieldError, FieldGroup, FieldLabel } from "@/components/ui/field";
import { Input } from "@/components/ui/input";
import { Switch } from "@/components/ui/switch";
import type { RecordingOptions } from "@/lib/types";

// The writer's own bounds: the dialog never hands over limits that a start would refuse.
const MAX_FILE_MIB = 4096;
const MAX_TOTAL_MIB = 1_048_576;

/** A limit field's text as a number: surrounding white space ignored, empty text as 0. */
function limitNumber(text: string): number {
  return Number(text);
}

export function fileLimitValid(fileText: string): boolean {
  const file = limitNumber(fileText);
  return Number.isInteger(file) && file >= 1 && file <= MAX_FILE_MIB;
}

export function totalLimitValid(totalText: string, fileText: string): boolean {
  const total = limitNumber(totalText);
  const file = limitNumber(fileText);
  return Number.isInteger(total) && total >= 1 && total >= file && total <= MAX_TOTAL_MIB;
}

interface DialogState {
  enabled: boolean;
  folder: string;
  fileText: string;
  totalText: string;
}

function stateFrom(options: RecordingOptions | null): DialogState {
  return {
    enabled: options !== null,
    folder: options?.directory ?? "",
    fileText: options ? String(options.fileMib) : "16",
    totalText: options ? String(options.totalMib) : "1024",
  };
}

export interface RecordingDialogProps {
  /** The options new sessions record with, or null while recording is off. */
  options: RecordingOptions | null;
  onChange: (options: RecordingOptions | null) => void;
  /** Set while a session is live or a start, stop or session-file action is under way. */
  disabled: boolean;
}

/** The toolbar button and dialog that switch disk recording of new sessions on or off. */
export function RecordingDialog({ options, onChange, disabled }: RecordingDialogProps) {
  const [open, setOpen] = useState(false);
  const [state, setState] = useState<DialogState>(() => stateFrom(options));
  const [picking, setPicking] = useState(false);
  const [pickError, setPickError] = useState("");
  const switchId = useId();
  const folderId = useId();
  const fileId = useId();
  const totalId = useId();

  const fileValid = fileLimitValid(state.fileText);
  const totalValid = totalLimitValid(state.totalText, state.fileText);
  const settingsComplete = !state.enabled || (state.folder !== "" && fileValid && totalValid);
  const totalMinimum = limitNumber(state.fileText) || 1;

  function changeOpen(next: boolean) {
    // The folder chooser is waited on: the dialog stays as it is until it answers.
    if (picking) {
      return;
    }
    if (next) {
      setState(stateFrom(options));
      setPickError("");
    }
    setOpen(next);
  }

  async function chooseFolder() {
    setPicking(true);
    setPickError("");
    try {
      const folder = await desktopBackend.pickRecordingFolder();
      if (folder) {
        setState((current) => ({ ...current, folder }));
      }
    } catch (failure) {
      setPickError(errorMessage(failure));
    } finally {
      setPicking(false);
    }
  }

  function apply(event: FormEvent<HTMLFormElement>) {
    event.preventDefault();
    if (picking || !settingsComplete) {
      return;
    }
    onChange(
      state.enabled
        ? {
            directory: state.folder,
            fileMib: limitNumber(state.fileText),
            totalMib: limitNumber(state.totalText),
          }
        : null,
    );
    setOpen(false);
  }

  return (
    <Dialog open={open} onOpenChange={changeOpen}>
      <DialogTrigger render={<Button variant="outline" disabled={disabled} />}>
        <HardDriveIcon data-icon="inline-start" />
        {options ? "Disk recording on" : "Disk recording"}
      </DialogTrigger>
      <DialogContent>
        <form className="grid gap-4" onSubmit={apply}>
          <DialogHeader>
            <DialogTitle>Disk recording</DialogTitle>
            <DialogDescription>
              Save traffic from new connections and monitor sessions to rotating files.
            </DialogDescription>
          </DialogHeader>
          <FieldGroup>
            <Field orientation="horizontal">
              <FieldLabel htmlFor={switchId}>Record new sessions</FieldLabel>
              <Switch
                id={switchId}
                nativeButton
                render={<button type="button" />}
                checked={state.enabled}
                onCheckedChange={(enabled) => setState((current) => ({ ...current, enabled }))}
              />
            </Field>
            {state.enabled && (
              <>
                <Field>
                  <FieldLabel htmlFor={folderId}>Destination folder</FieldLabel>
                  <div className="flex gap-2">
                    <Input id={folderId} readOnly value={state.folder} placeholder="Choose a folder" />
                    <Button type="button" variant="outline" disabled={picking} onClick={() => void chooseFolder()}>
                      <FolderOpenIcon data-icon="inline-start" />
                      Choose folder
                    </Button>
                  </div>
                  <FieldError>{pickError}</FieldError>
                </Field>
                <Field data-invalid={!fileValid || undefined}>
                  <FieldLabel htmlFor={fileId}>Max file size (MiB)</FieldLabel>
                  <Input
                    id={fileId}
                    type="number"
                    min={1}
                    max={MAX_FILE_MIB}
                    value={state.fileText}
                    aria-invalid={!fileValid || undefined}
                    onChange={(event) => {
                      const fileText = event.target.value;
                      setState((current) => ({ ...current, fileText }));
                    }}
                  />
                  {!fileValid && <FieldError>Enter a whole number from 1 to 4,096.</FieldError>}
                </Field>
                <Field data-invalid={!totalValid || undefined}>
                  <FieldLabel htmlFor={totalId}>Total limit per recording (MiB)</FieldLabel>
                  <Input
                    id={totalId}
                    type="number"
                    min={totalMinimum}
                    max={MAX_TOTAL_MIB}
                    value={state.totalText}
                    aria-invalid={!totalValid || undefined}
                    onChange={(event) => {
                      const totalText = event.target.value;
                      setState((current) => ({ ...current, totalText }));
                    }}
                  />
                  {totalValid ? (
                    <FieldDescription>
                      At the limit, recording stops and keeps every file. The serial session stays active.
                    </FieldDescription>
                  ) : (
                    <FieldError>
                      Enter a whole number at least as large as the file limit, up to 1,048,576.
                    </FieldError>
                  )}
                </Field>
              </>
            )}
          </FieldGroup>
          <DialogFooter>
            <DialogClose render={<Button type="button" variant="outline" disabled={picking} />}>
              Cancel
            </DialogClose>
            <Button type="submit" disabled={picking || !settingsComplete}>
              Apply settings
            </Button>
          </DialogFooter>
        </form>
      </DialogContent>
    </Dialog>
  );
}
