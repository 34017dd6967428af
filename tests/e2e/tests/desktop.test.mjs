// The real desktop app under Xvfb: its window must show the application frame, not the boot
// placeholder (which has no colour but greys; the frame shows the blue app icon and buttons).
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { describe, it } from "node:test";
import { buildDir, tempDir, waitFor } from "../lib/harness.mjs";

const app = join(buildDir, "tandrel");
const CONVERT = existsSync("/usr/bin/convert") ? "/usr/bin/convert" : "convert";

function reason() {
  if (!existsSync(app)) return `no ${app}`;
  if (!existsSync("/usr/bin/xvfb-run") || !existsSync("/usr/bin/import")) return "needs xvfb-run and ImageMagick's import";
  if (process.env.TANDREL_DESKTOP_E2E === "0") return "turned off by TANDREL_DESKTOP_E2E=0";
  return undefined;
}

/** The share of clearly blue pixels in the top left corner, where the frame's title bar shows
 *  the app icon (the window sits at the origin of the bare X server). */
function bluePixelShare(png) {
  const r = spawnSync(CONVERT, [png, "-crop", "400x40+0+0", "+repage", "-fx", "(b>0.75 && r<0.45 && g<0.7) ? 1 : 0", "-format", "%[fx:mean]", "info:"], { encoding: "utf8" });
  return Number(r.stdout.trim());
}

describe("desktop window", { skip: reason() }, () => {
  it("shows the frame rather than the boot placeholder", async () => {
    const data = tempDir();
    const shot = join(data.path, "window.png");
    // One X server for the app and the screenshot: a small shell runs both inside xvfb-run.
    const script = `
      "${app}" & pid=$!
      for i in $(seq 1 240); do
        sleep 0.5
        import -window root "png:${shot}.tmp" 2>/dev/null && mv "${shot}.tmp" "${shot}.$i.png"
        if [ -f "${data.path}/stop" ]; then break; fi
      done
      kill $pid 2>/dev/null; wait $pid 2>/dev/null; exit 0`;
    const child = spawn("xvfb-run", ["-a", "-s", "-screen 0 1600x1000x24", "bash", "-c", script], {
      env: { ...process.env, XDG_DATA_HOME: data.path, HOME: data.path, WEBKIT_DISABLE_COMPOSITING_MODE: "1" },
      stdio: "ignore",
    });
    const exited = new Promise((r) => child.once("exit", r));
    try {
      const found = await waitFor(
        () => {
          for (let i = 240; i >= 1; i--) {
            const png = `${shot}.${i}.png`;
            if (existsSync(png)) return bluePixelShare(png) > 0.005 ? png : false;
          }
          return false;
        },
        { timeout: 110000, interval: 500, what: "the frame in the window" },
      );
      assert.ok(found);
      if (process.env.TANDREL_KEEP_SCREENSHOT) spawnSync("cp", [found, process.env.TANDREL_KEEP_SCREENSHOT]);
    } finally {
      spawnSync("touch", [join(data.path, "stop")]);
      await exited;
      data.remove();
    }
  });
});
