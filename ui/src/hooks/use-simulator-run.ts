import { useCallback, useRef, useState } from "react";

import type { RulesEdit } from "@/components/simulator/simulator-profile-form";
import { runSimulator, StopHandle, type EngineView, type SimulatorBackend } from "@/lib/simulator/engine";
import { defaultProfile, type SimulatorProfile } from "@/lib/simulator/profile";
import { openSavedProfile, saveProfile } from "@/lib/simulator/storage";
import type { Device } from "@/lib/types";

export interface SimulatorRun extends EngineView {
  profile: SimulatorProfile;
  setProfile(profile: SimulatorProfile): void;
  editRules: RulesEdit;
  /** Merges into the status, error and log; the pair actions write here too. */
  show(change: Partial<EngineView>): void;
  /** Stores the profile on this computer. */
  store(): void;
  /** Replaces the profile with the stored one. */
  openStored(): void;
  /** Runs the engine on `port` until it stops; a second start while one runs does nothing. */
  start(port: Device, testPort: Device | null): Promise<void>;
  /** Asks the running engine to stop. */
  stop(): void;
}

const IDLE_VIEW: EngineView = { running: false, status: "", error: "", log: [] };

/** The simulator's profile, its storage, and the engine with what it shows. */
export function useSimulatorRun(backend: SimulatorBackend): SimulatorRun {
  const [profile, setProfile] = useState<SimulatorProfile>(defaultProfile);
  // Status, error and log are shared by the engine and the pair actions; never both at once.
  const [view, setView] = useState<EngineView>(IDLE_VIEW);
  const stopHandle = useRef<StopHandle | null>(null);

  const editRules = useCallback<RulesEdit>(
    (change) => setProfile((current) => ({ ...current, rules: change(current.rules) })),
    [],
  );
  const show = (change: Partial<EngineView>) => setView((current) => ({ ...current, ...change }));
  const clearMessages = () => show({ error: "", status: "" });

  function store() {
    clearMessages();
    const saved = saveProfile(profile);
    show(saved.ok ? { status: "Profile saved on this computer." } : { error: saved.error });
  }

  function openStored() {
    clearMessages();
    const opened = openSavedProfile();
    if (!opened.ok) {
      show({ error: opened.error });
      return;
    }
    setProfile(opened.profile);
    show({ status: "Profile opened." });
  }

  async function start(port: Device, testPort: Device | null) {
    if (stopHandle.current !== null) return;
    const stop = new StopHandle();
    stopHandle.current = stop;
    await runSimulator({ profile, port, testPort, backend, stop, update: show });
    stopHandle.current = null;
  }

  return {
    ...view,
    profile,
    setProfile,
    editRules,
    show,
    store,
    openStored,
    start,
    stop: () => stopHandle.current?.request(),
  };
}
