import { Play, Plug, PlugZap, Square } from "lucide-react";

import { Button } from "@/components/ui/button";
import type { ButtonIcon, SessionButton as SessionButtonState } from "@/lib/session-controls";

const ICONS = { plug: Plug, "plug-zap": PlugZap, play: Play, square: Square } as const;

export function SessionButtonIcon({ icon }: { icon: ButtonIcon }) {
  const Icon = ICONS[icon];
  return <Icon data-icon="inline-start" aria-hidden="true" />;
}

/** The Connect / Start button of a tab, as its button table gives it. */
export function SessionActionButton({
  button,
  onButton,
}: {
  button: SessionButtonState;
  onButton: (action: SessionButtonState["action"]) => void;
}) {
  return (
    <Button size="sm" disabled={button.disabled} onClick={() => onButton(button.action)}>
      <SessionButtonIcon icon={button.icon} />
      {button.text}
    </Button>
  );
}
