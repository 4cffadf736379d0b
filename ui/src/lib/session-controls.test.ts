import { describe, expect, it } from "vitest";
import {
  baudValue,
  connectButton,
  isBaudValid,
  isPortUnavailable,
  isUsbPcapMissing,
  monitorButton,
  monitorCandidates,
  portPlaceholder,
  statusBadge,
  toolbarEnabling,
  type ControlButtonInput,
  type MonitorButtonInput,
} from "./session-controls";
import type { LiveSession } from "./types";

const control: LiveSession = { id: 3, port: "COM3", mode: "control" };
const monitor: LiveSession = { id: 4, port: "COM7", mode: "monitor" };

describe("baud rule", () => {
  it.each([
    ["9600", true],
    ["0009600", true],
    ["4294967295", true],
    ["1", true],
    ["", false],
    ["0", false],
    ["96 00", false],
    ["-1", false],
    ["1e5", false],
    ["4294967296", false],
    ["9600.0", false],
    [" 9600", false],
    ["１２", false],
    ["99999999999999999999999", false],
  ])("%j valid: %s", (text, valid) => {
    expect(isBaudValid(baudValue(text))).toBe(valid);
  });

  it("reads leading zeros as decimal", () => {
    expect(baudValue("0009600")).toBe(9600);
    expect(baudValue("12a")).toBe(0);
  });
});

describe("monitorCandidates", () => {
  it("offers only USB identities, compared in upper case", () => {
    const com1 = { name: "COM1", label: "Communications Port", identity: "ACPI\\PNP0501\\1" };
    const com7 = { name: "COM7", label: "USB Serial Port", identity: "usb\\vid_0403&pid_6001\\a1" };
    const com9 = { name: "COM9", label: "Virtual", identity: "COM0COM\\PORT\\CNCA0" };
    expect(monitorCandidates([com1, com7, com9])).toEqual([com7]);
  });
});

describe("keyed prefixes", () => {
  it.each([
    ["Port unavailable: COM3 is in use by another application.", true, false],
    ["port unavailable: lower case is not the back end's text", false, false],
    ["USBPcap is unavailable. Install it separately and complete its Windows setup before capturing.", false, true],
    ["Could not open COM3. Port unavailable: inside", false, false],
  ])("%j", (text, port, usbpcap) => {
    expect(isPortUnavailable(text)).toBe(port);
    expect(isUsbPcapMissing(text)).toBe(usbpcap);
  });
});

describe("connect button", () => {
  const idle: ControlButtonInput = { desktop: true, busy: false, live: null, baudValid: true, deviceSelected: true, webSerialAvailable: false };
  it.each<[string, Partial<ControlButtonInput>, string, string, string, boolean]>([
    ["idle and ready", {}, "plug-zap", "Connect", "start", false],
    ["no device selected", { deviceSelected: false }, "plug-zap", "Connect", "start", true],
    ["baud not valid", { baudValid: false }, "plug-zap", "Connect", "start", true],
    ["connecting", { busy: true }, "plug-zap", "Connecting…", "none", true],
    ["a Monitor start under way", { busy: true, deviceSelected: false }, "plug-zap", "Connecting…", "none", true],
    ["disconnecting", { busy: true, live: control }, "plug", "Disconnecting…", "none", true],
    ["Control live", { live: control }, "plug", "Disconnect", "stop", false],
    ["Control live with a bad baud text still disconnects", { live: control, baudValid: false, deviceSelected: false }, "plug", "Disconnect", "stop", false],
    ["Monitor live", { live: monitor }, "plug-zap", "Connect", "start", true],
    ["Monitor stopping", { live: monitor, busy: true }, "plug-zap", "Connect", "start", true],
    ["browser with Web Serial", { desktop: false, deviceSelected: false, webSerialAvailable: true }, "plug-zap", "Choose serial port", "start", false],
    ["browser without Web Serial", { desktop: false, webSerialAvailable: false }, "plug-zap", "Choose serial port", "start", true],
  ])("%s", (_name, change, icon, text, action, disabled) => {
    expect(connectButton({ ...idle, ...change })).toEqual({ icon, text, action, disabled });
  });
});

describe("monitor button", () => {
  const idle: MonitorButtonInput = { desktop: true, busy: false, live: null, loading: false, deviceSelected: true };
  it.each<[string, Partial<MonitorButtonInput>, string, string, string, boolean]>([
    ["idle and ready", {}, "play", "Start monitoring", "start", false],
    ["list loading", { loading: true }, "play", "Start monitoring", "start", true],
    ["no device selected", { deviceSelected: false }, "play", "Start monitoring", "start", true],
    ["browser mode", { desktop: false }, "play", "Start monitoring", "start", true],
    ["starting", { busy: true }, "play", "Starting…", "none", true],
    ["stopping", { busy: true, live: monitor }, "square", "Stopping…", "none", true],
    ["Monitor live", { live: monitor, loading: true, deviceSelected: false }, "square", "Stop monitoring", "stop", false],
    ["Control live", { live: control }, "play", "Start monitoring", "start", true],
    ["Control disconnecting", { live: control, busy: true }, "play", "Start monitoring", "start", true],
  ])("%s", (_name, change, icon, text, action, disabled) => {
    expect(monitorButton({ ...idle, ...change })).toEqual({ icon, text, action, disabled });
  });
});

describe("toolbar enabling", () => {
  const none = { live: false, busy: false, fileBusy: false, hasMetadata: true, documentOpen: false };
  it.each([
    ["nothing under way", {}, false, false],
    ["session live", { live: true }, true, true],
    ["file busy", { fileBusy: true }, true, true],
    ["busy", { busy: true }, true, true],
    ["no metadata", { hasMetadata: false }, false, true],
    ["document open", { documentOpen: true }, false, true],
  ])("%s", (_name, change, openDisabled, saveDisabled) => {
    const result = toolbarEnabling({ ...none, ...change });
    expect(result.openDisabled).toBe(openDisabled);
    expect(result.saveDisabled).toBe(saveDisabled);
    expect(result.recordingDisabled).toBe(openDisabled);
    expect(result.simulatorDisabled).toBe(openDisabled);
  });
});

describe("status badge and placeholder", () => {
  it.each([
    [null, "control", null, "Disconnected"],
    [null, "monitor", null, "Idle"],
    [monitor, "control", "circle-dot", "COM7 monitoring"],
    [monitor, "monitor", "circle-dot", "COM7 monitoring"],
    [control, "monitor", "plug", "COM3 connected"],
  ] as const)("%o on %s", (live, tab, icon, text) => {
    expect(statusBadge(live, tab)).toMatchObject({ icon, text });
  });

  it.each([
    [true, 3, "Looking for ports…"],
    [false, 2, "Select a port"],
    [false, 0, "No ports available"],
  ])("loading %s with %d ports", (loading, count, text) => {
    expect(portPlaceholder(loading, count)).toBe(text);
  });
});
