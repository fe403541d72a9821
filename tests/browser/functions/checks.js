// Calls all thirteen native functions through window.__JUCE__ and checks each answer, fetches
// the recorded take and decodes it, and waits for the kq_status and kq_tracks events. The
// results go to window.checks; window.checksDone is set at the end. The page's search string
// carries the two instance numbers: ?own=N&other=M.
"use strict";

window.checks = [];
const check = (ok, what) => window.checks.push({ ok: !!ok, what });
const backend = window.__JUCE__.backend;
const params = new URLSearchParams(location.search);
const own = Number(params.get("own"));
const other = Number(params.get("other"));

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
  const tracksEvent = nextEvent("kq_tracks");
  const firstStatus = await nextEvent("kq_status");
  window.statusSeen = true;  // the test then has the host rename the track, which raises the tracks version
  check(JSON.stringify(Object.keys(firstStatus)) ===
        '["transfer","take","playing","preview","t","bpm","takeBpm","recorded","rev"]', "kq_status carries its nine keys in order");

  const names = window.__JUCE__.initialisationData.__juce__functions;
  check(JSON.stringify(names) === JSON.stringify(["kq_hello", "kq_tracks", "kq_transfer", "kq_edits", "kq_log", "kq_parts",
        "kq_hear", "kq_save", "kq_audition", "kq_detune", "kq_space", "kq_preview", "kq_stop_audition"]),
        "the thirteen functions are registered in order");

  const hello = await call("kq_hello");
  check(JSON.stringify(Object.keys(hello)) === '["take","session","version","rev"]', "kq_hello keys");
  check(hello.take === 1 && hello.session === "" && hello.version === "0.4.4" && hello.rev >= 3, "kq_hello values");
  check(firstStatus.take === hello.take && firstStatus.rev === hello.rev && firstStatus.bpm === 120, "kq_status values");
  const rev = await tracksEvent;
  check(rev === hello.rev + 1, "kq_tracks event carries the raised tracks version");

  const tracks = await call("kq_tracks");
  check(tracks.find((t) => t.self)?.name === "Renamed", "kq_tracks shows the host's new track name");
  check(Array.isArray(tracks) && tracks.length === 2, "kq_tracks lists both instances");
  const self = tracks.find((t) => t.self);
  check(self && self.id === own && self.take === 1 && tracks.some((t) => t.id === other && !t.self && t.take === 0),
        "kq_tracks marks the own instance and its take");

  // The take recorded through processBlock: header, then planar float samples.
  const bytes = await (await fetch("take")).arrayBuffer();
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

  check(await call("kq_preview", 0) === true, "kq_preview 0 completes");
  const previewing = await nextEvent("kq_status", (s) => s.preview);
  check(previewing.playing === true && typeof previewing.t === "number", "kq_status shows the preview");
  check(await call("kq_preview", -1) === true, "kq_preview -1 completes");
  const stopped = await nextEvent("kq_status", (s) => !s.preview);
  check(stopped.playing === false, "kq_status shows the preview stopped");
}

run().catch((error) => check(false, `error: ${error}`)).finally(() => { window.checksDone = true; });
