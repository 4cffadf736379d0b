// Rules that decide what the session controls of the page show and allow. All pure: the page
// draws from the values returned here.
import type { Device, LiveSession } from "./types";

export const BAUD_MAX = 4_294_967_295;

/** The baud text as a number when it holds ASCII digits only (leading zeros allowed), else 0. */
export function baudValue(text: string): number {
  return /^[0-9]+$/.test(text) ? Number(text) : 0;
}

export function isBaudValid(value: number): boolean {
  return Number.isInteger(value) && value >= 1 && value <= BAUD_MAX;
}

/** Ports that can be captured: USB devices, recognised by their identity in any letter case. */
export function monitorCandidates(ports: readonly Device[]): Device[] {
  return ports.filter((port) => port.identity.toUpperCase().startsWith("USB\\VID_"));
}

/** A port that another application holds (or that is gone or restricted). */
export const PORT_UNAVAILABLE_PREFIX = "Port unavailable:";
/** The capture driver is missing or not set up. */
export const USBPCAP_UNAVAILABLE_PREFIX = "USBPcap is unavailable.";
export const USBPCAP_INSTALL_HINT = "USBPcap is required for Monitor. Install it, restart Windows, and try again.";

export function isPortUnavailable(error: string): boolean {
  return error.startsWith(PORT_UNAVAILABLE_PREFIX);
}

export function isUsbPcapMissing(error: string): boolean {
  return error.startsWith(USBPCAP_UNAVAILABLE_PREFIX);
}

export type ButtonIcon = "plug" | "plug-zap" | "play" | "square";

export interface SessionButton {
  icon: ButtonIcon;
  text: string;
  /** What pressing it does; "none" while a start or stop is under way. */
  action: "start" | "stop" | "none";
  disabled: boolean;
}

export interface ControlButtonInput {
  desktop: boolean;
  busy: boolean;
  live: LiveSession | null;
  baudValid: boolean;
  deviceSelected: boolean;
  webSerialAvailable: boolean;
}

/** The Control tab's connect button. */
export function connectButton(input: ControlButtonInput): SessionButton {
  const controlLive = input.live?.mode === "control";
  const monitorLive = input.live?.mode === "monitor";
  const disabled =
    input.busy ||
    monitorLive ||
    (!controlLive &&
      (!input.baudValid || (input.desktop ? !input.deviceSelected : !input.webSerialAvailable)));
  if (input.busy && !monitorLive && controlLive) {
    return { icon: "plug", text: "Disconnecting…", action: "none", disabled };
  }
  if (input.busy && !monitorLive) {
    return { icon: "plug-zap", text: "Connecting…", action: "none", disabled };
  }
  if (controlLive) return { icon: "plug", text: "Disconnect", action: "stop", disabled };
  if (input.desktop) return { icon: "plug-zap", text: "Connect", action: "start", disabled };
  return { icon: "plug-zap", text: "Choose serial port", action: "start", disabled };
}

export interface MonitorButtonInput {
  desktop: boolean;
  busy: boolean;
  live: LiveSession | null;
  loading: boolean;
  deviceSelected: boolean;
}

/** The Monitor tab's start button. */
export function monitorButton(input: MonitorButtonInput): SessionButton {
  const controlLive = input.live?.mode === "control";
  const monitorLive = input.live?.mode === "monitor";
  const disabled =
    input.busy ||
    controlLive ||
    (!monitorLive && (!input.desktop || input.loading || !input.deviceSelected));
  if (input.busy && !controlLive && monitorLive) {
    return { icon: "square", text: "Stopping…", action: "none", disabled };
  }
  if (input.busy && !controlLive) {
    return { icon: "play", text: "Starting…", action: "none", disabled };
  }
  if (monitorLive) return { icon: "square", text: "Stop monitoring", action: "stop", disabled };
  return { icon: "play", text: "Start monitoring", action: "start", disabled };
}

export interface ToolbarInput {
  live: boolean;
  busy: boolean;
  fileBusy: boolean;
  hasMetadata: boolean;
  documentOpen: boolean;
}

export interface ToolbarEnabling {
  openDisabled: boolean;
  saveDisabled: boolean;
  recordingDisabled: boolean;
  simulatorDisabled: boolean;
}

/** Which buttons of the desktop toolbar are disabled. */
export function toolbarEnabling(input: ToolbarInput): ToolbarEnabling {
  const sessionWork = input.live || input.fileBusy || input.busy;
  return {
    openDisabled: sessionWork,
    saveDisabled: sessionWork || !input.hasMetadata || input.documentOpen,
    recordingDisabled: sessionWork,
    simulatorDisabled: sessionWork,
  };
}

export interface StatusBadge {
  icon: "circle-dot" | "plug" | null;
  text: string;
  live: boolean;
}

/** The header's session status. */
export function statusBadge(live: LiveSession | null, tab: "control" | "monitor"): StatusBadge {
  if (live?.mode === "monitor") return { icon: "circle-dot", text: `${live.port} monitoring`, live: true };
  if (live?.mode === "control") return { icon: "plug", text: `${live.port} connected`, live: true };
  return { icon: null, text: tab === "monitor" ? "Idle" : "Disconnected", live: false };
}

/** First option of a port select. */
export function portPlaceholder(loading: boolean, portCount: number): string {
  if (loading) return "Looking for ports…";
  return portCount > 0 ? "Select a port" : "No ports available";
}
