import type { ReactNode } from "react";
import { Cable, Radio, type LucideIcon } from "lucide-react";

import { Alert, AlertDescription } from "@/components/ui/alert";
import { Button } from "@/components/ui/button";
import type { PortList } from "@/hooks/use-port-list";
import type { SessionControl } from "@/hooks/use-session-starts";
import type { SessionMode } from "@/lib/types";

/** What the Control and Monitor tabs are both drawn from. */
export interface SessionTabProps {
  /** The port choice is locked: a session is live, a start or stop is under way, or there is no back end. */
  locked: boolean;
  /** The tab's port list and the chosen port. */
  list: PortList;
  /** The tab's Connect or Start button. */
  session: SessionControl;
  /** The tab's last failure, or "". */
  error: string;
  /** The traffic panel, and on the Control tab the send box. */
  children: ReactNode;
}

// Keyed by the tab that holds the live session: what to do there first, and the link to it.
const OTHER_TAB_LIVE: Record<SessionMode, { icon: LucideIcon; text: string; link: string }> = {
  control: { icon: Cable, text: "Disconnect the active session before starting a capture.", link: "Open Control" },
  monitor: { icon: Radio, text: "Stop the active capture before opening a connection.", link: "Open Monitor" },
};

/** The session of tab `live` is live, so this tab cannot start one: what to do, and a link there. */
export function OtherTabLiveAlert({ live, onShow }: { live: SessionMode; onShow: () => void }) {
  const { icon: Icon, text, link } = OTHER_TAB_LIVE[live];
  return (
    <Alert>
      <Icon aria-hidden="true" />
      <AlertDescription>
        {`${text} `}
        <Button variant="link" size="xs" className="h-auto p-0" onClick={onShow}>
          {link}
        </Button>
      </AlertDescription>
    </Alert>
  );
}
