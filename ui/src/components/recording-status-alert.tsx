import { CircleExclamationPointIcon, HardDriveIcon } from "lucide-react";

import { Alert, AlertDescription, AlertTitle } from "@/components/ui/alert";
import { groupedNumber } from "@/lib/grouped-number";
import type { RecordingState, RecordingStatus } from "@/lib/types";

const MIB = 1_048_576;

const looks: Record<RecordingState, { title: string; problem: boolean }> = {
  recording: { title: "Recording to disk", problem: false },
  complete: { title: "Disk recording complete", problem: false },
  limitReached: { title: "Recording reached its disk limit", problem: true },
  failed: { title: "Disk recording stopped", problem: true },
};

/** The disk recording's progress as the last poll reported it. The title and its lines stand in one
 * row that wraps only when it has to: the height it saves goes to the traffic table above. */
export function RecordingStatusAlert({ recording }: { recording: RecordingStatus }) {
  const look = looks[recording.state];
  const Icon = look.problem ? CircleExclamationPointIcon : HardDriveIcon;
  const files = `${groupedNumber(recording.files)} ${recording.files === 1 ? "file" : "files"}`;
  const size = `${(recording.bytes / MIB).toFixed(2)} MiB`;
  return (
    <Alert variant={look.problem ? "destructive" : "default"} className="has-[>svg]:grid-cols-[auto_auto_1fr]">
      <Icon aria-hidden="true" />
      <AlertTitle>{look.title}</AlertTitle>
      <AlertDescription className="flex flex-wrap gap-x-3 gap-y-0.5 group-has-[>svg]/alert:col-start-3 [&_p:not(:last-child)]:mb-0">
        <p>{`${files} · ${size}`}</p>
        {recording.files > 0 && <p className="break-all">{recording.directory}</p>}
        {recording.state === "limitReached" && (
          <p>Existing files were kept. The serial session can continue.</p>
        )}
        {recording.error && <p>{recording.error}</p>}
      </AlertDescription>
    </Alert>
  );
}
