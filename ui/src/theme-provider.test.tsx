import { StrictMode } from "react";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { ThemeProvider, useTheme, type Theme } from "./theme-provider";

const KEY = "wrenport-theme";
const BLOCKER_CSS = "*,*::before,*::after{-webkit-transition:none!important;transition:none!important}";

// A system colour scheme the test can flip, behind window.matchMedia.
const system = {
  dark: false,
  listeners: new Set<() => void>(),
  set(dark: boolean) {
    this.dark = dark;
    act(() => this.listeners.forEach((listener) => listener()));
  },
};

let frames: FrameRequestCallback[] = [];
function runFrame() {
  const due = frames;
  frames = [];
  act(() => due.forEach((callback) => callback(0)));
}

beforeEach(() => {
  localStorage.clear();
  document.documentElement.className = "";
  document.head.querySelectorAll("style").forEach((element) => element.remove());
  system.dark = false;
  system.listeners.clear();
  frames = [];
  window.matchMedia = (query: string) => {
    expect(query).toBe("(prefers-color-scheme: dark)");
    return {
      get matches() {
        return system.dark;
      },
      media: query,
      addEventListener: (_type: string, listener: () => void) => system.listeners.add(listener),
      removeEventListener: (_type: string, listener: () => void) => system.listeners.delete(listener),
    } as unknown as MediaQueryList;
  };
  window.requestAnimationFrame = (callback) => frames.push(callback);
});

function ThemeProbe() {
  const { theme, setTheme } = useTheme();
  return (
    <>
      <output data-testid="theme">{theme}</output>
      <button onClick={() => setTheme("light")}>light</button>
      <button onClick={() => setTheme("dark")}>dark</button>
      <button onClick={() => setTheme("system")}>system</button>
      <input aria-label="field" />
      <textarea aria-label="area" />
      <select aria-label="choice">
        <option>one</option>
      </select>
      <div contentEditable="true" suppressContentEditableWarning>
        <span data-testid="editable">text</span>
      </div>
    </>
  );
}

function renderTheme(props: { disableTransitionOnChange?: boolean } = {}) {
  return render(
    <StrictMode>
      <ThemeProvider storageKey={KEY} {...props}>
        <ThemeProbe />
      </ThemeProvider>
    </StrictMode>,
  );
}

const shownTheme = () => screen.getByTestId("theme").textContent;
const rootClasses = () => [...document.documentElement.classList];

describe("initial theme", () => {
  it.each<[string | null, boolean, Theme, string]>([
    ["dark", false, "dark", "dark"],
    ["light", true, "light", "light"],
    ["system", true, "system", "dark"],
    ["system", false, "system", "light"],
    ["blue", true, "system", "dark"],
    [null, false, "system", "light"],
  ])("stored %s with a dark system %s gives %s, coloured %s", (stored, dark, theme, colour) => {
    if (stored !== null) localStorage.setItem(KEY, stored);
    system.dark = dark;
    renderTheme();
    expect(shownTheme()).toBe(theme);
    expect(rootClasses()).toEqual([colour]);
  });
});

it("setTheme stores the theme and recolours the page", () => {
  document.documentElement.classList.add("light");
  renderTheme();
  fireEvent.click(screen.getByText("dark"));
  expect(shownTheme()).toBe("dark");
  expect(localStorage.getItem(KEY)).toBe("dark");
  expect(rootClasses()).toEqual(["dark"]);
});

describe("the d key", () => {
  it.each<[Theme, boolean, Theme]>([
    ["light", false, "dark"],
    ["dark", false, "light"],
    ["system", true, "light"],
    ["system", false, "dark"],
  ])("toggles %s (dark system %s) to %s and stores it", (start, dark, next) => {
    localStorage.setItem(KEY, start);
    system.dark = dark;
    renderTheme();
    fireEvent.keyDown(document.body, { key: "d" });
    expect(shownTheme()).toBe(next);
    expect(localStorage.getItem(KEY)).toBe(next);
    expect(rootClasses()).toEqual([next]);
  });

  it("toggles with Shift held", () => {
    localStorage.setItem(KEY, "light");
    renderTheme();
    fireEvent.keyDown(document.body, { key: "D", shiftKey: true });
    expect(shownTheme()).toBe("dark");
  });

  it("toggles once when the key is held down", () => {
    localStorage.setItem(KEY, "light");
    renderTheme();
    fireEvent.keyDown(document.body, { key: "d" });
    for (let i = 0; i < 3; i += 1) fireEvent.keyDown(document.body, { key: "d", repeat: true });
    expect(shownTheme()).toBe("dark");
  });

  it.each<[string, () => Element, KeyboardEventInit]>([
    ["with Ctrl", () => document.body, { key: "d", ctrlKey: true }],
    ["with Meta", () => document.body, { key: "d", metaKey: true }],
    ["with Alt", () => document.body, { key: "d", altKey: true }],
    ["another key", () => document.body, { key: "e" }],
    ["in an input", () => screen.getByLabelText("field"), { key: "d" }],
    ["in a text area", () => screen.getByLabelText("area"), { key: "d" }],
    ["in a select", () => screen.getByLabelText("choice"), { key: "d" }],
    ["inside a content-editable element", () => screen.getByTestId("editable"), { key: "d" }],
  ])("does nothing %s", (_case, target, init) => {
    localStorage.setItem(KEY, "light");
    renderTheme();
    fireEvent.keyDown(target(), init);
    expect(shownTheme()).toBe("light");
    expect(rootClasses()).toEqual(["light"]);
    expect(localStorage.getItem(KEY)).toBe("light");
  });
});

