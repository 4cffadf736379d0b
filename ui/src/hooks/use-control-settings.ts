import { useState } from "react";

import { baudValue, isBaudValid } from "@/lib/session-controls";
import type { Settings } from "@/lib/types";

const INITIAL_SETTINGS: Settings = { baud: 115200, dataBits: 8, parity: "none", stopBits: 1, flowControl: "none" };

export interface ControlSettings {
  /** The chosen line settings; the baud rate in use is the typed `baudText`, not their `baud`. */
  settings: Settings;
  /** The baud rate as typed. */
  baudText: string;
  setBaudText(text: string): void;
  change(change: Partial<Settings>): void;
  /** The typed baud rate is a number the back end accepts. */
  baudValid: boolean;
  /** The settings a new session opens with: the chosen ones at the typed baud rate. */
  forSession(): Settings;
}

/** The Control tab's line settings, with the baud rate kept as the user types it. */
export function useControlSettings(): ControlSettings {
  const [settings, setSettings] = useState<Settings>(INITIAL_SETTINGS);
  const [baudText, setBaudText] = useState(String(INITIAL_SETTINGS.baud));
  const baud = baudValue(baudText);

  return {
    settings,
    baudText,
    setBaudText,
    change: (change) => setSettings((old) => ({ ...old, ...change })),
    baudValid: isBaudValid(baud),
    forSession: () => ({
      baud,
      dataBits: settings.dataBits,
      parity: settings.parity,
      stopBits: settings.stopBits,
      flowControl: settings.flowControl,
    }),
  };
}
