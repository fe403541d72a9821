// Loads the editor page in headless Chromium from the page test server and checks the bridge:
// window.__JUCE__ exists before the page's own scripts, a native call completes and a pushed
// event arrives.
//
//   node page.test.mjs PAGE_TEST_SERVER WEB_FOLDER
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { launchChromium } from "./chromium.mjs";

const [serverProgram, webFolder] = process.argv.slice(2);
const failures = [];

function check(condition, what) {
  console.log(`${condition ? "ok  " : "FAIL"} ${what}`);
  if (!condition) failures.push(what);
}

function startServer() {
  const server = spawn(serverProgram, [webFolder], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = createInterface({ input: server.stdout });
  const root = new Promise((resolve, reject) => {
    server.once("exit", (code) => reject(new Error(`page test server ended with ${code}`)));
    // The first line is the root, private token and all; later lines are the page's log.
    let first = true;
    lines.on("line", (line) => {
      if (first) resolve(line); else console.log(`server: ${line}`);
      first = false;
    });
  });
  return { server, root };
}

const { server, root: rootPromise } = startServer();
let browser;

try {
  const root = await rootPromise;
  browser = await launchChromium();
  const context = browser.context;
  const page = context.pages()[0] ?? (await context.newPage());
  page.on("pageerror", (error) => failures.push(`page error: ${error.message}`));

  const response = await page.goto(root);
  check(response.status() === 200, "the page loads from the root");

  check(await page.evaluate(() => window.bridgeReadyBeforePage === true),
        "window.__JUCE__ exists before the page's own scripts");
  check(await page.evaluate(() => JSON.stringify(window.__JUCE__.initialisationData.__juce__platform)) === '["linux"]',
        "the initialisation data names the platform");

  const tracks = await page.evaluate(() => nativeFunction("kq_tracks")());
  check(Array.isArray(tracks) && tracks[0]?.name === "Test track", "a native call completes with its value");
  const shown = (selectorOrTest) => selectorOrTest.then(() => true, () => false);
  check(await shown(page.waitForSelector("#tracks td:has-text('Test track')", { timeout: 10000 })),
        "the page shows the track list from its own call");

  const unknown = await page.evaluate(() => nativeFunction("kq_missing")());
  check(unknown === null, "a call to a function that does not exist completes with null");

  check(await shown(page.waitForFunction(() => document.getElementById("status-rev").textContent === "42", null, { timeout: 10000 })),
        "a pushed status event arrives and is shown");

  const received = await page.evaluate(() => new Promise((resolve) => {
    const token = window.__JUCE__.backend.addEventListener("kq_status", (status) => {
      window.__JUCE__.backend.removeEventListener(token);
      resolve(status);
    });
  }));
  check(received.rev === 42 && received.t === null && received.bpm === 120, "event values cross as JSON");
} catch (error) {
  failures.push(String(error));
  console.log(`FAIL ${error}`);
} finally {
  await browser?.close();
  server.stdin.end();
}

if (failures.length > 0) {
  console.log(`${failures.length} check(s) failed`);
  process.exit(1);
}
console.log("all checks passed");
