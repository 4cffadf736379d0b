import { invokeCommand } from "@/backend/bridge";
import type {
  Device,
  PollResult,
  RecordingOptions,
  SessionBackend,
  SessionFile,
  Settings,
  VirtualPair,
} from "@/lib/types";

/**
 * One method per command of the desktop program. Argument keys are sent exactly as the commands
 * decode them, in their decoding order.
 */
export const desktopBackend = {
  devices: () => invokeCommand<Device[]>("list_serial"),
  listOwnedVirtualPairs: () => invokeCommand<VirtualPair[]>("list_owned_virtual_pairs"),
  deleteVirtualPair: (identity: string, token: string) =>
    invokeCommand<null>("delete_virtual_pair", { identity, token }).then(() => undefined),
  createVirtualPair: () => invokeCommand<VirtualPair>("create_virtual_pair"),
  monitorPorts: () => invokeCommand<Device[]>("list_monitor_ports"),
  openUsbPcapDownload: () => invokeCommand<null>("open_usbpcap_download").then(() => undefined),
  pickRecordingFolder: () => invokeCommand<string | null>("pick_recording_folder"),
  startMonitor: (device: Device, recording: RecordingOptions | null) =>
    invokeCommand<number>("start_monitor", { device, backend: "usbPcap", recording }),
  /** Without `recording` the key is left out: the simulator's session never records. */
  connect: (device: Device, settings: Settings, recording?: RecordingOptions | null) =>
    invokeCommand<number>(
      "connect_serial",
      recording === undefined ? { device, settings } : { device, settings, recording },
    ),
  poll: (sessionId: number) => invokeCommand<PollResult>("poll_serial", { sessionId }),
  send: (sessionId: number, bytes: number[]) =>
    invokeCommand<null>("send_serial", { sessionId, bytes }).then(() => undefined),
  disconnect: (sessionId: number) => invokeCommand<PollResult>("disconnect_serial", { sessionId }),
  saveSession: (document: SessionFile) => invokeCommand<boolean>("save_session_file", { document }),
  openSession: () => invokeCommand<SessionFile | null>("open_session_file"),
} satisfies SessionBackend & { [method: string]: (...args: never[]) => Promise<unknown> };

export type DesktopBackend = typeof desktopBackend;
