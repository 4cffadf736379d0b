import type { ReactNode } from "react";

import { Button } from "@/components/ui/button";
import type { SessionFile } from "@/lib/types";

export interface OfflineViewProps {
  document: SessionFile;
  onClose: () => void;
  /** The traffic panel over the document. */
  children: ReactNode;
}

/** An opened session file, shown in place of the tabs. */
export function OfflineView({ document, onClose, children }: OfflineViewProps) {
  const source = document.source === "monitor" ? "Passive monitor" : "Direct control";
  return (
    <section aria-labelledby="offline-heading" className="flex grow basis-0 flex-col gap-4">
      <div className="flex flex-col gap-1">
        <div className="flex items-center gap-3">
          <h2 id="offline-heading" className="text-base font-semibold">
            Offline session
          </h2>
          <Button variant="outline" onClick={onClose}>
            Close session
          </Button>
        </div>
        <p className="text-sm text-muted-foreground">{`${source} · ${document.startedAt}`}</p>
      </div>
      {children}
    </section>
  );
}
