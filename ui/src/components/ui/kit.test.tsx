import * as React from "react";
import { render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";

import { Alert, AlertDescription, AlertTitle } from "./alert";
import { Badge } from "./badge";
import { Button } from "./button";
import { Dialog, DialogContent, DialogFooter, DialogTitle, DialogTrigger } from "./dialog";
import { Empty, EmptyIcon } from "./empty";
import { Field, FieldError, FieldLabel } from "./field";
import { Input } from "./input";
import { NativeSelect, NativeSelectOption } from "./native-select";
import { Pagination, PaginationContent, PaginationItem } from "./pagination";
import { Switch } from "./switch";
import { Table, TableBody, TableCell, TableRow } from "./table";
import { Tabs, TabsContent, TabsList, TabsTrigger } from "./tabs";
import { Textarea } from "./textarea";
import { ToggleGroup, ToggleGroupItem } from "./toggle-group";

function slot(container: HTMLElement, name: string): HTMLElement {
  const element = container.querySelector<HTMLElement>(`[data-slot="${name}"]`);
  if (!element) throw new Error(`no element with data-slot ${name}`);
  return element;
}

describe("kit slots", () => {
  it.each<[string, React.ReactElement, string[]]>([
    ["alert", <Alert><AlertTitle>t</AlertTitle><AlertDescription>d</AlertDescription></Alert>, ["alert", "alert-title", "alert-description"]],
    ["badge", <Badge>b</Badge>, ["badge"]],
    ["empty", <Empty><EmptyIcon variant="icon" /></Empty>, ["empty", "empty-icon"]],
    ["field", <Field><FieldLabel>l</FieldLabel><Input /><FieldError>e</FieldError></Field>, ["field", "field-label", "input", "field-error"]],
    ["native select", <NativeSelect><NativeSelectOption>o</NativeSelectOption></NativeSelect>, ["native-select-wrapper", "native-select", "native-select-icon", "native-select-option"]],
    ["pagination", <Pagination><PaginationContent><PaginationItem /></PaginationContent></Pagination>, ["pagination", "pagination-content", "pagination-item"]],
    ["switch", <Switch />, ["switch", "switch-thumb"]],
    ["table", <Table><TableBody><TableRow><TableCell /></TableRow></TableBody></Table>, ["table-container", "table", "table-body", "table-row", "table-cell"]],
    ["textarea", <Textarea />, ["textarea"]],
  ])("%s marks each part", (_name, element, slots) => {
    const { container } = render(element);
    for (const name of slots) {
      expect(slot(container, name)).toBeInTheDocument();
    }
  });
});

describe("button", () => {
  it.each([
    ["default", "default"],
    ["outline", "sm"],
    ["destructive", "lg"],
    ["ghost", "icon-sm"],
    ["link", "xs"],
  ] as const)("variant %s with size %s is a named button that runs its action", async (variant, size) => {
    const user = userEvent.setup();
    const clicked = vi.fn();
    render(<Button variant={variant} size={size} onClick={clicked}>Go</Button>);
    const button = screen.getByRole("button", { name: "Go" });
    expect(button).toHaveAttribute("data-slot", "button");
    await user.click(button);
    expect(clicked).toHaveBeenCalledTimes(1);
  });

  it("passes its own properties through and ignores the pointer while disabled", async () => {
    const user = userEvent.setup();
    const clicked = vi.fn();
    render(
      <Button type="submit" aria-label="Send now" disabled onClick={clicked}>
        Send
      </Button>,
    );
    const button = screen.getByRole("button", { name: "Send now" });
    expect(button).toHaveAttribute("type", "submit");
    expect(button).toBeDisabled();
    await user.click(button);
    expect(clicked).not.toHaveBeenCalled();
  });
});

describe("native select", () => {
  it("puts the caller's classes on the wrapper and its size on the select", () => {
    const { container } = render(
      <NativeSelect size="sm" className="w-full" disabled>
        <NativeSelectOption value="a">A</NativeSelectOption>
      </NativeSelect>,
    );
    expect(slot(container, "native-select-wrapper")).toHaveClass("w-full");
    expect(slot(container, "native-select")).toHaveAttribute("data-size", "sm");
    expect(screen.getByRole("combobox")).toBeDisabled();
  });
});

describe("field error", () => {
  it.each<[string, React.ComponentProps<typeof FieldError>, string | null, number]>([
    ["children win over errors", { children: "Own text", errors: [{ message: "x" }] }, "Own text", 0],
    ["one message as text", { errors: [{ message: "Bad" }] }, "Bad", 0],
    ["a repeated message once", { errors: [{ message: "Bad" }, { message: "Bad" }] }, "Bad", 0],
    ["several messages as a list", { errors: [{ message: "A" }, undefined, { message: "B" }] }, "AB", 2],
    ["nothing without messages", { errors: [undefined, {}] }, null, 0],
    ["nothing at all", {}, null, 0],
  ])("%s", (_name, props, text, items) => {
    render(<FieldError {...props} />);
    const alert = screen.queryByRole("alert");
    if (text === null) {
      expect(alert).toBeNull();
      return;
    }
    expect(alert).toHaveTextContent(text);
    expect(alert).toHaveAttribute("data-slot", "field-error");
    expect(screen.queryAllByRole("listitem")).toHaveLength(items);
  });
});

describe("toggle group", () => {
  it("hands its variant and size to the items over their own", () => {
    const { container } = render(
      <ToggleGroup variant="outline" size="sm" spacing={0} defaultValue={["a"]}>
        <ToggleGroupItem value="a" variant="default" size="lg">A</ToggleGroupItem>
        <ToggleGroupItem value="b">B</ToggleGroupItem>
      </ToggleGroup>,
    );
    const group = slot(container, "toggle-group");
    expect(group).toHaveAttribute("data-spacing", "0");
    expect(group).toHaveAttribute("data-orientation", "horizontal");
    for (const item of screen.getAllByRole("button")) {
      expect(item).toHaveAttribute("data-variant", "outline");
      expect(item).toHaveAttribute("data-size", "sm");
      expect(item).toHaveAttribute("data-slot", "toggle-group-item");
    }
  });

  it("uses an item's own variant when the group sets none", () => {
    render(
      <ToggleGroup>
        <ToggleGroupItem value="a" variant="outline">A</ToggleGroupItem>
      </ToggleGroup>,
    );
    expect(screen.getByRole("button", { name: "A" })).toHaveAttribute("data-variant", "outline");
  });

  it("presses one item at a time", async () => {
    const user = userEvent.setup();
    render(
      <ToggleGroup defaultValue={["a"]}>
        <ToggleGroupItem value="a">A</ToggleGroupItem>
        <ToggleGroupItem value="b">B</ToggleGroupItem>
      </ToggleGroup>,
    );
    await user.click(screen.getByRole("button", { name: "B" }));
    expect(screen.getByRole("button", { name: "B" })).toHaveAttribute("aria-pressed", "true");
    expect(screen.getByRole("button", { name: "A" })).toHaveAttribute("aria-pressed", "false");
  });
});

describe("switch", () => {
  it("toggles and carries its size", async () => {
    const user = userEvent.setup();
    render(<Switch size="sm" aria-label="On" />);
    const control = screen.getByRole("switch", { name: "On" });
    expect(control).toHaveAttribute("data-size", "sm");
    expect(control).not.toBeChecked();
    await user.click(control);
    expect(control).toBeChecked();
  });
});

describe("tabs", () => {
  it("marks the orientation and the list variant, and shows the chosen panel", async () => {
    const user = userEvent.setup();
    const { container } = render(
      <Tabs defaultValue="one">
        <TabsList variant="line">
          <TabsTrigger value="one">One</TabsTrigger>
          <TabsTrigger value="two">Two</TabsTrigger>
        </TabsList>
        <TabsContent value="one">First</TabsContent>
        <TabsContent value="two">Second</TabsContent>
      </Tabs>,
    );
    expect(slot(container, "tabs")).toHaveAttribute("data-orientation", "horizontal");
    expect(slot(container, "tabs-list")).toHaveAttribute("data-variant", "line");
    await user.click(screen.getByRole("tab", { name: "Two" }));
    expect(screen.getByRole("tab", { name: "Two" })).toHaveAttribute("data-active");
    expect(screen.getByText("Second")).toBeVisible();
  });
});

describe("dialog", () => {
  function Example({ showCloseButton }: { showCloseButton?: boolean }) {
    return (
      <Dialog>
        <DialogTrigger render={<Button />}>Open</DialogTrigger>
        <DialogContent showCloseButton={showCloseButton}>
          <DialogTitle>Title</DialogTitle>
          <DialogFooter showCloseButton={showCloseButton === false} />
        </DialogContent>
      </Dialog>
    );
  }

  it("closes with its hidden-label close button", async () => {
    const user = userEvent.setup();
    render(<Example />);
    await user.click(screen.getByRole("button", { name: "Open" }));
    const dialog = await screen.findByRole("dialog");
    expect(dialog).toHaveAttribute("data-slot", "dialog-content");
    await user.click(screen.getByRole("button", { name: "Close" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
  });

  it("offers the footer's close button instead when asked", async () => {
    const user = userEvent.setup();
    render(<Example showCloseButton={false} />);
    await user.click(screen.getByRole("button", { name: "Open" }));
    await screen.findByRole("dialog");
    const close = screen.getByRole("button", { name: "Close" });
    expect(close.closest('[data-slot="dialog-footer"]')).not.toBeNull();
    await user.click(close);
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
  });
});
