// The front end is an entry module and style sheet plus the chunks that screens and panels
// load when first shown, all served from the executable's embedded assets under absolute paths
// (/assets/...); the development server runs where the desktop shell expects it.
import { defineConfig } from "vitest/config";

export default defineConfig({
  base: "/",
  server: { port: 1420, strictPort: true },
  // One style sheet for every part (about 32 KB), linked from the entry page: a part loaded on
  // demand then never waits for a sheet of its own before it can render.
  build: { outDir: "dist", emptyOutDir: true, sourcemap: false, target: "es2022", cssCodeSplit: false },
  test: { include: ["src/**/*.test.ts"], environment: "node" },
});
