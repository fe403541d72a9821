// Uses window.__JUCE__ the way JUCE's frontend library does: native calls are "__juce__invoke"
// events answered by "__juce__complete", resources are addressed by the platform's backend
// address. Calls all thirteen native functions and checks each answer, fetches the recorded
// take by three addresses and decodes it, waits for the kq_status and kq_tracks events, and
// fires bursts of calls, posts hostile raw messages, and saves texts with every control character
// and reads them back. Every result is written through kq_log as "check ok WHAT" or
// "check FAIL WHAT", then "checks done". "status seen" asks the test to rename the track,
// "state round trip" to save the own instance's state and load it again.
"use strict";

const checks = [];
const check = (ok, what) => checks.push({ ok: !!ok, what });
const backend = window.__JUCE__.backend;

// As JUCE's frontend library builds a resource address from the platform.
function getBackendResourceAddress(path) {
  const platform = window.__JUCE__.initialisationData.__juce__platform.length > 0
    ? window.__JUCE__.initialisationData.__juce__platform[0] : "";
  if (platform === "windows" || platform === "android") return "https://juce.backend/" + path;
  if (platform === "macos" || platform === "ios" || platform === "linux") return "juce://juce.backend/" + path;
  return path;
}

let nextId = 1;
const waiting = new Map();
backend.addEventListener("__juce__complete", (answer) => {
  const resolve = waiting.get(answer.promiseId);
  waiting.delete(answer.promiseId);
  if (resolve) resolve(answer.result);
});
const call = (name, ...args) => new Promise((resolve) => {
  const resultId = nextId++;
  waiting.set(resultId, resolve);
  backend.emitEvent("__juce__invoke", { name, params: args, resultId });
});
const nextEvent = (name, test = () => true) => new Promise((resolve) => {
  const token = backend.addEventListener(name, (value) => {
    if (!test(value)) return;
    backend.removeEventListener(token);
    resolve(value);
  });
});
const pcm = (values) => btoa(String.fromCharCode(...new Uint8Array(new Int16Array(values).buffer)));

