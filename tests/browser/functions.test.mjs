// Runs the functions test page (tests/browser/functions) in headless Chromium against the
// functions test server, which answers with the program's own provider and native functions.
//
//   node functions.test.mjs FUNCTIONS_TEST_SERVER PAGE_FOLDER
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { launchChromium } from "./chromium.mjs";

const [serverProgram, pageFolder] = process.argv.slice(2);
const server = spawn(serverProgram, [pageFolder], { stdio: ["pipe", "pipe", "inherit"] });
const lines = createInterface({ input: server.stdout })[Symbol.asyncIterator]();
let browser;
let failed = 0;

try {
  const root = (await lines.next()).value;
  const [, own, other] = (await lines.next()).value.split(" ");
  browser = await launchChromium();
  const context = browser.context;
  const page = context.pages()[0] ?? (await context.newPage());
  page.on("pageerror", (error) => { console.log(`FAIL page error: ${error.message}`); ++failed; });
  await page.goto(`${root}index.html?own=${own}&other=${other}`);
  page.on("console", (message) => console.log(`page: ${message.text()}`));
  await page.waitForFunction(() => window.statusSeen === true, null, { timeout: 30000 });
  server.stdin.write("rename\n");
  const done = await page.waitForFunction(() => window.checksDone === true, null, { timeout: 60000 }).then(() => true, () => false);
  if (!done) { console.log("FAIL the page did not finish its checks"); ++failed; }

  for (const { ok, what } of await page.evaluate(() => window.checks)) {
    console.log(`${ok ? "ok  " : "FAIL"} ${what}`);
    if (!ok) ++failed;
  }
} catch (error) {
  console.log(`FAIL ${error}`);
  ++failed;
} finally {
  await browser?.close();
  server.stdin.end();
}

if (failed > 0) {
  console.log(`${failed} check(s) failed`);
  process.exit(1);
}
console.log("all checks passed");
