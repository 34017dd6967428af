// The front end is an entry module and style sheet plus the chunks that screens and panels
// load when first shown, all served from the executable's embedded assets under absolute paths
// (/assets/...); the development server runs where the desktop shell expects it.
import { defineConfig } from "vitest/config";

export default defineConfig({
  base: "/",
  server: { port: 1420, strictPort: true },
  build: { outDir: "dist", emptyOutDir: true, sourcemap: false, target: "es2022" },
  test: { include: ["src/**/*.test.ts"], environment: "node" },
});
