// The scrolling traffic table. Only the visible band of rows (plus an overscan
// on each side) is in the document; two spacer rows stand for the rest, so a
// history of thousands of rows costs a few dozen drawn rows.
import { useVirtualizer, type Range, type Virtualizer } from "@tanstack/react-virtual";
import { ArrowDownLeft, ArrowUpRight, Maximize } from "lucide-react";
import { useRef, type RefObject } from "react";

import { formatElapsed, formatRowPreview, trafficRowKey, type PayloadView, type TrafficRow } from "@/lib/traffic-rows";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { TableBody, TableCell, TableHead, TableHeader, TableRow } from "@/components/ui/table";
import { useFollowBottom } from "@/hooks/use-follow-bottom";
import { cn } from "@/lib/utils";

export const ROW_HEIGHT = 44;
export const OVERSCAN = 5;
// The desktop table's least height: its header row (2.5 rem and a border) and six rows, however
// many alerts stand under it; in a window lower than that and 24 rem, less, but never under 9 rem.
const DESKTOP_MIN_HEIGHT = `min(calc(2.5rem + 1px + ${6 * ROW_HEIGHT}px), max(9rem, 100dvh - 24rem))`;

/** Rows start to end - 1 are drawn for scroll offset `offset` and visible height `height`. */
export function visibleRowRange(count: number, offset: number, height: number): { start: number; end: number } {
  const end = Math.min(count, Math.ceil((offset + height) / ROW_HEIGHT) + OVERSCAN);
  const start = Math.max(0, Math.min(end - 1, Math.floor(offset / ROW_HEIGHT) - OVERSCAN));
  return { start, end };
}

export interface TrafficTableProps {
  rows: readonly TrafficRow[];
  view: PayloadView;
  /** The table's scroll region; set while the table is shown. */
  viewport: RefObject<HTMLDivElement | null>;
  desktop: boolean;
  /** Keep the newest row in sight: follow live is on and the display is not paused. */
  follow: boolean;
  onScrollAway: () => void;
  onInspect: (row: TrafficRow, button: HTMLElement) => void;
}

export function TrafficTable({ rows, view, viewport, desktop, follow, onScrollAway, onInspect }: TrafficTableProps) {
  const virtualizerRef = useRef<Virtualizer<HTMLDivElement, Element> | null>(null);
  const virtualizer = useVirtualizer({
    count: rows.length,
    getScrollElement: () => viewport.current,
    estimateSize: () => ROW_HEIGHT,
    overscan: OVERSCAN,
    rangeExtractor: (range: Range) => {
      const instance = virtualizerRef.current;
      const { start, end } = visibleRowRange(
        range.count,
        instance?.scrollOffset ?? 0,
        instance?.scrollRect?.height ?? 0,
      );
      return Array.from({ length: Math.max(0, end - start) }, (_, i) => start + i);
    },
  });
  virtualizerRef.current = virtualizer;
  const onScroll = useFollowBottom(viewport, { follow, content: rows, onScrollAway });

  const items = virtualizer.getVirtualItems();
  const start = items.length > 0 ? items[0].index : 0;
  const end = items.length > 0 ? items[items.length - 1].index + 1 : 0;
  const above = start * ROW_HEIGHT;
  const below = (rows.length - end) * ROW_HEIGHT;

  return (
    <div
      ref={viewport}
      role="region"
      aria-label="Traffic log"
      tabIndex={0}
      onScroll={onScroll}
      className={cn(
        "overflow-auto [overflow-anchor:none] outline-none focus-visible:ring-[3px] focus-visible:ring-ring/50",
        // In the desktop program the page fills its window: the table takes all the height the rest
        // of the tab leaves (the Monitor tab has no send box), and the page scrolls only below the
        // table's minimum.
        desktop ? "grow basis-0" : "max-h-[42vh]",
      )}
      style={desktop ? { minHeight: DESKTOP_MIN_HEIGHT } : undefined}
    >
      {/* A plain table rather than the kit's: its sideways-scrolling container would
          stop the header from sticking to the top of this scroll region. */}
      <table
        aria-label="Serial traffic"
        aria-rowcount={rows.length + 1}
        data-slot="table"
        className="w-full min-w-96 table-fixed caption-bottom text-sm"
      >
        <TableHeader className="sticky top-0 z-10 bg-background">
          <TableRow aria-rowindex={1} className="hover:bg-transparent">
            <TableHead className="w-32 text-right">Elapsed</TableHead>
            <TableHead className="w-16">Direction</TableHead>
            <TableHead className={cn("w-16 text-right", BYTES_PADDING)}>Bytes</TableHead>
            <TableHead>Payload</TableHead>
            <TableHead className="w-10">
              <span className="sr-only">Inspect</span>
            </TableHead>
          </TableRow>
        </TableHeader>
        <TableBody>
          {above > 0 && <SpacerRow height={above} />}
          {items.map((item) => {
            const row = rows[item.index];
            return (
              <TrafficTableRow
                key={trafficRowKey(row)}
                row={row}
                position={item.index}
                view={view}
                onInspect={onInspect}
              />
            );
          })}
          {below > 0 && <SpacerRow height={below} />}
        </TableBody>
      </table>
    </div>
  );
}

function SpacerRow({ height }: { height: number }) {
  return (
    <tr aria-hidden="true" className="border-0" style={{ height }}>
      <td colSpan={5} className="border-0 p-0" />
    </tr>
  );
}

// A row holds at most 2 MiB, so its count has up to seven digits: they fit the 4 rem column only
// with the cell's padding narrowed (the Direction cell's own padding still keeps them apart).
const BYTES_PADDING = "pr-1 pl-0";

const DIRECTION_LOOK = {
  TX: {
    Icon: ArrowUpRight,
    className: "bg-blue-50 text-blue-700 dark:bg-blue-950 dark:text-blue-300",
  },
  RX: {
    Icon: ArrowDownLeft,
    className: "bg-purple-50 text-purple-700 dark:bg-purple-950 dark:text-purple-300",
  },
} as const;

function TrafficTableRow({
  row,
  position,
  view,
  onInspect,
}: {
  row: TrafficRow;
  position: number;
  view: PayloadView;
  onInspect: (row: TrafficRow, button: HTMLElement) => void;
}) {
  const look = DIRECTION_LOOK[row.direction];
  return (
    <TableRow aria-rowindex={position + 2} style={{ height: ROW_HEIGHT }}>
      <TableCell className="py-0 text-right font-mono tabular-nums">{formatElapsed(row.elapsedMs)}</TableCell>
      <TableCell className="py-0">
        <Badge variant="outline" className={look.className}>
          <look.Icon aria-hidden="true" data-icon="inline-start" />
          {row.direction}
        </Badge>
      </TableCell>
      <TableCell className={cn("py-0 text-right font-mono tabular-nums", BYTES_PADDING)}>{row.bytes.length}</TableCell>
      <TableCell dir="ltr" className="truncate py-0 font-mono">
        {formatRowPreview(row, view)}
      </TableCell>
      <TableCell className="px-1 py-0">
        <Button
          variant="ghost"
          size="icon-sm"
          aria-label={`Inspect ${row.direction} row ${position + 1}`}
          aria-haspopup="dialog"
          title="Inspect payload"
          onClick={(event) => onInspect(row, event.currentTarget)}
        >
          <Maximize aria-hidden="true" />
        </Button>
      </TableCell>
    </TableRow>
  );
}
