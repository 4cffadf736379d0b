import { isDesktopShell } from "@/backend/bridge";

/** Desktop mode, decided once when the script loads; the page never changes mode while it lives. */
export const desktopMode = isDesktopShell();
