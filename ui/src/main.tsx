import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./index.css";
import App from "./App";
import { browserBackend } from "./backend/browser-backend";
import { ThemeProvider } from "./theme-provider";

const container = document.getElementById("root");
if (!container) throw new Error("The page has no #root element.");

createRoot(container).render(
  <StrictMode>
    <ThemeProvider storageKey="wrenport-theme">
      <App browserBackend={browserBackend} />
    </ThemeProvider>
  </StrictMode>,
);
