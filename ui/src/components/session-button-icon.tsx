import { Play, Plug, PlugZap, Square } from "lucide-react";

import type { ButtonIcon } from "@/lib/session-controls";

const ICONS = { plug: Plug, "plug-zap": PlugZap, play: Play, square: Square } as const;

export function SessionButtonIcon({ icon }: { icon: ButtonIcon }) {
  const Icon = ICONS[icon];
  return <Icon data-icon="inline-start" aria-hidden="true" />;
}
