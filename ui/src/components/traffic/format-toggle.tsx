// Small outline toggle groups of the traffic controls. Exactly one item stays
// pressed: pressing the pressed item again changes nothing.
import { ToggleGroup, ToggleGroupItem } from "@/components/ui/toggle-group";
import type { PayloadView } from "@/lib/traffic-rows";

export interface ChoiceToggleProps<Value extends string> {
  label: string;
  options: readonly { value: Value; text: string }[];
  value: Value;
  onChange: (value: Value) => void;
}

export function ChoiceToggle<Value extends string>({ label, options, value, onChange }: ChoiceToggleProps<Value>) {
  return (
    <ToggleGroup<Value>
      aria-label={label}
      variant="outline"
      size="sm"
      spacing={0}
      value={[value]}
      onValueChange={(pressed) => {
        const next = pressed.find((item) => item !== value);
        if (next !== undefined) onChange(next);
      }}
    >
      {options.map((option) => (
        <ToggleGroupItem<Value> key={option.value} value={option.value}>
          {option.text}
        </ToggleGroupItem>
      ))}
    </ToggleGroup>
  );
}

const FORMAT_OPTIONS = [
  { value: "text", text: "Text" },
  { value: "hex", text: "Hex" },
] as const;

export function FormatToggle({
  label,
  value,
  onChange,
}: {
  label: string;
  value: PayloadView;
  onChange: (value: PayloadView) => void;
}) {
  return <ChoiceToggle<PayloadView> label={label} options={FORMAT_OPTIONS} value={value} onChange={onChange} />;
}
