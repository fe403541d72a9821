// Debian's Chromium, headless, with a fresh profile folder and no background network traffic.
// close() ends the browser and removes the profile.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

export async function launchChromium() {
  const userData = mkdtempSync(join(tmpdir(), "vellora-chromium-"));
  try {
    const context = await chromium.launchPersistentContext(userData, {
      executablePath: "/usr/bin/chromium",
      headless: true,
      args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
             "--disable-component-update", "--disable-sync"],
    });
    const close = async () => {
      await context.close();
      rmSync(userData, { recursive: true, force: true });
    };
    return { context, close };
  } catch (error) {
    rmSync(userData, { recursive: true, force: true });
    throw error;
  }
}
