import { render, screen } from "@testing-library/react";
import { AppLogo } from "./app-logo";

// The logo travels inside the bundle: a served file or a remote address would not load under the
// page's policy in every mode.
it("is an SVG data URI titled Wrenport", () => {
  render(<AppLogo className="size-8" />);
  const image = screen.getByRole("img", { name: "Wrenport" });
  const src = image.getAttribute("src") ?? "";
  expect(src).toMatch(/^data:image\/svg\+xml/);
  const svg = decodeURIComponent(src.replace(/^data:image\/svg\+xml(;base64)?,/, ""));
  expect(svg).toContain("<title>Wrenport</title>");
  expect(svg).toMatch(/viewBox=['"]0 0 32 32['"]/);
  expect(image).toHaveClass("size-8");
});
