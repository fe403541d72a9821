// The table of take fetches the test compares: the event "test_fetch_row" names a row, which runs
// once through this document's fetch (the take extension's) and once through WebKit's own fetch in
// a frame of the same origin, and reports "row NAME {"wrapped": OUTCOME, "webkit": OUTCOME}". An
// outcome is JSON of what the row saw; one that has not settled after five seconds is "unsettled".
// Reports "table ready" once it listens (it may load after the page has reported "ready"). Uses
// `backend` and `report` of index.html.
"use strict";
{
  const { Promise, Uint8Array } = window;  // the rows with stand-ins replace the globals
  let sameOriginFrame = null;

  // The frame is about:blank, which takes this document's origin and address for its fetches.
  const webkitWindow = () => {
    if (sameOriginFrame === null) {
      sameOriginFrame = document.createElement("iframe");
      sameOriginFrame.style.display = "none";
      document.body.appendChild(sameOriginFrame);
    }
    return sameOriginFrame.contentWindow;
  };

  const hex = (buffer) => Array.from(new Uint8Array(buffer), (byte) => byte.toString(16).padStart(2, "0")).join("");
  const base64 = (buffer) => btoa(String.fromCharCode(...new Uint8Array(buffer)));
  const failure = (error) => ({ error: error && error.name, message: String(error && error.message) });
  const attempt = async (step) => { try { return await step(); } catch (error) { return failure(error); } };
  const bytesOf = (response) => attempt(async () => ({ bytes: hex(await response.arrayBuffer()) }));
  const readerBytesOf = (response) => attempt(async () => {
    const reader = response.body.getReader();
    const pieces = [];
    for (let piece = await reader.read(); !piece.done; piece = await reader.read()) pieces.push(hex(piece.value));
    return { bytes: pieces.join("") };
  });
  const headersOf = (response) => Array.from(response.headers).sort();
  // Not `type`: the take's Response is a constructed one, "default" where WebKit's fetch says "basic".
  const described = (response) => ({ status: response.status, ok: response.ok, statusText: response.statusText,
                                     url: response.url, redirected: response.redirected, headers: headersOf(response) });
  const fetchedWhole = (win, ...args) => attempt(async () => {
    const response = await win.fetch(...args);
    return { ...described(response), cloneUrl: response.clone().url, body: await bytesOf(response) };
  });
  const afterResponse = (win, act) => attempt(async () => {
    const controller = new win.AbortController();
    const response = await win.fetch("take", { signal: controller.signal });
    return { status: response.status, ...(await act(response, controller)) };
  });
  const fetchedAmongStandIns = async (win, names) => {
    const originals = names.map((name) => win[name]);
    for (const name of names) win[name] = function standIn() { throw new Error(`${name} is mocked`); };
    try {
      return await Promise.race([fetchedWhole(win, "take?mocked#yes"), unsettled()]);
    } finally {
      names.forEach((name, i) => { win[name] = originals[i]; });
    }
  };
  const digestOfTake = async (win, hash) => base64(await crypto.subtle.digest(hash, await (await win.fetch("take")).arrayBuffer()));

  // Each row: what it does with the window whose fetch it tries.
  const rows = {
    "plain": (win) => fetchedWhole(win, "take"),
    "query and fragment": (win) => fetchedWhole(win, "take?q#f"),
    "whole address": (win) => fetchedWhole(win, "juce://juce.backend/take?a=1"),
    "Request object": (win) => fetchedWhole(win, new win.Request("take?r#s")),
    "Request and init": (win) => fetchedWhole(win, new win.Request("take", { method: "PUT" }), { method: "GET" }),
    "Request with a body to GET": (win) => fetchedWhole(win, new win.Request("take", { method: "POST", body: "x" }), { method: "GET" }),
    "lower-case get": (win) => fetchedWhole(win, "take", { method: "get", headers: { "X-Take": "1" } }),
    "page file": (win) => fetchedWhole(win, "fetch-table.js?x#y"),
    "missing page file": (win) => fetchedWhole(win, "missing.txt"),
    "POST to the take": (win) => fetchedWhole(win, "take", { method: "POST", body: "x" }),
    "clone": (win) => attempt(async () => {
      const response = await win.fetch("take#c");
      const copy = response.clone();
      return { ...described(copy), copy: await readerBytesOf(copy), original: await bytesOf(response), again: await bytesOf(copy) };
    }),
    "clone after reading": (win) => attempt(async () => {
      const response = await win.fetch("take");
      await response.arrayBuffer();
      return { used: response.bodyUsed, clone: await attempt(async () => response.clone().url) };
    }),
    "read twice": (win) => attempt(async () => {
      const response = await win.fetch("take");
      return { first: await bytesOf(response), second: await bytesOf(response) };
    }),
    "text and blob": (win) => attempt(async () => {
      const response = await win.fetch("take");
      const blob = await response.clone().blob();
      return { length: (await response.text()).length, blob: blob.size, type: blob.type };
    }),
    "GET with a body": (win) => fetchedWhole(win, "take", { body: "x" }),
    "HEAD with a body": (win) => fetchedWhole(win, "take", { method: "HEAD", body: "x" }),
    "invalid header name": (win) => fetchedWhole(win, "take", { headers: { "a b": "1" } }),
    "invalid header value": (win) => fetchedWhole(win, "take", { headers: { "x-take": "a\nb" } }),
    "forbidden method": (win) => fetchedWhole(win, "take", { method: "TRACE" }),
    "invalid method": (win) => fetchedWhole(win, "take", { method: "G T" }),
    "navigate mode": (win) => fetchedWhole(win, "take", { mode: "navigate" }),
    "only-if-cached across origins": (win) => fetchedWhole(win, "take", { cache: "only-if-cached" }),
    "no arguments": (win) => fetchedWhole(win),
    "invalid address": (win) => fetchedWhole(win, "juce://[/take"),
    "wrong integrity": (win) => fetchedWhole(win, "take", { integrity: "sha256-" + base64(new Uint8Array(32)) }),
    "right integrity": async (win) => fetchedWhole(win, "take", { integrity: "sha384-" + await digestOfTake(win, "SHA-384") }),
    "right integrity among others": async (win) => fetchedWhole(win, "take",
        { integrity: `sha256-${base64(new Uint8Array(32))} sha512-${await digestOfTake(win, "SHA-512")}?x md5-abc` }),
    "weaker integrity wrong": async (win) => fetchedWhole(win, "take",
        { integrity: `sha256-${base64(new Uint8Array(32))} sha512-${await digestOfTake(win, "SHA-512")}` }),
    "stronger integrity wrong": async (win) => fetchedWhole(win, "take",
        { integrity: `sha256-${await digestOfTake(win, "SHA-256")} sha512-${base64(new Uint8Array(64))}` }),
    "unknown integrity": (win) => fetchedWhole(win, "take", { integrity: "md5-AAAA sha1-AAAA" }),
    "aborted before": (win) => attempt(async () => {
      const controller = new win.AbortController();
      controller.abort();
      return fetchedWhole(win, "take", { signal: controller.signal });
    }),
    "aborted before with a reason": (win) => attempt(async () => {
      const controller = new win.AbortController();
      controller.abort(new win.RangeError("enough"));
      return fetchedWhole(win, "take", { signal: controller.signal });
    }),
    "aborted at once": (win) => attempt(async () => {
      const controller = new win.AbortController();
      const fetched = fetchedWhole(win, new win.Request("take", { signal: controller.signal }));
      controller.abort();
      return fetched;
    }),
    "aborted at once with a reason": (win) => attempt(async () => {
      const controller = new win.AbortController();
      const fetched = fetchedWhole(win, "take", { signal: controller.signal });
      controller.abort(new win.RangeError("enough"));
      return fetched;
    }),
    "aborted after the response": (win) => afterResponse(win, async (response, controller) => {
      controller.abort();
      return { used: response.bodyUsed, read: await bytesOf(response) };
    }),
    "aborted after the response with a reason": (win) => afterResponse(win, async (response, controller) => {
      controller.abort(new win.RangeError("enough"));
      return { read: await readerBytesOf(response), again: await bytesOf(response) };
    }),
    "aborted after the response, then cloned": (win) => afterResponse(win, async (response, controller) => {
      controller.abort();
      const copy = response.clone();
      return { copy: await readerBytesOf(copy), original: await bytesOf(response) };
    }),
    "cloned, then aborted": (win) => afterResponse(win, async (response, controller) => {
      const copy = response.clone();
      controller.abort();
      return { copy: await bytesOf(copy), original: await bytesOf(response) };
    }),
    "aborted after the response, then read as text": (win) => afterResponse(win, async (response, controller) => {
      controller.abort();
      return { text: await attempt(() => response.text()) };
    }),
    "aborted after reading": (win) => afterResponse(win, async (response, controller) => {
      const read = await bytesOf(response);
      controller.abort();
      return { read, again: await bytesOf(response) };
    }),
    "aborted after the reader's first piece": (win) => afterResponse(win, async (response, controller) => {
      const reader = response.body.getReader();
      const first = await reader.read();
      controller.abort();
      return { first: hex(first.value), next: await attempt(async () => (await reader.read()).done) };
    }),
    // Throwing stand-ins, as mocking libraries put in place, in the window whose fetch is tried.
    "stand-ins": (win) => fetchedAmongStandIns(win, ["Response", "ReadableStream"]),
    "more stand-ins": (win) => fetchedAmongStandIns(win,
        ["Response", "ReadableStream", "Request", "Headers", "URL", "DOMException", "Promise", "Uint8Array"]),
  };

  const unsettled = () => new Promise((resolve) => setTimeout(() => resolve("unsettled"), 5000));
  const outcomeOf = async (row, win) => Promise.race([attempt(() => row(win)), unsettled()]);

  backend.addEventListener("test_fetch_row", async (name) => {
    const row = rows[name];
    const wrapped = row ? await outcomeOf(row, window) : "no such row";
    const webkit = row ? await outcomeOf(row, webkitWindow()) : "no such row";
    report(`row ${name} ${JSON.stringify({ wrapped, webkit })}`);
  });
  report("table ready");
}
