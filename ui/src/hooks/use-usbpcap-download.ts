import { useState } from "react";

import { errorMessage } from "@/backend/bridge";
import type { DesktopBackend } from "@/backend/desktop-backend";

export interface UsbPcapDownload {
  /** Why the download page did not open, or "". */
  message: string;
  clear(): void;
  /** Opens the USBPcap download page. */
  open(): Promise<void>;
}

/** The Monitor tab's link to the USBPcap download and what went wrong opening it. */
export function useUsbPcapDownload(backend: Pick<DesktopBackend, "openUsbPcapDownload">): UsbPcapDownload {
  const [message, setMessage] = useState("");

  const open = async () => {
    setMessage("");
    try {
      await backend.openUsbPcapDownload();
    } catch (error) {
      setMessage(errorMessage(error));
    }
  };

  return { message, clear: () => setMessage(""), open };
}
