// Which ports the simulator dialog works with, derived from the chosen pair and the port list.
import type { Device, VirtualPair } from "@/lib/types";

export interface PairView {
  /** A chosen pair exists and existing-pair mode is off. */
  managed: boolean;
  /** Managed mode: the chosen pair's peer as listed. */
  testPort: Device | null;
  /** The port the engine opens. */
  simulatorPort: Device | null;
  /** Managed mode: the owned pair with the chosen pair's ownership. */
  listedPair: VirtualPair | null;
}

export function pairView(
  chosen: VirtualPair | null,
  useExisting: boolean,
  existingPort: string,
  ports: readonly Device[],
  owned: readonly VirtualPair[],
): PairView {
  const listed = (identity: string) => ports.find((port) => port.identity === identity) ?? null;
  if (chosen !== null && !useExisting) {
    const testPort = listed(chosen.peer.identity);
    return {
      managed: true,
      testPort,
      simulatorPort: testPort ? listed(chosen.simulator.identity) : null,
      listedPair: owned.find((pair) => pair.ownership === chosen.ownership) ?? null,
    };
  }
  const existing = existingPort === chosen?.simulator.identity ? null : listed(existingPort);
  return { managed: false, testPort: null, simulatorPort: existing, listedPair: null };
}

/**
 * A port as the page names it where it tells the user which port to open: the COM name with the
 * inventory's label, which holds the device path (a Linux program opens the path, not the name).
 */
export function portToOpen(port: Device): string {
  return `${port.name} (${port.label})`;
}

/**
 * The pair to use after the owned pairs were listed again: the same pair by ownership, else the
 * first owned one. A pair without ownership cannot be matched and is kept as it is.
 */
export function rechoosePair(chosen: VirtualPair | null, owned: readonly VirtualPair[]): VirtualPair | null {
  if (chosen !== null && chosen.ownership === null) {
    return chosen;
  }
  const same = chosen === null ? undefined : owned.find((pair) => pair.ownership === chosen.ownership);
  return same ?? owned[0] ?? null;
}
