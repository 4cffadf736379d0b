import { useCallback, useState } from "react";

import type { SessionMode } from "@/lib/types";

export interface ModeErrors {
  control: string;
  monitor: string;
  /** Sets the error shown in the tab of `mode`; "" clears it. */
  set(mode: SessionMode, text: string): void;
}

/** The error text of each tab; each stays until its tab's next start or refresh. */
export function useModeErrors(): ModeErrors {
  const [control, setControl] = useState("");
  const [monitor, setMonitor] = useState("");
  const set = useCallback((mode: SessionMode, text: string) => {
    if (mode === "monitor") setMonitor(text);
    else setControl(text);
  }, []);
  return { control, monitor, set };
}
