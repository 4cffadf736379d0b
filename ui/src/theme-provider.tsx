import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";

export type Theme = "dark" | "light" | "system";

type ResolvedTheme = "dark" | "light";

type ThemeProviderState = {
  theme: Theme;
  setTheme: (theme: Theme) => void;
};

type ThemeProviderProps = {
  children: ReactNode;
  defaultTheme?: Theme;
  storageKey?: string;
  disableTransitionOnChange?: boolean;
};

const DARK_SCHEME_QUERY = "(prefers-color-scheme: dark)";
const TRANSITION_BLOCKER_CSS =
  "*,*::before,*::after{-webkit-transition:none!important;transition:none!important}";

const ThemeProviderContext = createContext<ThemeProviderState | undefined>(undefined);

function isTheme(value: unknown): value is Theme {
  return value === "dark" || value === "light" || value === "system";
}

// Local storage can be missing or refuse access (privacy settings, sandboxed frames); the theme then
// simply lasts for the page's lifetime.
function localStorageOrNull(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

function readStoredTheme(storageKey: string, defaultTheme: Theme): Theme {
  let stored: string | null = null;
  try {
    stored = localStorageOrNull()?.getItem(storageKey) ?? null;
  } catch {
    stored = null;
  }
  return isTheme(stored) ? stored : defaultTheme;
}

function storeTheme(storageKey: string, theme: Theme) {
  try {
    localStorageOrNull()?.setItem(storageKey, theme);
  } catch {
    // Quota or access refused: the theme still changes for this page.
  }
}

function systemTheme(): ResolvedTheme {
  return window.matchMedia(DARK_SCHEME_QUERY).matches ? "dark" : "light";
}

function applyTheme(theme: Theme, disableTransitions: boolean) {
  const resolved = theme === "system" ? systemTheme() : theme;
  let blocker: HTMLStyleElement | null = null;
  if (disableTransitions) {
    blocker = document.createElement("style");
    blocker.appendChild(document.createTextNode(TRANSITION_BLOCKER_CSS));
    document.head.appendChild(blocker);
  }
  const root = document.documentElement;
  root.classList.remove("light", "dark");
  root.classList.add(resolved);
  if (blocker) {
    const added = blocker;
    // Reading a computed value makes the browser restyle now, with transitions still off; the
    // blocker goes once two frames have been drawn in the new colours.
    void window.getComputedStyle(document.body).opacity;
    window.requestAnimationFrame(() => {
      window.requestAnimationFrame(() => added.remove());
    });
  }
}

// Typing into a field must never switch the theme.
function isEditableTarget(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  if (target instanceof HTMLElement && target.isContentEditable) return true;
  return target.closest('input, textarea, select, [contenteditable="true"]') !== null;
}

export function ThemeProvider({
  children,
  defaultTheme = "system",
  storageKey = "theme",
  disableTransitionOnChange = true,
}: ThemeProviderProps) {
  const [theme, setThemeState] = useState<Theme>(() => readStoredTheme(storageKey, defaultTheme));

  const setTheme = useCallback(
    (next: Theme) => {
      storeTheme(storageKey, next);
      setThemeState(next);
    },
    [storageKey],
  );

  useEffect(() => {
    applyTheme(theme, disableTransitionOnChange);
    if (theme !== "system") return;
    const query = window.matchMedia(DARK_SCHEME_QUERY);
    const follow = () => applyTheme("system", disableTransitionOnChange);
    query.addEventListener("change", follow);
    return () => query.removeEventListener("change", follow);
  }, [theme, disableTransitionOnChange]);

  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.repeat || event.metaKey || event.ctrlKey || event.altKey) return;
      // Some synthetic key events (autofill) carry no key at all.
      if (typeof event.key !== "string" || event.key.toLowerCase() !== "d") return;
      if (isEditableTarget(event.target)) return;
      if (theme === "dark") setTheme("light");
      else if (theme === "light") setTheme("dark");
      else setTheme(systemTheme() === "dark" ? "light" : "dark");
    };
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, [theme, setTheme]);

  useEffect(() => {
    const onStorage = (event: StorageEvent) => {
      const storage = localStorageOrNull();
      if (storage === null || event.storageArea !== storage) return;
      // A null key is a clear() of the whole storage (newValue null), which removes the theme too.
      if (event.key !== null && event.key !== storageKey) return;
      setThemeState(isTheme(event.newValue) ? event.newValue : defaultTheme);
    };
    window.addEventListener("storage", onStorage);
    return () => window.removeEventListener("storage", onStorage);
  }, [storageKey, defaultTheme]);

  const value = useMemo(() => ({ theme, setTheme }), [theme, setTheme]);
  return <ThemeProviderContext.Provider value={value}>{children}</ThemeProviderContext.Provider>;
}

export function useTheme(): ThemeProviderState {
  const context = useContext(ThemeProviderContext);
  if (context === undefined) throw new Error("useTheme must be used within a ThemeProvider");
  return context;
}
