// The simulator profile as a form: line and framing settings, the rule table and the reply to
// unmatched requests. Every edit replaces one field and hands the whole new profile up.
import { memo, useId, type ReactNode } from "react";
import { ArrowDownIcon, ArrowUpIcon, Trash2Icon } from "lucide-react";

import { Button } from "@/components/ui/button";
import { Field, FieldLabel } from "@/components/ui/field";
import { NumberInput } from "@/components/number-input";
import { Input } from "@/components/ui/input";
import { NativeSelect, NativeSelectOption } from "@/components/ui/native-select";
import { Switch } from "@/components/ui/switch";
import { Table, TableBody, TableCell, TableHead, TableHeader, TableRow } from "@/components/ui/table";
import type { LineEnding, PayloadFormat } from "@/lib/payload";
import {
  DEFAULT_FALLBACK,
  type FallbackReply,
  type Framing,
  type ReplyFormat,
  type SimulatorProfile,
  type SimulatorRule,
} from "@/lib/simulator/profile";
import { cn } from "@/lib/utils";

const MATCH_FORMATS: ReadonlyArray<[PayloadFormat, string]> = [
  ["text", "Text"],
  ["hex", "Hex"],
];
const REPLY_FORMATS: ReadonlyArray<[ReplyFormat, string]> = [
  ["text", "Text"],
  ["hex", "Hex"],
  ["none", "No response"],
];
const UNMATCHED_FORMATS: ReadonlyArray<[ReplyFormat, string]> = [
  ["none", "No response"],
  ["text", "Text"],
  ["hex", "Hex"],
];
const ENDINGS: ReadonlyArray<[LineEnding, string]> = [
  ["none", "None"],
  ["lf", "LF"],
  ["cr", "CR"],
  ["crlf", "CRLF"],
];

function Options<T extends string>({ options }: { options: ReadonlyArray<[T, string]> }) {
  return options.map(([value, text]) => (
    <NativeSelectOption key={value} value={value}>
      {text}
    </NativeSelectOption>
  ));
}

export interface SimulatorSettingsProps {
  profile: SimulatorProfile;
  onChange(profile: SimulatorProfile): void;
  disabled: boolean;
  /** The "Simulator port" field, shown first in existing-pair mode. */
  portField: ReactNode;
  managed: boolean;
}

/** Baud, framing and the delimiter or frame length, in a grid with the optional port field. */
export function SimulatorSettings({ profile, onChange, disabled, portField, managed }: SimulatorSettingsProps) {
  const id = useId();
  return (
    <div className={cn("grid grid-cols-2 gap-3", managed ? "sm:grid-cols-3" : "sm:grid-cols-4")}>
      {portField}
      <Field>
        <FieldLabel htmlFor={`${id}-baud`}>Baud (8N1)</FieldLabel>
        <NumberInput
          id={`${id}-baud`}
          min={1}
          disabled={disabled}
          value={profile.baud}
          onNumberChange={(baud) => onChange({ ...profile, baud })}
        />
      </Field>
      <Field>
        <FieldLabel htmlFor={`${id}-framing`}>Framing</FieldLabel>
        <NativeSelect
          id={`${id}-framing`}
          className="w-full"
          disabled={disabled}
          value={profile.framing}
          onChange={(event) => onChange({ ...profile, framing: event.target.value as Framing })}
        >
          <Options
            options={[
              ["delimiter", "Delimiter"],
              ["length", "Fixed length"],
            ]}
          />
        </NativeSelect>
      </Field>
      {profile.framing === "delimiter" ? (
        <Field>
          <FieldLabel htmlFor={`${id}-delimiter`}>Delimiter (Hex)</FieldLabel>
          <Input
            id={`${id}-delimiter`}
            className="font-mono"
            disabled={disabled}
            value={profile.delimiter}
            onChange={(event) => onChange({ ...profile, delimiter: event.target.value })}
          />
        </Field>
      ) : (
        <Field>
          <FieldLabel htmlFor={`${id}-length`}>Frame bytes</FieldLabel>
          <NumberInput
            id={`${id}-length`}
            min={1}
            max={4096}
            disabled={disabled}
            value={profile.length}
            onNumberChange={(length) => onChange({ ...profile, length })}
          />
        </Field>
      )}
    </div>
  );
}

/** A change of the rule list, applied to the list as it is when the change lands. */
export type RulesEdit = (change: (rules: SimulatorRule[]) => SimulatorRule[]) => void;

export interface SimulatorRuleTableProps {
  rules: SimulatorRule[];
  /** Must be stable across renders: rows that did not change are not drawn again. */
  onChange: RulesEdit;
  disabled: boolean;
}

interface RuleRowProps {
  rule: SimulatorRule;
  index: number;
  last: boolean;
  disabled: boolean;
  edit: RulesEdit;
}