async function run() {
  const firstStatus = await nextEvent("kq_status");
  check(JSON.stringify(Object.keys(firstStatus)) ===
        '["transfer","take","playing","preview","t","bpm","takeBpm","recorded","rev"]', "kq_status carries its nine keys in order");

  const names = window.__JUCE__.initialisationData.__juce__functions;
  check(JSON.stringify(names) === JSON.stringify(["kq_hello", "kq_tracks", "kq_transfer", "kq_edits", "kq_log", "kq_parts",
        "kq_hear", "kq_save", "kq_audition", "kq_detune", "kq_space", "kq_preview", "kq_stop_audition"]),
        "the thirteen functions are registered in order");

  const hello = await call("kq_hello");
  check(JSON.stringify(Object.keys(hello)) === '["take","session","version","rev"]', "kq_hello keys");
  check(hello.take === 1 && hello.session === "" && /^\d+\.\d+\.\d+$/.test(hello.version) && hello.rev >= 3, "kq_hello values");
  check(firstStatus.take === hello.take && firstStatus.rev === hello.rev && firstStatus.bpm === 120, "kq_status values");

  // The test has the host rename the track, which raises the tracks version.
  const tracksEvent = nextEvent("kq_tracks", (rev) => rev === hello.rev + 1);
  await call("kq_log", "status seen");
  const timeout = new Promise((resolve) => setTimeout(() => resolve(false), 10000));
  check(await Promise.race([tracksEvent.then(() => true), timeout]), "kq_tracks event carries the raised tracks version");

  const tracks = await call("kq_tracks");
  const own = tracks.find((t) => t.self)?.id;
  const other = tracks.find((t) => !t.self)?.id;
  await call("kq_log", `ids ${own} ${other}`);
  check(tracks.find((t) => t.self)?.name === "Renamed", "kq_tracks shows the host's new track name");
  check(Array.isArray(tracks) && tracks.length === 2, "kq_tracks lists both instances");
  const self = tracks.find((t) => t.self);
  check(self && self.id === own && self.take === 1 && tracks.some((t) => t.id === other && !t.self && t.take === 0),
        "kq_tracks marks the own instance and its take");

  // The take recorded through processBlock: header, then planar float samples.
  const takeResponse = await fetch("take");
  check(takeResponse.status === 200 && takeResponse.headers.get("Content-Type") === "application/octet-stream",
        `/take answers 200 with its content type (${takeResponse.status}, ${takeResponse.headers.get("Content-Type")})`);
  const bytes = await takeResponse.arrayBuffer();
  const view = new DataView(bytes);
  const channels = view.getInt32(0, true), rate = view.getFloat32(4, true);
  const samples = view.getInt32(8, true), version = view.getInt32(12, true);
  check(channels === 2 && rate === 48000 && samples === 20 * 512 && version === hello.take, "/take header");
  check(bytes.byteLength === 16 + 4 * channels * samples, "/take length");
  let wrong = 0;
  for (let c = 0; c < channels; ++c)
    for (let i = 0; i < samples; ++i) {
      const expected = Math.fround(((i % 1000) - 500) / 1000) * (c === 0 ? 1 : -1);
      if (view.getFloat32(16 + 4 * (c * samples + i), true) !== expected) ++wrong;
    }
  check(wrong === 0, `/take samples match the recorded input (${wrong} differ)`);
  check((await (await fetch(`take/${other}`)).arrayBuffer()).byteLength === 0, "/take/N of an instance without a take is empty");
  const ownByNumber = await (await fetch(`take/${own}?x=1`)).arrayBuffer();
  check(ownByNumber.byteLength === bytes.byteLength, "/take/N names the own instance too");
  const takeBytes = new Uint8Array(bytes);
  const sameTake = (other) => other.length === takeBytes.length && other.every((b, i) => b === takeBytes[i]);
  for (const address of ["/take", "juce://juce.backend/take", getBackendResourceAddress("take"), `take/${own}`,
                         new Request("take"), new Request(`juce://juce.backend/take/${own}`)]) {
    const name = address instanceof Request ? `a Request for ${address.url}` : address;
    const response = await fetch(address);
    check(response.status === 200 && response.ok && response.headers.get("Content-Type") === "application/octet-stream",
          `${name} answers 200 with its content type`);
    check(sameTake(new Uint8Array(await response.arrayBuffer())), `${name} gives the same take`);
  }
  check(sameTake(new Uint8Array(await (await (await fetch("take")).blob()).arrayBuffer())), "blob() of the take reads the same bytes");
  const reader = (await fetch("take")).body.getReader();
  const pieces = [];
  for (let piece = await reader.read(); !piece.done; piece = await reader.read()) pieces.push(...piece.value);
  check(sameTake(Uint8Array.from(pieces)), "the take's body stream reads the same bytes");
  const twelve = await Promise.all(Array.from({ length: 12 }, () => fetch("take").then((r) => r.arrayBuffer())));
  check(twelve.every((b) => sameTake(new Uint8Array(b))), "twelve concurrent fetches of the take all give the take");
  const controller = new AbortController();
  const aborted = fetch("take", { signal: controller.signal });
  controller.abort();
  check(await aborted.then(() => false, (e) => e.name === "AbortError"), "an aborted take fetch fails with AbortError");
  check(sameTake(new Uint8Array(await (await fetch("take")).arrayBuffer())), "a take fetch after an aborted one gives the take");
  const xhrBytes = await new Promise((resolve, reject) => {
    const request = new XMLHttpRequest();
    request.open("GET", "take");
    request.responseType = "arraybuffer";
    request.onload = () => resolve(new Uint8Array(request.response));
    request.onerror = reject;
    request.send();
  });
  check(sameTake(xhrBytes), "XMLHttpRequest of the take gives the same take");
  check((await fetch("checks.js")).headers.get("Content-Type") === "text/javascript", "a page file carries its content type");
  check(await fetch("no-such-file.txt").then(() => false, () => true), "a request the provider does not answer fails");

  check(await call("kq_transfer") === 1, "kq_transfer arms");
  check(await call("kq_transfer") === 0, "kq_transfer disarms");

  check(await call("kq_save", own, "{\"s\":1}") === true, "kq_save completes");
  check(await call("kq_save", 0, "lost") === true, "kq_save with 0 completes");
  check((await call("kq_hello")).session === "{\"s\":1}", "kq_save stores the own session, 0 changes nothing");

  const edit = { id: "p1", pcm: pcm([1000, -1000, 500]), scale: 1.0, start: 100, gains: [1, 1] };
  check(await call("kq_edits", own, [edit], true) === true, "kq_edits completes");
  check(await call("kq_edits", 0, [], false) === true, "kq_edits with 0 completes");
  check(JSON.stringify(await call("kq_parts", own)) === '["p1"]', "kq_parts lists the stored part; 0 erased nothing");
  check(JSON.stringify(await call("kq_parts", 999999)) === "[]", "kq_parts of no instance is an empty list");

  check(await call("kq_hear", false) === true, "kq_hear false completes");
  check(await call("kq_hear", true) === true, "kq_hear true completes");
  check(await call("kq_log", "functions test") === true, "kq_log completes");
  check(await call("kq_audition", 48000, 1.0, pcm([1000, 2000, 3000])) === true, "kq_audition completes");
  check(await call("kq_detune", 100) === true, "kq_detune completes");
  check(await call("kq_stop_audition") === true, "kq_stop_audition completes");
  check(await call("kq_space") === true, "kq_space completes without an editor window");
  let deep = [];
  for (let i = 0; i < 1000; ++i) deep = [deep];
  check(await call("kq_log", deep) === null, "a call nested too deeply is refused and completes with null");
  check(await call("kq_missing") === null, "a call to a function that does not exist completes with null");

  check(await call("kq_preview", 0) === true, "kq_preview 0 completes");
  const previewing = await nextEvent("kq_status", (s) => s.preview);
  check(previewing.playing === true && typeof previewing.t === "number", "kq_status shows the preview");
  check(await call("kq_preview", -1) === true, "kq_preview -1 completes");
  const stopped = await nextEvent("kq_status", (s) => !s.preview);
  check(stopped.playing === false, "kq_status shows the preview stopped");
}

