import { Table, TableBody, TableCell, TableHead, TableHeader, TableRow } from "@/components/ui/table";
import type { SimulatorLogEntry } from "@/lib/simulator/engine";
import { formatPayloadBytes } from "@/lib/traffic-rows";

/** A one-line cell that shows its whole text as a tooltip. */
function CutCell({ text, mono = false }: { text: string; mono?: boolean }) {
  return (
    <TableCell className={mono ? "truncate font-mono" : "truncate"} title={text}>
      {text}
    </TableCell>
  );
}

/** The answered requests of the current or last run, newest last. */
export function SimulatorLog({ entries }: { entries: readonly SimulatorLogEntry[] }) {
  return (
    // Fixed columns need no sideways scrolling; without a scroll container of its own the header row
    // stays in view at the top of the dialog's body while the entries scroll past under it.
    <Table aria-label="Simulator log" className="table-fixed" containerClassName="overflow-visible">
      <TableHeader className="sticky top-0 z-10 bg-popover">
        <TableRow>
          <TableHead className="w-24">Time</TableHead>
          <TableHead>Request (Hex)</TableHead>
          <TableHead>Reply (Hex)</TableHead>
          <TableHead className="w-36">Outcome</TableHead>
        </TableRow>
      </TableHeader>
      <TableBody>
        {entries.map((entry, index) => (
          // The log only grows at its end and drops from its start; a row is its place.
          <TableRow key={index}>
            <TableCell>{entry.time}</TableCell>
            <CutCell mono text={formatPayloadBytes(entry.request, "hex")} />
            <CutCell mono text={entry.reply === null ? "" : formatPayloadBytes(entry.reply, "hex")} />
            <CutCell text={entry.outcome} />
          </TableRow>
        ))}
      </TableBody>
    </Table>
  );
}
