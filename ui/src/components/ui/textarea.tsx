import * as React from "react";

import { cn } from "@/lib/utils";

// Engines without `field-sizing: content` (WebKitGTK among them) keep a text area at its rows
// whatever it holds: there it is sized to its content by script.
const sizesItself = typeof CSS !== "undefined" && typeof CSS.supports === "function" && CSS.supports("field-sizing", "content");

/** Sets `element`'s height to what its content needs (the border box, as the kit's boxes are sized). */
function fitTextareaToContent(element: HTMLTextAreaElement) {
  const style = getComputedStyle(element);
  element.style.height = "auto";
  const borders = parseFloat(style.borderTopWidth) + parseFloat(style.borderBottomWidth);
  element.style.height = `${element.scrollHeight + borders}px`;
}

function Textarea({ className, ref, ...props }: React.ComponentProps<"textarea">) {
  const own = React.useRef<HTMLTextAreaElement | null>(null);
  const setRef = React.useCallback(
    (element: HTMLTextAreaElement | null) => {
      own.current = element;
      if (typeof ref === "function") ref(element);
      else if (ref) ref.current = element;
    },
    [ref],
  );

  // On each change of a controlled text area's text; the page re-renders far more often (every poll).
  const { value } = props;
  React.useLayoutEffect(() => {
    if (!sizesItself && own.current) fitTextareaToContent(own.current);
  }, [value]);

  // A new width wraps the text anew.
  React.useEffect(() => {
    const element = own.current;
    if (sizesItself || !element || typeof ResizeObserver === "undefined") return;
    let width = element.clientWidth;
    const observer = new ResizeObserver(() => {
      if (element.clientWidth === width) return;
      width = element.clientWidth;
      fitTextareaToContent(element);
    });
    observer.observe(element);
    return () => observer.disconnect();
  }, []);

  return (
    <textarea
      ref={setRef}
      data-slot="textarea"
      className={cn(
        "flex field-sizing-content min-h-16 w-full rounded-lg border border-input bg-transparent px-2.5 py-2 text-base transition-colors outline-none placeholder:text-muted-foreground focus-visible:border-ring focus-visible:ring-[3px] focus-visible:ring-ring/50 disabled:cursor-not-allowed disabled:bg-input/50 disabled:opacity-50 aria-invalid:border-destructive aria-invalid:ring-[3px] aria-invalid:ring-destructive/20 md:text-sm dark:bg-input/30 dark:disabled:bg-input/80 dark:aria-invalid:border-destructive/50 dark:aria-invalid:ring-destructive/40",
        className,
      )}
      {...props}
    />
  );
}

export { Textarea };
