import type { ReactNode } from "react";
import { Cable } from "lucide-react";

import { ErrorAlert } from "@/components/error-alert";
import { PortPicker } from "@/components/port-select";
import { SessionActionButton } from "@/components/session-button-icon";
import { Alert, AlertDescription } from "@/components/ui/alert";
import { Button } from "@/components/ui/button";
import type { PortList } from "@/hooks/use-port-list";
import { isUsbPcapMissing, USBPCAP_INSTALL_HINT, type SessionButton } from "@/lib/session-controls";

export interface MonitorTabProps {
  /** Port choice is locked: a session is live or a start or stop is under way. */
  locked: boolean;
  /** The ports that can be captured and the chosen one. */
  list: PortList;
  button: SessionButton;
  onButton: (action: SessionButton["action"]) => void;
  controlLive: boolean;
  /** Only switches to the Control tab. */
  onShowControl: () => void;
  error: string;
  downloadMessage: string;
  onDownloadUsbPcap: () => void;
  /** The traffic panel. */
  children: ReactNode;
}

export function MonitorTab(props: MonitorTabProps) {
  return (
    <div className="flex grow basis-0 flex-col gap-1.5">
      <section aria-labelledby="monitor-port-label" className="flex flex-col gap-1.5 rounded-lg border p-1.5">
        <div className="flex flex-wrap items-center gap-2">
          <PortPicker
            id="monitor-port"
            label="Monitor port"
            labelId="monitor-port-label"
            refreshLabel="Refresh monitor ports"
            list={props.list}
            locked={props.locked}
          />
          <SessionActionButton button={props.button} onButton={props.onButton} />
        </div>
        <p className="text-sm text-muted-foreground">
          Requires USBPcap and a compatible USB CDC port. Windows may ask permission for the capture helper.
        </p>
      </section>
      {props.controlLive && (
        <Alert>
          <Cable aria-hidden="true" />
          <AlertDescription>
            {"Disconnect the active session before starting a capture. "}
            <Button variant="link" size="xs" className="h-auto p-0" onClick={props.onShowControl}>
              Open Control
            </Button>
          </AlertDescription>
        </Alert>
      )}
      {props.error &&
        (isUsbPcapMissing(props.error) ? (
          <ErrorAlert>
            <span className="block">{USBPCAP_INSTALL_HINT}</span>
            <Button variant="link" size="xs" className="h-auto p-0" onClick={props.onDownloadUsbPcap}>
              Download USBPcap
            </Button>
            {props.downloadMessage && (
              <span role="status" className="block">
                {props.downloadMessage}
              </span>
            )}
          </ErrorAlert>
        ) : (
          <ErrorAlert>{props.error}</ErrorAlert>
        ))}
      {props.children}
    </div>
  );
}
