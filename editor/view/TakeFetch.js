// The page's fetch of its take, installed by the take extension in each document of the page's
// top frame: a GET of a take address asks the view through `askForTake` and resolves with the
// bytes the program wrote; everything else goes to the fetch the page had.
//
// The extension evaluates this file to a function and calls it once per document with its two
// native functions:
//   askForTake(path, onDone, onFail) -> ticket: asks for the take at `path` (path and query);
//     later calls onDone(bytes, contentType) with a Uint8Array, or onFail(), exactly once;
//   cancelTake(ticket): the take is no longer wanted; neither callback is called afterwards.
(function (askForTake, cancelTake) {
  "use strict";
  const root = "juce://juce.backend/";
  const pageFetch = window.fetch;

  function abortReason(signal) {
    return signal.reason !== undefined ? signal.reason : new DOMException("The operation was aborted.", "AbortError");
  }

  function takePathOf(input, init) {
    const request = input instanceof Request ? input : null;
    const method = String((init && init.method) || (request ? request.method : "GET")).toUpperCase();
    if (method !== "GET" || !String(location.href).startsWith(root)) return null;
    const url = new URL(request ? request.url : String(input), document.baseURI);
    if (url.protocol !== "juce:" || url.host !== "juce.backend" || !url.pathname.startsWith("/take")) return null;
    return { path: url.pathname + url.search, href: url.href, signal: (init && init.signal) || (request ? request.signal : null) };
  }

  // Response's own arrayBuffer() copies the body once more; this one reads the body stream like
  // it (so the body counts as used) and hands over the bytes' own buffer when one piece holds them.
  async function arrayBufferOf() {
    if (this.bodyUsed || this.body === null) return Response.prototype.arrayBuffer.call(this);
    const reader = this.body.getReader();
    const pieces = [];
    for (let piece = await reader.read(); !piece.done; piece = await reader.read()) pieces.push(piece.value);
    if (pieces.length === 1 && pieces[0].byteOffset === 0 && pieces[0].byteLength === pieces[0].buffer.byteLength)
      return pieces[0].buffer;
    const whole = new Uint8Array(pieces.reduce((sum, piece) => sum + piece.byteLength, 0));
    let at = 0;
    for (const piece of pieces) { whole.set(piece, at); at += piece.byteLength; }
    return whole.buffer;
  }

  function fetchTake(take) {
    return new Promise((resolve, reject) => {
      const signal = take.signal;
      if (signal && signal.aborted) return reject(abortReason(signal));
      let ticket = 0;
      const onAbort = () => { cancelTake(ticket); reject(abortReason(signal)); };
      const settle = () => { if (signal) signal.removeEventListener("abort", onAbort); };
      ticket = askForTake(take.path, (bytes, type) => {
        settle();
        const body = new ReadableStream({ start(controller) { if (bytes.byteLength > 0) controller.enqueue(bytes); controller.close(); } });
        const response = new Response(body, { status: 200, statusText: "OK", headers: { "Content-Type": type } });
        Object.defineProperty(response, "url", { value: take.href });
        Object.defineProperty(response, "arrayBuffer", { value: arrayBufferOf, writable: true, configurable: true });
        resolve(response);
      }, () => {
        settle();
        reject(new TypeError("Load failed"));
      });
      if (signal) signal.addEventListener("abort", onAbort, { once: true });
    });
  }

  window.fetch = function fetch(input, init) {
    let take = null;
    try { take = takePathOf(input, init); } catch (e) { take = null; }
    return take !== null ? fetchTake(take) : pageFetch.apply(window, arguments);
  };
})
