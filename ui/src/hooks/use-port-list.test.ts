import { act, renderHook } from "@testing-library/react";
import { describe, expect, it } from "vitest";

import type { Device } from "@/lib/types";

import { usePortList, type PortListOptions } from "./use-port-list";

const COM3: Device = { name: "COM3", label: "USB Serial Device (/dev/ttyACM0)", identity: "USB\\VID_2E8A&PID_000A\\E6614C" };
const COM4: Device = { name: "COM4", label: "Communications Port (/dev/ttyS0)", identity: "ACPI\\PNP0501\\1" };

/** A list whose reads the test answers one by one, in any order. */
function scriptedList(options: Partial<PortListOptions> = {}) {
  const reads: Array<{ resolve(ports: Device[]): void; reject(error: Error): void }> = [];
  const errors: string[] = [];
  const hook = renderHook(() =>
    usePortList({
      load: () => new Promise<Device[]>((resolve, reject) => reads.push({ resolve, reject })),
      onError: (text) => errors.push(text),
      loadOnMount: false,
      emptyOnFailure: false,
      ...options,
    }),
  );
  return { hook, reads, errors };
}

describe("usePortList", () => {
  it("applies only the latest read when an older one answers last", async () => {
    const { hook, reads } = scriptedList();
    act(() => void hook.result.current.refresh());
    act(() => void hook.result.current.refresh());
    await act(async () => reads[1].resolve([COM4]));
    expect(hook.result.current.loading).toBe(false);
    await act(async () => reads[0].resolve([COM3]));
    expect(hook.result.current.ports).toEqual([COM4]);
    expect(hook.result.current.loading).toBe(false);
  });

  it.each([
    ["keeps", false, [COM3, COM4]],
    ["empties", true, []],
  ])("%s the old list when a read fails", async (_name, emptyOnFailure, expected) => {
    const { hook, reads, errors } = scriptedList({ emptyOnFailure });
    act(() => void hook.result.current.refresh());
    await act(async () => reads[0].resolve([COM3, COM4]));
    act(() => hook.result.current.select(COM4.identity));
    act(() => void hook.result.current.refresh());
    await act(async () => reads[1].reject(new Error("Could not list ports.")));
    expect(hook.result.current.ports).toEqual(expected);
    expect(hook.result.current.selection).toBe(COM4.identity);
    expect(hook.result.current.loading).toBe(false);
    expect(errors).toEqual(["", "", "Could not list ports."]);
  });

  it("reads once at mount and ignores the answer once unmounted", async () => {
    const { hook, reads, errors } = scriptedList({ loadOnMount: true });
    expect(reads).toHaveLength(1);
    expect(hook.result.current.loading).toBe(true);
    hook.unmount();
    await act(async () => reads[0].reject(new Error("late")));
    expect(errors).toEqual([""]);
  });
});
