import { useState } from "react";

import { errorMessage } from "@/backend/bridge";
import type { EngineView } from "@/lib/simulator/engine";
import { pairView, portToOpen, rechoosePair, type PairView } from "@/lib/simulator/pairs";
import { forgetSavedPair, loadSavedPair, savePair } from "@/lib/simulator/storage";
import type { Device, VirtualPair } from "@/lib/types";

/** The pair commands the simulator needs; `desktopBackend` provides them. */
export interface VirtualPairBackend {
  listOwnedVirtualPairs(): Promise<VirtualPair[]>;
  createVirtualPair(): Promise<VirtualPair>;
  deleteVirtualPair(identity: string, token: string): Promise<unknown>;
}

export interface VirtualPairOptions {
  /** The Control port list. */
  ports: readonly Device[];
  /** Re-reads the Control port list; never rejects. */
  refresh(): Promise<void>;
  /** Shows a status or error line; the pair actions share it with the engine. */
  show(change: Partial<EngineView>): void;
  /** The engine runs: pair actions wait. */
  running: boolean;
}

export type PairAction = "create" | "delete" | null;

export interface VirtualPairs extends PairView {
  /** The pairs this program created, as last listed. */
  owned: VirtualPair[];
  /** The pair in use, kept across restarts; null for none. */
  chosen: VirtualPair | null;
  /** The pair action under way. */
  action: PairAction;
  /** The simulator port picked in existing-pair mode. */
  existingPort: string;
  setExistingPort(identity: string): void;
  /** Lists the owned pairs again and re-reads the port list. */
  reload(): Promise<void>;
  /** Chooses the owned pair with `ownership` and saves the choice. */
  choose(ownership: string): void;
  create(): Promise<void>;
  /** Deletes the listed chosen pair. */
  remove(): Promise<void>;
  /** Switches between the managed pair and an existing pair. */
  toggleExisting(): void;
}

/**
 * The program's own virtual pairs: which one is chosen (remembered on this computer), creating and
 * deleting them, and the ports the simulator works with. One pair action runs at a time.
 */
export function useVirtualPairs(backend: VirtualPairBackend, options: VirtualPairOptions): VirtualPairs {
  const { ports, refresh, show, running } = options;
  const [chosen, setChosen] = useState<VirtualPair | null>(loadSavedPair);
  const [owned, setOwned] = useState<VirtualPair[]>([]);
  const [existingPort, setExistingPort] = useState("");
  const [useExisting, setUseExisting] = useState(false);
  const [action, setAction] = useState<PairAction>(null);

  const view = pairView(chosen, useExisting, existingPort, ports, owned);
  const busy = running || action !== null;
  const clearMessages = () => show({ error: "", status: "" });

  async function reload() {
    try {
      const pairs = await backend.listOwnedVirtualPairs();
      setOwned(pairs);
      setChosen((current) => rechoosePair(current, pairs));
      await refresh();
    } catch (failure) {
      show({ error: errorMessage(failure) });
    }
  }

  function choose(ownership: string) {
    const pair = owned.find((candidate) => candidate.ownership === ownership);
    if (!pair) return;
    setChosen(pair);
    const saved = savePair(pair);
    show({ status: "", error: saved.ok ? "" : saved.error });
  }

  async function create() {
    if (busy) return;
    setAction("create");
    clearMessages();
    try {
      const pair = await backend.createVirtualPair();
      setChosen(pair);
      const saved = savePair(pair);
      setUseExisting(false);
      show({
        status: `Virtual port created. Connect your test application to ${portToOpen(pair.peer)}.`,
        error: saved.ok ? "" : saved.error,
      });
      await reload();
    } catch (failure) {
      show({ error: errorMessage(failure) });
    }
    setAction(null);
  }

  async function remove() {
    const pair = view.listedPair;
    if (pair === null || pair.ownership === null || busy) return;
    const ownership = pair.ownership;
    setAction("delete");
    clearMessages();
    try {
      await backend.deleteVirtualPair(pair.simulator.identity, ownership);
      const remaining = owned.filter((candidate) => candidate.ownership !== ownership);
      setOwned(remaining);
      setChosen(remaining[0] ?? null);
      forgetSavedPair(ownership);
      show({ status: `Virtual COM port ${pair.peer.name} deleted.` });
      await reload();
    } catch (failure) {
      show({ error: errorMessage(failure) });
    }
    setAction(null);
  }

  function toggleExisting() {
    setUseExisting(!useExisting);
    clearMessages();
  }

  return {
    ...view,
    owned,
    chosen,
    action,
    existingPort,
    setExistingPort,
    reload,
    choose,
    create,
    remove,
    toggleExisting,
  };
}