describe("following the system scheme", () => {
  it("recolours at once while the theme is system", () => {
    renderTheme();
    expect(rootClasses()).toEqual(["light"]);
    system.set(true);
    expect(rootClasses()).toEqual(["dark"]);
    system.set(false);
    expect(rootClasses()).toEqual(["light"]);
  });

  it("stops when the theme becomes dark or light, and resumes with system", () => {
    renderTheme();
    fireEvent.click(screen.getByText("light"));
    expect(system.listeners.size).toBe(0);
    system.set(true);
    expect(rootClasses()).toEqual(["light"]);
    fireEvent.click(screen.getByText("system"));
    expect(rootClasses()).toEqual(["dark"]);
    system.set(false);
    expect(rootClasses()).toEqual(["light"]);
  });
});

describe("changes from other windows", () => {
  function storageEvent(init: StorageEventInit) {
    act(() => {
      window.dispatchEvent(new StorageEvent("storage", { storageArea: localStorage, ...init }));
    });
  }

  it.each<[string, StorageEventInit, Theme]>([
    ["a valid value becomes the theme", { key: KEY, newValue: "dark" }, "dark"],
    ["an invalid value gives the default", { key: KEY, newValue: "blue" }, "system"],
    ["a removal gives the default", { key: KEY, newValue: null }, "system"],
    ["clearing the storage gives the default", { key: null }, "system"],
    ["another key is ignored", { key: "wrenport-simulator-profile-v1", newValue: "dark" }, "light"],
  ])("%s", (_case, init, theme) => {
    localStorage.setItem(KEY, "light");
    renderTheme();
    storageEvent(init);
    expect(shownTheme()).toBe(theme);
  });

  it("ignores session storage", () => {
    localStorage.setItem(KEY, "light");
    renderTheme();
    storageEvent({ key: KEY, newValue: "dark", storageArea: sessionStorage });
    expect(shownTheme()).toBe("light");
  });
});

describe("transition blocker", () => {
  const blockers = () =>
    [...document.head.querySelectorAll("style")].filter((element) => element.textContent === BLOCKER_CSS);

  it("is in place while the class changes and goes after two frames", () => {
    localStorage.setItem(KEY, "light");
    renderTheme();
    runFrame();
    runFrame();
    expect(blockers()).toHaveLength(0);

    const classList = document.documentElement.classList;
    const add = classList.add.bind(classList);
    const blockedAtSwitch: boolean[] = [];
    const spy = vi.spyOn(classList, "add").mockImplementation((...tokens) => {
      blockedAtSwitch.push(blockers().length === 1);
      add(...tokens);
    });
    fireEvent.click(screen.getByText("dark"));
    spy.mockRestore();
    expect(blockedAtSwitch).toEqual([true]);
    expect(rootClasses()).toEqual(["dark"]);
    runFrame();
    expect(blockers()).toHaveLength(1);
    runFrame();
    expect(blockers()).toHaveLength(0);
  });

  it("is not used when transitions may run", () => {
    renderTheme({ disableTransitionOnChange: false });
    fireEvent.click(screen.getByText("dark"));
    expect(rootClasses()).toEqual(["dark"]);
    expect(blockers()).toHaveLength(0);
  });
});

it("useTheme outside a ThemeProvider fails", () => {
  const spy = vi.spyOn(console, "error").mockImplementation(() => {});
  expect(() => render(<ThemeProbe />)).toThrow("useTheme must be used within a ThemeProvider");
  spy.mockRestore();
});
