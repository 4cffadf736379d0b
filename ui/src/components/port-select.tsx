import { RefreshCw } from "lucide-react";

import { Button } from "@/components/ui/button";
import { Field, FieldLabel } from "@/components/ui/field";
import { NativeSelect, NativeSelectOption } from "@/components/ui/native-select";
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

/** A native select over ports: identity as value, "{name} · {label}" as text. */
export function PortSelect({ id, ports, selection, loading, disabled, onSelect }: PortSelectProps) {
  return (
    <NativeSelect
      id={id}
      size="sm"
      className="w-full min-w-0 flex-1 sm:w-72 sm:flex-none"
      value={selection}
      disabled={disabled}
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

export interface PortPickerProps extends PortSelectProps {
  label: string;
  labelId?: string;
  refreshLabel: string;
  onRefresh: () => void;
}

/** A tab's port choice: its labelled select and the Refresh button beside it. */
export function PortPicker({ label, labelId, refreshLabel, onRefresh, ...select }: PortPickerProps) {
  return (
    <>
      <Field
        orientation="horizontal"
        className="w-auto min-w-0 flex-1 *:data-[slot=field-label]:flex-none sm:flex-none"
      >
        <FieldLabel id={labelId} htmlFor={select.id}>
          {label}
        </FieldLabel>
        <PortSelect {...select} />
      </Field>
      <Button variant="outline" size="sm" aria-label={refreshLabel} disabled={select.disabled} onClick={onRefresh}>
        <RefreshCw data-icon="inline-start" aria-hidden="true" />
        Refresh
      </Button>
    </>
  );
}
