// The body of the "Payload" dialog: one row's payload, one page of about
// 512 bytes at a time, in the display format shared with the table.
import { ChevronFirst, ChevronLast, ChevronLeft, ChevronRight } from "lucide-react";
import { useLayoutEffect, useMemo, useRef, useState } from "react";

import { Button } from "@/components/ui/button";
import { Pagination, PaginationContent, PaginationItem } from "@/components/ui/pagination";
import { formatRowText, payloadPageEnds, type PayloadView, type TrafficRow } from "@/lib/traffic-rows";

import { FormatToggle } from "./format-toggle";
import { groupedNumber } from "@/lib/grouped-number";

export interface PayloadInspectorProps {
  row: TrafficRow;
  view: PayloadView;
  onViewChange: (view: PayloadView) => void;
}

export function PayloadInspector({ row, view, onViewChange }: PayloadInspectorProps) {
  const ends = useMemo(() => payloadPageEnds(row), [row]);
  const [page, setPage] = useState(0);
  const start = page === 0 ? 0 : ends[page - 1];
  const end = ends[page];
  const paged = ends.length > 1;
  const first = page === 0;
  const last = page === ends.length - 1;
  const previousButton = useRef<HTMLButtonElement | null>(null);
  const nextButton = useRef<HTMLButtonElement | null>(null);
  const pressed = useRef<HTMLButtonElement | null>(null);

  const turnTo = (target: number, button: HTMLButtonElement) => {
    pressed.current = button;
    setPage(target);
  };

  // A page button that disables itself (Next on the last page) would drop the focus to the page
  // body, outside the dialog: it moves to the step button that points the other way.
  useLayoutEffect(() => {
    const button = pressed.current;
    pressed.current = null;
    if (button?.disabled) (page === 0 ? nextButton : previousButton).current?.focus();
  }, [page]);

  return (
    <div className="flex min-w-0 flex-col gap-3">
      <FormatToggle label="Payload format" value={view} onChange={onViewChange} />
      <pre
        key={page}
        role="region"
        aria-label={paged ? "Payload bytes" : "Full payload"}
        tabIndex={0}
        dir="ltr"
        className="max-h-[50vh] overflow-auto rounded-lg border p-3 font-mono text-xs break-all whitespace-pre-wrap outline-none focus-visible:border-ring focus-visible:ring-[3px] focus-visible:ring-ring/50"
      >
        {formatRowText(row, view, start, end)}
      </pre>
      {paged && (
        <>
          <p role="status" className="text-sm text-muted-foreground">
            {`Bytes ${groupedNumber(start + 1)}-${groupedNumber(end)} of ${groupedNumber(row.bytes.length)} · Page ${page + 1} of ${groupedNumber(ends.length)}`}
          </p>
          <Pagination aria-label="Payload pages">
            <PaginationContent>
              <PaginationItem>
                <Button
                  variant="ghost"
                  size="icon"
                  aria-label="First payload page"
                  disabled={first}
                  onClick={(event) => turnTo(0, event.currentTarget)}
                >
                  <ChevronFirst aria-hidden="true" />
                </Button>
              </PaginationItem>
              <PaginationItem>
                <Button
                  variant="ghost"
                  ref={previousButton}
                  aria-label="Previous payload page"
                  disabled={first}
                  onClick={(event) => turnTo(page - 1, event.currentTarget)}
                >
                  <ChevronLeft aria-hidden="true" data-icon="inline-start" />
                  Previous
                </Button>
              </PaginationItem>
              <PaginationItem>
                <Button
                  variant="ghost"
                  ref={nextButton}
                  aria-label="Next payload page"
                  disabled={last}
                  onClick={(event) => turnTo(page + 1, event.currentTarget)}
                >
                  Next
                  <ChevronRight aria-hidden="true" data-icon="inline-end" />
                </Button>
              </PaginationItem>
              <PaginationItem>
                <Button
                  variant="ghost"
                  size="icon"
                  aria-label="Last payload page"
                  disabled={last}
                  onClick={(event) => turnTo(ends.length - 1, event.currentTarget)}
                >
                  <ChevronLast aria-hidden="true" />
                </Button>
              </PaginationItem>
            </PaginationContent>
          </Pagination>
        </>
      )}
    </div>
  );
}
