import { Terminal } from "lucide-react";

import { ErrorAlert } from "@/components/error-alert";
import { PortPicker } from "@/components/port-select";
import { SessionActionButton } from "@/components/session-button-icon";
import { OtherTabLiveAlert, type SessionTabProps } from "@/components/session-tab";
import { Alert, AlertDescription } from "@/components/ui/alert";
import { Button } from "@/components/ui/button";
import { Field, FieldContent, FieldError, FieldLabel } from "@/components/ui/field";
import { Input } from "@/components/ui/input";
import { NativeSelect, NativeSelectOption } from "@/components/ui/native-select";
import type { ControlSettings } from "@/hooks/use-control-settings";
import { isPortUnavailable } from "@/lib/session-controls";
import type { FlowControl, Parity } from "@/lib/types";
import { cn } from "@/lib/utils";

export interface ControlTabProps extends SessionTabProps {
  desktop: boolean;
  /** Locked along with the port choice. */
  settings: ControlSettings;
  /** Switches to the Monitor tab and reloads its list. */
  onOpenMonitor: () => void;
  webSerialAvailable: boolean;
  monitorLive: boolean;
  /** Only switches to the Monitor tab. */
  onShowMonitor: () => void;
}

const PARITIES: ReadonlyArray<[Parity, string]> = [
  ["none", "None"],
  ["odd", "Odd"],
  ["even", "Even"],
];

export function ControlTab(props: ControlTabProps) {
  const { desktop, locked, list } = props;
  const { settings, baudValid } = props.settings;
  const dataBits = desktop ? [5, 6, 7, 8] : [7, 8];
  const flowControls: ReadonlyArray<[FlowControl, string]> = desktop
    ? [
        ["none", "None"],
        ["software", "XON/XOFF"],
        ["hardware", "RTS/CTS"],
      ]
    : [
        ["none", "None"],
        ["hardware", "RTS/CTS"],
      ];

  return (
    <div className={cn("flex flex-col gap-1.5", desktop && "grow basis-0")}>
      {/* Labels stand beside their controls: the height saved goes to the traffic table. */}
      <section aria-label="Serial connection" className="flex flex-col gap-1.5 rounded-lg border p-1.5">
        <div className="flex flex-wrap items-center gap-2">
          {desktop && (
            <PortPicker id="control-port" label="Serial port" refreshLabel="Refresh ports" list={list} locked={locked} />
          )}
          <SessionActionButton control={props.session} />
        </div>
        <div className="grid grid-cols-2 gap-x-3 gap-y-1.5 md:grid-cols-5">
          <Field
            orientation="horizontal"
            className="*:data-[slot=field-label]:flex-none"
            data-invalid={!baudValid || undefined}
            data-disabled={locked || undefined}
          >
            <FieldLabel htmlFor="baud-rate" className="h-7">
              Baud rate
            </FieldLabel>
            <FieldContent className="min-w-0">
              <Input
                id="baud-rate"
                className="h-7"
                inputMode="numeric"
                value={props.settings.baudText}
                disabled={locked}
                aria-invalid={!baudValid || undefined}
                aria-describedby={baudValid ? undefined : "baud-rate-error"}
                onChange={(event) => props.settings.setBaudText(event.target.value)}
              />
              {!baudValid && <FieldError id="baud-rate-error">Enter a positive whole number.</FieldError>}
            </FieldContent>
          </Field>
          <SettingSelect
            id="data-bits"
            label="Data bits"
            disabled={locked}
            value={String(settings.dataBits)}
            options={dataBits.map((bits) => [String(bits), String(bits)])}
            onChange={(value) => props.settings.change({ dataBits: Number(value) })}
          />
          <SettingSelect
            id="parity"
            label="Parity"
            disabled={locked}
            value={settings.parity}
            options={PARITIES}
            onChange={(value) => props.settings.change({ parity: value as Parity })}
          />
          <SettingSelect
            id="stop-bits"
            label="Stop bits"
            disabled={locked}
            value={String(settings.stopBits)}
            options={[
              ["1", "1"],
              ["2", "2"],
            ]}
            onChange={(value) => props.settings.change({ stopBits: Number(value) })}
          />
          <SettingSelect
            id="flow-control"
            label="Flow control"
            disabled={locked}
            value={settings.flowControl}
            options={flowControls}
            onChange={(value) => props.settings.change({ flowControl: value as FlowControl })}
          />
        </div>
      </section>
      {props.error && (
        <ErrorAlert>
          {props.error}
          {desktop && isPortUnavailable(props.error) && (
            <>
              {" "}
              <Button variant="link" size="xs" className="h-auto p-0" onClick={props.onOpenMonitor}>
                Open Monitor
              </Button>
            </>
          )}
        </ErrorAlert>
      )}
      {!desktop && !props.webSerialAvailable && (
        <Alert>
          <Terminal aria-hidden="true" />
          <AlertDescription>Web Serial requires a supported browser on a secure page.</AlertDescription>
        </Alert>
      )}
      {props.monitorLive && <OtherTabLiveAlert live="monitor" onShow={props.onShowMonitor} />}
      {props.children}
    </div>
  );
}

interface SettingSelectProps {
  id: string;
  label: string;
  disabled: boolean;
  value: string;
  options: ReadonlyArray<readonly [string, string]>;
  onChange: (value: string) => void;
}

function SettingSelect({ id, label, disabled, value, options, onChange }: SettingSelectProps) {
  return (
    <Field
      orientation="horizontal"
      className="*:data-[slot=field-label]:flex-none"
      data-disabled={disabled || undefined}
    >
      <FieldLabel htmlFor={id}>{label}</FieldLabel>
      <NativeSelect id={id} size="sm" className="min-w-0 flex-1" value={value} disabled={disabled} onChange={(event) => onChange(event.target.value)}>
        {options.map(([optionValue, text]) => (
          <NativeSelectOption key={optionValue} value={optionValue}>
            {text}
          </NativeSelectOption>
        ))}
      </NativeSelect>
    </Field>
  );
}
