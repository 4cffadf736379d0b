import { useState } from "react";

import { Input } from "@/components/ui/input";

type InputProps = Omit<React.ComponentProps<typeof Input>, "type" | "value" | "onChange" | "onFocus" | "onBlur">;

export interface NumberInputProps extends InputProps {
  /** The stored number. */
  value: number;
  /** Called with the number read from the text after each edit; an empty text reads as 0. */
  onNumberChange(value: number): void;
}

/**
 * A number input over a stored number. While it has the focus it shows what the user typed, so
 * an emptied field stays empty (instead of showing the 0 it stores) and typing after it does not
 * join that 0; once the focus leaves it shows the stored number again.
 */
export function NumberInput({ value, onNumberChange, ...props }: NumberInputProps) {
  // The text typed since the field took the focus; null while it has none or nothing was typed.
  const [typed, setTyped] = useState<string | null>(null);
  const [focused, setFocused] = useState(false);
  return (
    <Input
      {...props}
      type="number"
      value={focused && typed !== null ? typed : String(value)}
      onFocus={() => setFocused(true)}
      onBlur={() => {
        setFocused(false);
        setTyped(null);
      }}
      onChange={(event) => {
        const text = event.target.value;
        if (focused) setTyped(text);
        onNumberChange(Number(text));
      }}
    />
  );
}
