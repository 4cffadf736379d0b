import { RefreshCw } from "lucide-react";

import { Button } from "@/components/ui/button";
import { Field, FieldLabel } from "@/components/ui/field";
import { NativeSelect, NativeSelectOption } from "@/components/ui/native-select";
import type { PortList } from "@/hooks/use-port-list";
import { portPlaceholder } from "@/lib/session-controls";
import type { Device } from "@/lib/types";

export interface PortSelectProps {
  id: string;
  ports: readonly Device[];
  /** The chosen port's identity, or empty. */
  selection: string;
  loading: boolean;
  disabled: boolean;
  onSelect: (identity: string) => void;
}

/** A label's description and its closing parenthesised part (the device path), when it has one. */
export function splitPortLabel(label: string): { description: string; path: string } {
  const found = /^(.*) (\([^()]*\))$/s.exec(label);
  return found ? { description: found[1], path: found[2] } : { description: label, path: "" };
}

/** The chosen port as the closed select shows it: when the text is too wide, only the description
 * is cut, so the name and the device path that tell ports apart stay readable. */
function ChosenPort({ port }: { port: Device }) {
  const { description, path } = splitPortLabel(port.label);
  return (
    <>
      <span data-part="name" className="shrink-0">{`${port.name} ·\u00a0`}</span>
      <span data-part="description" className="min-w-0 truncate">
        {description}
      </span>
      {path && <span data-part="path" className="shrink-0">{`\u00a0${path}`}</span>}
    </>
  );
}

/** A native select over ports: identity as value, "{name} · {label}" as text. */
export function PortSelect({ id, ports, selection, loading, disabled, onSelect }: PortSelectProps) {
  const chosen = ports.find((port) => port.identity === selection);
  return (
    <NativeSelect
      id={id}
      size="sm"
      className="min-w-0 flex-1"
      value={selection}
      disabled={disabled}
      shown={chosen && <ChosenPort port={chosen} />}
      onChange={(event) => onSelect(event.target.value)}
    >
      <NativeSelectOption value="">{portPlaceholder(loading, ports.length)}</NativeSelectOption>
      {ports.map((port) => (
        <NativeSelectOption key={port.identity} value={port.identity}>
          {`${port.name} · ${port.label}`}
        </NativeSelectOption>
      ))}
    </NativeSelect>
  );
}

export interface PortPickerProps {
  id: string;
  label: string;
  labelId?: string;
  refreshLabel: string;
  /** The tab's port list and the chosen port. */
  list: PortList;
  /** A session is live or starting or stopping: the choice is locked, as it is while the list loads. */
  locked: boolean;
}

/** A tab's port choice: its labelled select and the Refresh button beside it. */
export function PortPicker({ id, label, labelId, refreshLabel, list, locked }: PortPickerProps) {
  const disabled = locked || list.loading;
  return (
    <>
      <Field
        orientation="horizontal"
        className="w-auto min-w-0 flex-1 *:data-[slot=field-label]:flex-none"
      >
        <FieldLabel id={labelId} htmlFor={id}>
          {label}
        </FieldLabel>
        <PortSelect
          id={id}
          ports={list.ports}
          selection={list.selection}
          loading={list.loading}
          disabled={disabled}
          onSelect={list.select}
        />
      </Field>
      <Button variant="outline" size="sm" aria-label={refreshLabel} disabled={disabled} onClick={() => void list.refresh()}>
        <RefreshCw data-icon="inline-start" aria-hidden="true" />
        Refresh
      </Button>
    </>
  );
}
