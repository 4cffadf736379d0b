// The desktop shell's script bridge. The shell defines both globals before the page script runs;
// in an ordinary browser neither exists.

/** The shell's call entry: resolves with the command's JSON value, rejects with an Error whose message is the failure text. */
export interface ShellBridge {
  invoke(command: string, args: object, options?: unknown): Promise<unknown>;
}

declare global {
  interface Window {
    __WRENPORT_SHELL__?: unknown;
    __WRENPORT_IPC__?: ShellBridge;
  }
}

/** True when the page runs inside the desktop program. */
export function isDesktopShell(): boolean {
  return typeof window !== "undefined" && Boolean(window.__WRENPORT_SHELL__);
}

/** Calls one command of the desktop program; `args` defaults to an empty object. */
export function invokeCommand<T>(command: string, args: object = {}, options?: unknown): Promise<T> {
  const bridge = typeof window === "undefined" ? undefined : window.__WRENPORT_IPC__;
  if (!bridge) {
    return Promise.reject(new Error(`The desktop program is not available for ${command}.`));
  }
  return bridge.invoke(command, args, options) as Promise<T>;
}

/** The text shown for a rejected call: an error's message, else the value as text. */
export function errorMessage(value: unknown): string {
  return value instanceof Error ? value.message : String(value);
}
