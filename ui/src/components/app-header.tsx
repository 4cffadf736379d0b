import type { ReactNode } from "react";
import { CircleDot, FolderOpen, Plug, Save } from "lucide-react";

import { AppLogo } from "@/components/app-logo";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { NativeSelect, NativeSelectOption } from "@/components/ui/native-select";
import { statusBadge } from "@/lib/session-controls";
import type { LiveSession, SessionMode } from "@/lib/types";
import { cn } from "@/lib/utils";
import { useTheme, type Theme } from "@/theme-provider";

export interface AppHeaderProps {
  desktop: boolean;
  tab: SessionMode;
  liveSession: LiveSession | null;
  openDisabled: boolean;
  saveDisabled: boolean;
  onOpenSession: () => void;
  onSaveSession: () => void;
  /** The disk recording dialog's trigger; desktop mode only. */
  recordingControl?: ReactNode;
  /** The simulator dialog's trigger; desktop mode only. */
  simulatorControl?: ReactNode;
}

const THEMES: ReadonlyArray<[Theme, string]> = [
  ["system", "System theme"],
  ["light", "Light"],
  ["dark", "Dark"],
];

export function AppHeader(props: AppHeaderProps) {
  const { desktop } = props;
  const { theme, setTheme } = useTheme();
  const status = statusBadge(props.liveSession, props.tab);
  const StatusIcon = status.icon === "circle-dot" ? CircleDot : status.icon === "plug" ? Plug : null;

  return (
    <header className="border-b">
      <div
        className={cn(
          "flex flex-wrap items-center gap-x-3 gap-y-2",
          desktop ? "px-3 py-2" : "mx-auto max-w-[72rem] px-4 py-4 sm:px-6",
        )}
      >
        <div className="flex min-w-0 items-center gap-2">
          {desktop ? (
            <AppLogo className="size-7 shrink-0" />
          ) : (
            <img
              src="/wrenport-favicon.svg"
              alt="Wrenport"
              className="size-7 shrink-0 [color-scheme:light] dark:[color-scheme:dark]"
            />
          )}
          <h1 className={cn("font-semibold", desktop ? "text-base" : "text-xl")}>Wrenport</h1>
        </div>
        {desktop && (
          <div
            role="toolbar"
            aria-label="Session files"
            className="order-last flex w-full flex-wrap items-center gap-2 md:order-none md:w-auto"
          >
            <Button variant="outline" disabled={props.openDisabled} onClick={props.onOpenSession}>
              <FolderOpen data-icon="inline-start" aria-hidden="true" />
              Open session
            </Button>
            <Button variant="outline" disabled={props.saveDisabled} onClick={props.onSaveSession}>
              <Save data-icon="inline-start" aria-hidden="true" />
              Save session
            </Button>
            {props.recordingControl}
            {props.simulatorControl}
          </div>
        )}
        <div className="ml-auto flex items-center gap-2">
          <Badge
            variant="outline"
            role="status"
            className={cn(
              status.live &&
                "bg-green-50 text-green-700 dark:bg-green-950 dark:text-green-300",
            )}
          >
            {StatusIcon && <StatusIcon data-icon="inline-start" aria-hidden="true" />}
            {status.text}
          </Badge>
          <NativeSelect
            aria-label="Color theme"
            size="sm"
            value={theme}
            onChange={(event) => setTheme(event.target.value as Theme)}
          >
            {THEMES.map(([value, text]) => (
              <NativeSelectOption key={value} value={value}>
                {text}
              </NativeSelectOption>
            ))}
          </NativeSelect>
        </div>
      </div>
    </header>
  );
}
