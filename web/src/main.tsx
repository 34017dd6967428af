import { createRoot } from "react-dom/client";
import { loadRoot } from "./frame/Root";
import "./styles.css";

// The boot placeholder stays until the window's own code is there, so nothing blank shows
// between the two.
loadRoot().then(
  (Root) => createRoot(document.getElementById("root")!).render(<Root />),
  (error: unknown) => console.error("Tandrel could not load its page", error),
);
