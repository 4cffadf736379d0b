// The "Payload" dialog around the inspector. Closing it returns focus to the
// inspect button that opened it, or to the table when virtualisation has
// removed that button in the meantime.
import { useState, type RefObject } from "react";

import { Dialog, DialogContent, DialogDescription, DialogHeader, DialogTitle } from "@/components/ui/dialog";
import type { PayloadView, TrafficRow } from "@/lib/traffic-rows";

import { groupedNumber } from "@/lib/grouped-number";
import { PayloadInspector } from "./payload-inspector";

export interface PayloadDialogProps {
  /** The inspected row; the dialog is open while there is one. */
  row: TrafficRow | null;
  inspectButton: HTMLElement | null;
  viewport: RefObject<HTMLElement | null>;
  view: PayloadView;
  onViewChange: (view: PayloadView) => void;
  onClose: () => void;
}

export function PayloadDialog({ row, inspectButton, viewport, view, onViewChange, onClose }: PayloadDialogProps) {
  // The dialog fades out after the row was cleared, so it keeps drawing the last
  // row; each opening gets a fresh inspector that starts on its first page. The
  // same row may be opened again from a button the table has drawn anew.
  const [shown, setShown] = useState<{ row: TrafficRow; button: HTMLElement | null; opening: number } | null>(null);
  if (row !== null && (row !== shown?.row || inspectButton !== shown.button)) {
    setShown({ row, button: inspectButton, opening: (shown?.opening ?? 0) + 1 });
  }

  return (
    <Dialog
      open={row !== null}
      onOpenChange={(open) => {
        if (!open) onClose();
      }}
    >
      <DialogContent
        className="sm:max-w-[42rem]"
        finalFocus={() => {
          const button = shown?.button;
          return button?.isConnected ? button : viewport.current;
        }}
      >
        {shown !== null && (
          <>
            <DialogHeader>
              <DialogTitle>Payload</DialogTitle>
              <DialogDescription>
                {`${shown.row.direction} · ${groupedNumber(shown.row.bytes.length)} bytes · ${String(shown.row.elapsedMs)} ms`}
              </DialogDescription>
            </DialogHeader>
            <PayloadInspector key={shown.opening} row={shown.row} view={view} onViewChange={onViewChange} />
          </>
        )}
      </DialogContent>
    </Dialog>
  );
}