// Memoised: typing into one rule of a hundred redraws that row only.
const RuleRow = memo(function RuleRow({ rule, index, last, disabled, edit }: RuleRowProps) {
  const n = index + 1;
  const update = (change: Partial<SimulatorRule>) =>
    edit((rules) => rules.map((current, at) => (at === index ? { ...current, ...change } : current)));
  const swap = (other: number) =>
    edit((rules) => {
      const next = [...rules];
      [next[index], next[other]] = [next[other], next[index]];
      return next;
    });
  return (
    <TableRow>
      <TableCell>
        <Switch
          aria-label={`Enable rule ${n}`}
          nativeButton
          render={<button type="button" />}
          disabled={disabled}
          checked={rule.enabled}
          onCheckedChange={(enabled) => update({ enabled })}
        />
      </TableCell>
      <TableCell>
        <NativeSelect
          aria-label={`Rule ${n} match format`}
          disabled={disabled}
          value={rule.matchFormat}
          onChange={(event) => update({ matchFormat: event.target.value as PayloadFormat })}
        >
          <Options options={MATCH_FORMATS} />
        </NativeSelect>
      </TableCell>
      <TableCell>
        <Input
          aria-label={`Rule ${n} match`}
          className="min-w-28 font-mono"
          disabled={disabled}
          value={rule.match}
          onChange={(event) => update({ match: event.target.value })}
        />
      </TableCell>
      <TableCell>
        <NativeSelect
          aria-label={`Rule ${n} reply format`}
          disabled={disabled}
          value={rule.replyFormat}
          onChange={(event) => update({ replyFormat: event.target.value as ReplyFormat })}
        >
          <Options options={REPLY_FORMATS} />
        </NativeSelect>
      </TableCell>
      <TableCell>
        <Input
          aria-label={`Rule ${n} reply`}
          className="min-w-28 font-mono"
          disabled={disabled || rule.replyFormat === "none"}
          value={rule.reply}
          onChange={(event) => update({ reply: event.target.value })}
        />
      </TableCell>
      <TableCell>
        <NumberInput
          aria-label={`Rule ${n} delay`}
          className="min-w-20"
          min={0}
          max={60000}
          disabled={disabled}
          value={rule.delay}
          onNumberChange={(delay) => update({ delay })}
        />
      </TableCell>
      <TableCell>
        <div className="flex gap-1">
          <Button
            variant="ghost"
            size="icon-sm"
            aria-label={`Move rule ${n} up`}
            disabled={disabled || index === 0}
            onClick={() => swap(index - 1)}
          >
            <ArrowUpIcon aria-hidden="true" />
          </Button>
          <Button
            variant="ghost"
            size="icon-sm"
            aria-label={`Move rule ${n} down`}
            disabled={disabled || last}
            onClick={() => swap(index + 1)}
          >
            <ArrowDownIcon aria-hidden="true" />
          </Button>
          <Button
            variant="ghost"
            size="icon-sm"
            aria-label={`Remove rule ${n}`}
            disabled={disabled}
            onClick={() => edit((rules) => rules.filter((_, at) => at !== index))}
          >
            <Trash2Icon aria-hidden="true" />
          </Button>
        </div>
      </TableCell>
    </TableRow>
  );
});

/** The rules in priority order, each row with its controls and its place-changing buttons. */
export function SimulatorRuleTable({ rules, onChange, disabled }: SimulatorRuleTableProps) {
  return (
    // Its container scrolls sideways, and a scroll container in the dialog's column would give up
    // height and scroll on its own too: the rules keep their room and the dialog's body scrolls.
    <Table aria-label="Simulator rules" containerClassName="shrink-0">
      <TableHeader>
        <TableRow>
          {["Enabled", "Match format", "Match value", "Reply format", "Reply value", "Delay (ms)", "Actions"].map(
            (header) => (
              <TableHead key={header}>{header}</TableHead>
            ),
          )}
        </TableRow>
      </TableHeader>
      <TableBody>
        {rules.map((rule, index) => (
          // Rules have no identity of their own; a row is its place in the list.
          <RuleRow
            key={index}
            rule={rule}
            index={index}
            last={index === rules.length - 1}
            disabled={disabled}
            edit={onChange}
          />
        ))}
      </TableBody>
    </Table>
  );
}

export interface UnmatchedReplyFieldsProps {
  fallback: FallbackReply | undefined;
  onChange(fallback: FallbackReply): void;
  disabled: boolean;
}

/** The reply to requests that no rule matches; a change always writes a complete reply. */
export function UnmatchedReplyFields({ fallback, onChange, disabled }: UnmatchedReplyFieldsProps) {
  const id = useId();
  const shown = fallback ?? DEFAULT_FALLBACK;
  const update = (change: Partial<FallbackReply>) => onChange({ ...shown, ...change });
  return (
    <div className="grid gap-3 sm:grid-cols-3">
      <Field>
        <FieldLabel htmlFor={`${id}-unmatched`}>Unmatched requests</FieldLabel>
        <NativeSelect
          id={`${id}-unmatched`}
          className="w-full"
          disabled={disabled}
          value={shown.format}
          onChange={(event) => update({ format: event.target.value as ReplyFormat })}
        >
          <Options options={UNMATCHED_FORMATS} />
        </NativeSelect>
      </Field>
      {shown.format !== "none" && (
        <Field>
          <FieldLabel htmlFor={`${id}-default-reply`}>Default reply</FieldLabel>
          <Input
            id={`${id}-default-reply`}
            className="font-mono"
            disabled={disabled}
            value={shown.value}
            onChange={(event) => update({ value: event.target.value })}
          />
        </Field>
      )}
      {shown.format === "text" && (
        <Field>
          <FieldLabel htmlFor={`${id}-default-ending`}>Default reply line ending</FieldLabel>
          <NativeSelect
            id={`${id}-default-ending`}
            className="w-full"
            disabled={disabled}
            value={shown.ending}
            onChange={(event) => update({ ending: event.target.value as LineEnding })}
          >
            <Options options={ENDINGS} />
          </NativeSelect>
        </Field>
      )}
    </div>
  );
}
