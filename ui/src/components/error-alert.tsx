import type { ReactNode } from "react";
import { CircleExclamationPoint } from "lucide-react";

import { Alert, AlertDescription } from "@/components/ui/alert";

/** A failure text, shown unchanged, with room for an action after it. */
export function ErrorAlert({ children }: { children: ReactNode }) {
  return (
    <Alert variant="destructive">
      <CircleExclamationPoint aria-hidden="true" />
      <AlertDescription>{children}</AlertDescription>
    </Alert>
  );
}