async function bursts() {
  const order = [];
  await Promise.all(Array.from({ length: 200 }, (_, i) => call("kq_parts", 999999).then(() => order.push(i))));
  check(order.every((n, i) => n === i), "200 calls fired at once complete in the order sent");

  const own = (await call("kq_tracks")).find((t) => t.self).id;
  const pairs = Array.from({ length: 200 }, (_, i) => [call("kq_save", own, `session ${i}`), call("kq_hello")]);
  let stale = 0;
  for (const [i, [, hello]] of pairs.entries())
    if ((await hello).session !== `session ${i}`) ++stale;
  check(stale === 0, `kq_save then kq_hello sees the new session every time (${stale} of 200 stale)`);
}

// Messages sent straight to the bridge, as a hostile page may: each nests 60,000 levels deep
// for JUCE's parser but hides it from a check that knows only double-quoted strings, or no escapes
// in single-quoted ones, or no minus sign. Each must be refused (answered with null) and the
// program must keep answering.
async function hostileMessages() {
  const raw = (json) => new Promise((resolve) => {
    const resultId = nextId++;
    waiting.set(resultId, resolve);
    const text = `__juce__invoke\n${resultId}\n${json}`;
    document.dispatchEvent(new CustomEvent("vellora-page-message", { detail: text }));
  });
  const deep = "[".repeat(60000) + "]".repeat(60000);
  const cases = {
    "a double quote in single quotes": `{"name":"kq_log","params":['"', ${deep}, '"']}`,
    "an escaped single quote, then a double quote": `{"name":"kq_log","params":['\\'"', ${deep}, '\\'"']}`,
    "a minus sign taking a quote": `{"name":"kq_log","params":[-"1, ${deep}, "]}`,
    "minus signs taking closing brackets": `{"name":"kq_log","params":[${"-],[".repeat(60000)}${"]".repeat(60001)}}`,
  };
  for (const [what, json] of Object.entries(cases))
    check(await raw(json) === null, `hidden nesting (${what}) is refused`);
  check(await call("kq_log", "still answering") === true, "the program answers after the hostile messages");
}

const withinSeconds = (promise, seconds) =>
  Promise.race([promise, new Promise((resolve) => setTimeout(() => resolve("no answer"), seconds * 1000))]);

// What the program keeps of a text: U+0000 and lone surrogates become U+FFFD.
const kept = (text) => text.replace(/\0|[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g, "\ufffd");

async function texts() {
  const own = (await call("kq_tracks")).find((t) => t.self).id;
  const table = [];
  for (let c = 0; c < 0x20; ++c) table.push(`a${String.fromCharCode(c)}b`);
  table.push("a\x7fb", "\u{1F600} \u6F22\u5B57 \u00e9 \u2028\u2029", "lone \ud800 high, lone \udfff low",
             "quote \" backslash \\ brackets [[{{ '");
  table.push(table.join(""));
  for (const text of table) {
    const shown = JSON.stringify(text);
    check(await withinSeconds(call("kq_save", own, text), 5) === true, `kq_save ${shown}`);
    const hello = await withinSeconds(call("kq_hello"), 5);
    check(hello.session === kept(text), `kq_hello gives back ${shown} (${JSON.stringify(hello.session)})`);
    const tracks = await withinSeconds(call("kq_tracks"), 5);
    check(Array.isArray(tracks) && tracks.find((t) => t.self).session === kept(text), `kq_tracks gives back ${shown}`);
  }

  // The last text, everything together, through the saved state.
  const hello = await call("kq_hello");
  const loaded = nextEvent("kq_tracks", (rev) => rev > hello.rev);
  await call("kq_log", "state round trip");
  check(await withinSeconds(loaded.then(() => true), 10) === true, "loading the saved state raises the tracks version");
  const after = await withinSeconds(call("kq_hello"), 5);
  check(after.session === kept(table[table.length - 1]) && after.take === hello.take + 1,
        `the saved state keeps every text (${JSON.stringify(after.session)})`);
}

async function report() {
  for (const { ok, what } of checks)
    await call("kq_log", `check ${ok ? "ok" : "FAIL"} ${what}`);
  await call("kq_log", "checks done");
}

window.addEventListener("error", (event) => check(false, `page error: ${event.message}`));
run().then(bursts).then(hostileMessages).then(texts).catch((error) => check(false, `error: ${error}`)).finally(report);
