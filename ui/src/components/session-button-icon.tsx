import { Play, Plug, PlugZap, Square } from "lucide-react";

import { Button } from "@/components/ui/button";
import type { SessionControl } from "@/hooks/use-session-starts";
import type { ButtonIcon } from "@/lib/session-controls";

const ICONS = { plug: Plug, "plug-zap": PlugZap, play: Play, square: Square } as const;

export function SessionButtonIcon({ icon }: { icon: ButtonIcon }) {
  const Icon = ICONS[icon];
  return <Icon data-icon="inline-start" aria-hidden="true" />;
}

/** The Connect / Start button of a tab, as its button table gives it. */
export function SessionActionButton({ control }: { control: SessionControl }) {
  const { button } = control;
  return (
    <Button size="sm" disabled={button.disabled} onClick={control.press}>
      <SessionButtonIcon icon={button.icon} />
      {button.text}
    </Button>
  );
}
