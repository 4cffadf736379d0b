import { describe, expect, it } from "vitest";

import { pairView, rechoosePair } from "./pairs";
import type { Device, VirtualPair } from "@/lib/types";

const device = (name: string): Device => ({ name, label: name, identity: `ROOT\\${name}` });
const pair = (simulator: string, peer: string, ownership: string | null): VirtualPair => ({
  simulator: device(simulator),
  peer: device(peer),
  ownership,
});
const A = pair("COM12", "COM13", "aa");
const B = pair("COM14", "COM15", "bb");
const UNOWNED = pair("COM16", "COM17", null);

describe("rechoosePair", () => {
  it.each<[string, VirtualPair | null, VirtualPair[], VirtualPair | null]>([
    ["none chosen takes the first owned", null, [A, B], A],
    ["none chosen and none owned", null, [], null],
    ["the same ownership, as listed now", { ...B, peer: device("OLD") }, [A, B], B],
    ["a pair no longer owned gives the first", pair("X", "Y", "cc"), [B, A], B],
    ["a pair no longer owned and none left", A, [], null],
    ["a pair without ownership stays", UNOWNED, [A], UNOWNED],
  ])("%s", (_name, chosen, owned, expected) => {
    expect(rechoosePair(chosen, owned)).toEqual(expected);
  });
});

describe("pairView", () => {
  const ports = [A.simulator, A.peer, B.simulator, device("COM5")];

  it.each<[string, VirtualPair | null, boolean, string, Device[], ReturnType<typeof pairView>]>([
    ["a managed pair with both ends listed", A, false, "", ports, { managed: true, testPort: A.peer, simulatorPort: A.simulator, listedPair: A }],
    ["a managed pair whose peer is missing", B, false, "", ports, { managed: true, testPort: null, simulatorPort: null, listedPair: B }],
    ["a managed pair whose simulator end is missing", A, false, "", [A.peer], { managed: true, testPort: A.peer, simulatorPort: null, listedPair: A }],
    ["existing-pair mode with a listed port", A, true, "ROOT\\COM5", ports, { managed: false, testPort: null, simulatorPort: device("COM5"), listedPair: null }],
    ["existing-pair mode on the pair's own simulator end", A, true, A.simulator.identity, ports, { managed: false, testPort: null, simulatorPort: null, listedPair: null }],
    ["no pair, an unlisted port", null, false, "ROOT\\COM9", ports, { managed: false, testPort: null, simulatorPort: null, listedPair: null }],
  ])("%s", (_name, chosen, useExisting, existing, listed, expected) => {
    expect(pairView(chosen, useExisting, existing, listed, [A, B])).toEqual(expected);
  });
});
