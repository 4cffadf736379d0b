import { ErrorAlert } from "@/components/error-alert";
import { PortPicker } from "@/components/port-select";
import { SessionActionButton } from "@/components/session-button-icon";
import { OtherTabLiveAlert, type SessionTabProps } from "@/components/session-tab";
import { Button } from "@/components/ui/button";
import { isUsbPcapMissing, USBPCAP_INSTALL_HINT } from "@/lib/session-controls";

/** Its list holds the ports that can be captured. */
export interface MonitorTabProps extends SessionTabProps {
  controlLive: boolean;
  /** Only switches to the Control tab. */
  onShowControl: () => void;
  downloadMessage: string;
  onDownloadUsbPcap: () => void;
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
          <SessionActionButton control={props.session} />
        </div>
        <p className="text-sm text-muted-foreground">
          Requires USBPcap and a compatible USB CDC port. Windows may ask permission for the capture helper.
        </p>
      </section>
      {props.controlLive && <OtherTabLiveAlert live="control" onShow={props.onShowControl} />}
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
