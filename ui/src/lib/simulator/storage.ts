// The simulator's two local-storage entries: the saved profile and the chosen virtual pair. Both
// are read back defensively: the webview's storage may hold anything an older page wrote.
import { errorMessage } from "@/backend/bridge";
import { compileSimulatorProfile, type SimulatorProfile } from "@/lib/simulator/profile";
import type { VirtualPair } from "@/lib/types";

export const PROFILE_KEY = "wrenport-simulator-profile-v1";
export const PAIR_KEY = "wrenport-simulator-pair-v1";

export type StorageResult = { ok: true } | { ok: false; error: string };
export type OpenedProfile = { ok: true; profile: SimulatorProfile } | { ok: false; error: string };

function readEntry(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

// A write can fail (storage full or switched off); the caller shows the browser's text.
function writeEntry(key: string, text: string): StorageResult {
  try {
    window.localStorage.setItem(key, text);
    return { ok: true };
  } catch (failure) {
    return { ok: false, error: errorMessage(failure) };
  }
}

/** Stores the profile in place of the saved one, only when it compiles. */
export function saveProfile(profile: SimulatorProfile): StorageResult {
  const compiled = compileSimulatorProfile(profile);
  if (!compiled.ok) {
    return compiled;
  }
  return writeEntry(PROFILE_KEY, JSON.stringify(profile));
}

/** The saved profile, when there is one, it parses as JSON and it compiles. */
export function openSavedProfile(): OpenedProfile {
  const text = readEntry(PROFILE_KEY);
  if (text === null) {
    return { ok: false, error: "No simulator profile has been saved." };
  }
  let profile: unknown;
  try {
    profile = JSON.parse(text);
  } catch (failure) {
    return { ok: false, error: errorMessage(failure) };
  }
  const compiled = compileSimulatorProfile(profile);
  return compiled.ok ? { ok: true, profile: profile as SimulatorProfile } : compiled;
}

function identityIsText(device: unknown): boolean {
  return typeof device === "object" && device !== null && typeof (device as { identity?: unknown }).identity === "string";
}

/** The saved pair; none when missing, not JSON, or when either endpoint's identity is not a text. */
export function loadSavedPair(): VirtualPair | null {
  const text = readEntry(PAIR_KEY);
  if (text === null) {
    return null;
  }
  let pair: unknown;
  try {
    pair = JSON.parse(text);
  } catch {
    return null;
  }
  if (typeof pair !== "object" || pair === null) {
    return null;
  }
  const { simulator, peer } = pair as { simulator?: unknown; peer?: unknown };
  return identityIsText(simulator) && identityIsText(peer) ? (pair as VirtualPair) : null;
}

export function savePair(pair: VirtualPair): StorageResult {
  return writeEntry(PAIR_KEY, JSON.stringify(pair));
}

/** Removes the saved pair when it is the pair with this ownership. */
export function forgetSavedPair(ownership: string): void {
  if (loadSavedPair()?.ownership === ownership) {
    window.localStorage.removeItem(PAIR_KEY);
  }
}
