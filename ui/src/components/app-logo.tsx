import type { ComponentProps } from "react";
import logo from "@/assets/app-logo.svg?inline";

// The application's logo, carried inside the bundle as a data URI.
export function AppLogo({ alt = "Wrenport", ...props }: ComponentProps<"img">) {
  return <img src={logo} alt={alt} {...props} />;
}
