import { useId, type Dispatch, type FormEvent, type SetStateAction } from "react";
import { SendIcon } from "lucide-react";

import { errorMessage } from "@/backend/bridge";
import { Button } from "@/components/ui/button";
import { Field, FieldContent, FieldError, FieldLabel } from "@/components/ui/field";
import { NativeSelect, NativeSelectOption } from "@/components/ui/native-select";
import { Textarea } from "@/components/ui/textarea";
import { ToggleGroup, ToggleGroupItem } from "@/components/ui/toggle-group";
import { encodePayload, lineEndingBytes, type LineEnding, type PayloadFormat } from "@/lib/payload";

/** The send box's state, held by the page so that it survives tab changes and session ends. */
export interface SendDraft {
  text: string;
  format: PayloadFormat;
  /** Kept while the format is hex, and applied again on the way back to text. */
  ending: LineEnding;
  /** Shown under the field; empty when there is none. */
  error: string;
  sending: boolean;
}

export const initialSendDraft: SendDraft = {
  text: "",
  format: "text",
  ending: "none",
  error: "",
  sending: false,
};

type UpdateDraft = (change: (draft: SendDraft) => SendDraft) => void;

/**
 * The send box's submit step: encodes the draft and sends it on the live Control session. The
 * sent bytes reach the traffic view only through polling, so nothing is added to the history here.
 */
export async function sendDraft(
  draft: SendDraft,
  sessionId: number | null,
  send: (sessionId: number, bytes: number[]) => Promise<void>,
  update: UpdateDraft,
): Promise<void> {
  if (sessionId === null || draft.sending) {
    return;
  }
  update((current) => ({ ...current, error: "" }));
  const encoded = encodePayload(draft.text, draft.format, draft.ending);
  if (!encoded.ok) {
    update((current) => ({ ...current, error: encoded.error }));
    return;
  }
  if (encoded.bytes.length === 0) {
    return;
  }
  update((current) => ({ ...current, sending: true }));
  try {
    await send(sessionId, encoded.bytes);
    update((current) => ({ ...current, text: "" }));
  } catch (failure) {
    update((current) => ({ ...current, error: errorMessage(failure) }));
  } finally {
    update((current) => ({ ...current, sending: false }));
  }
}

export interface SendBoxProps {
  draft: SendDraft;
  onDraftChange: Dispatch<SetStateAction<SendDraft>>;
  /** The live Control session's id, or null while no Control session is live. */
  sessionId: number | null;
  /** True while a session start or stop is under way. */
  busy: boolean;
  /** The active back end's send. */
  send: (sessionId: number, bytes: number[]) => Promise<void>;
}

/** The form under the Control tab's traffic panel that sends text or hexadecimal bytes. */
export function SendBox({ draft, onDraftChange, sessionId, busy, send }: SendBoxProps) {
  const fieldId = useId();
  const canSend = sessionId !== null && draft.text !== "" && !draft.sending && !busy;

  function submit(event: FormEvent<HTMLFormElement>) {
    event.preventDefault();
    void sendDraft(draft, sessionId, send, onDraftChange);
  }

  function chooseFormat(values: PayloadFormat[]) {
    // Pressing the pressed item would leave none pressed: one format always stays chosen.
    const format = values[0];
    if (format === undefined || format === draft.format) {
      return;
    }
    onDraftChange((current) => ({ ...current, format, error: "" }));
  }

  return (
    // The field and its controls share a line where the window is wide enough, so the box at rest
    // takes little more than its text area's height from the traffic table above it.
    <form className="flex flex-wrap items-end gap-2 rounded-lg border p-1.5" onSubmit={submit}>
      <Field
        orientation="horizontal"
        className="min-w-64 flex-1 basis-0 *:data-[slot=field-label]:flex-none"
        data-invalid={draft.error !== "" || undefined}
      >
        <FieldLabel htmlFor={fieldId} className="h-8">
          Send data
        </FieldLabel>
        <FieldContent>
          <Textarea
            id={fieldId}
            className="font-mono"
            placeholder={draft.format === "hex" ? "54 6F 62 75" : "Enter text"}
            value={draft.text}
            disabled={draft.sending}
            aria-invalid={draft.error !== "" || undefined}
            onChange={(event) => {
              const text = event.target.value;
              onDraftChange((current) => ({ ...current, text, error: "" }));
            }}
          />
          <FieldError>{draft.error}</FieldError>
        </FieldContent>
      </Field>
      <div className="ml-auto flex flex-wrap items-center gap-2">
        <ToggleGroup<PayloadFormat>
          aria-label="Send format"
          variant="outline"
          spacing={0}
          value={[draft.format]}
          onValueChange={chooseFormat}
        >
          <ToggleGroupItem value="text">Text</ToggleGroupItem>
          <ToggleGroupItem value="hex">Hex</ToggleGroupItem>
        </ToggleGroup>
        {draft.format === "text" && (
          <NativeSelect
            aria-label="Line ending"
            value={draft.ending}
            onChange={(event) => {
              const ending = event.target.value as LineEnding;
              onDraftChange((current) => ({ ...current, ending }));
            }}
          >
            {lineEndingBytes.map((entry) => (
              <NativeSelectOption key={entry.value} value={entry.value}>
                {entry.label}
              </NativeSelectOption>
            ))}
          </NativeSelect>
        )}
        <Button type="submit" disabled={!canSend}>
          <SendIcon data-icon="inline-start" />
          {draft.sending ? "Sending…" : "Send"}
        </Button>
      </div>
    </form>
  );
}
