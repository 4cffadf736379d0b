// The traffic view's own choices. `App` holds them so that they survive tab
// changes; the panel reads them and asks for changes through a partial update.
import { encodePayload } from "@/lib/payload";
import type { GroupingMode, PayloadView, TrafficRow } from "@/lib/traffic-rows";

export type TrafficTab = "control" | "monitor";
export type DirectionFilter = "all" | "TX" | "RX";
export type GroupingChoice = "raw" | "terminator" | "gap";

export interface TrafficViewState {
  filter: DirectionFilter;
  /** Display format, shared by the table and the payload inspector. */
  format: PayloadView;
  grouping: GroupingChoice;
  terminatorText: string;
  gapText: string;
  followLive: boolean;
  /** The row open in the "Payload" dialog, as it was when its button was pressed. */
  inspectedRow: TrafficRow | null;
  /** The inspect button that opened the dialog; focus returns there on close. */
  inspectButton: HTMLElement | null;
}

export const initialTrafficViewState: TrafficViewState = {
  filter: "all",
  format: "hex",
  grouping: "raw",
  terminatorText: "0D",
  gapText: "20",
  followLive: true,
  inspectedRow: null,
  inspectButton: null,
};

export type TrafficViewUpdate = Partial<TrafficViewState>;

/**
 * The terminator bytes, or null while the text is not 1 to 32 complete hex
 * pairs once white space is removed (letters in either case).
 */
export function parseTerminatorText(text: string): number[] | null {
  const encoded = encodePayload(text, "hex", "none");
  return encoded.ok && encoded.bytes.length >= 1 && encoded.bytes.length <= 32 ? encoded.bytes : null;
}

/** The idle gap in milliseconds, or null while the text is not a whole number from 1 to 60,000. */
export function parseGapText(text: string): number | null {
  // Number() ignores surrounding white space and reads an empty text as 0.
  const value = Number(text);
  return Number.isInteger(value) && value >= 1 && value <= 60_000 ? value : null;
}

export function groupingModeOf(
  grouping: GroupingChoice,
  terminatorText: string,
  gapText: string,
): GroupingMode {
  if (grouping === "terminator") {
    const bytes = parseTerminatorText(terminatorText);
    if (bytes !== null) return { kind: "terminator", bytes };
  } else if (grouping === "gap") {
    const milliseconds = parseGapText(gapText);
    if (milliseconds !== null) return { kind: "gap", milliseconds };
  }
  return { kind: "raw" };
}
