// The page's fetch of its take, installed by the take extension in each document of the page's
// top frame: a GET of a take address asks the view through `askForTake` and resolves with the
// bytes the program wrote; everything else goes to the fetch the page had.
//
// It answers as WebKit's own fetch of the same address does. The arguments make a Request first,
// so whatever fetch refuses is refused in the same way; the response's url is the request's
// without its fragment, and so is a clone's; an integrity the bytes do not meet rejects; an abort
// while the take travels rejects, and one after the response makes its reads fail, with WebKit's
// own AbortError in both cases (WebKit does not pass the signal's reason on there either). Two
// differences stay, as a constructed Response has them: its `type` is "default" where fetch says
// "basic", and its headers can be changed.
//
// The platform's constructors and the methods it calls on them are taken when it is installed,
// before any script of the page runs, so a page that replaces its globals (mocking libraries
// replace Response or ReadableStream) gets the same answers; every path settles the promise.
//
// The extension evaluates this file to a function and calls it once per document with its two
// native functions:
//   askForTake(path, onDone, onFail) -> ticket: asks for the take at `path` (path and query);
//     later calls onDone(bytes, contentType) with a Uint8Array, or onFail(), exactly once;
//   cancelTake(ticket): the take is no longer wanted; neither callback is called afterwards.
(function (askForTake, cancelTake) {
  "use strict";
  const origin = "juce://juce.backend";
  const { Request, Response, Headers, ReadableStream, ReadableStreamDefaultController, ReadableStreamDefaultReader,
          AbortSignal, EventTarget, SubtleCrypto, DOMException, TypeError, Promise, ArrayBuffer, Uint8Array,
          WeakMap, WeakRef, Reflect, Object, String, location, btoa, crypto } = window;
  const pageFetch = window.fetch;
  const subtle = crypto.subtle;

  const method = (prototype, name) => {
    const call = prototype[name];
    return (self, ...args) => Reflect.apply(call, self, args);
  };
  const getter = (prototype, name) => {
    const get = Object.getOwnPropertyDescriptor(prototype, name).get;
    return (self) => Reflect.apply(get, self, []);
  };
  const requestUrl = getter(Request.prototype, "url");
  const requestMethod = getter(Request.prototype, "method");
  const requestSignal = getter(Request.prototype, "signal");
  const requestIntegrity = getter(Request.prototype, "integrity");
  const isAborted = getter(AbortSignal.prototype, "aborted");
  const reasonOf = getter(AbortSignal.prototype, "reason");
  const listen = method(EventTarget.prototype, "addEventListener");
  const unlisten = method(EventTarget.prototype, "removeEventListener");
  const responseUrl = getter(Response.prototype, "url");
  const responseBody = getter(Response.prototype, "body");
  const responseBodyUsed = getter(Response.prototype, "bodyUsed");
  const responseHeaders = getter(Response.prototype, "headers");
  const responseClone = method(Response.prototype, "clone");
  const responseArrayBuffer = method(Response.prototype, "arrayBuffer");
  const forEachHeader = method(Headers.prototype, "forEach");
  const isLocked = getter(ReadableStream.prototype, "locked");
  const readerOf = method(ReadableStream.prototype, "getReader");
  const read = method(ReadableStreamDefaultReader.prototype, "read");
  const enqueue = method(ReadableStreamDefaultController.prototype, "enqueue");
  const close = method(ReadableStreamDefaultController.prototype, "close");
  const fail = method(ReadableStreamDefaultController.prototype, "error");
  const digest = method(SubtleCrypto.prototype, "digest");
  const entryOf = method(WeakMap.prototype, "get");
  const remember = method(WeakMap.prototype, "set");
  const deref = method(WeakRef.prototype, "deref");
  const rejected = (error) => new Promise((resolve, reject) => reject(error));

  // The take address of a request this wrapper answers (its url without the fragment), or null.
  function takeUrlOf(request) {
    const url = requestUrl(request);
    const underOrigin = (address, path) => address.startsWith(origin + path);
    if (requestMethod(request) !== "GET" || !underOrigin(location.href, "/") || !underOrigin(url, "/take")) return null;
    const fragment = url.indexOf("#");
    return fragment < 0 ? url : url.slice(0, fragment);
  }

  // Whether `bytes` meet integrity metadata as fetch checks it: of the hashes it names, those of
  // the strongest algorithm known must include the bytes' own; metadata that names no known
  // algorithm is met by any bytes. Values compare without padding, base64url read as base64.
  const hashes = ["sha256", "sha384", "sha512"];
  const hashNames = ["SHA-256", "SHA-384", "SHA-512"];
  const plainBase64 = (value) => value.replace(/-/g, "+").replace(/_/g, "/").replace(/=+$/, "");
  async function meetsIntegrity(metadata, bytes) {
    let strongest = -1, expected = [];
    for (const token of metadata.split(/[\t\n\f\r ]+/)) {
      const parts = /^([a-z0-9]+)-([A-Za-z0-9+/_-]+={0,2})(\?.*)?$/.exec(token);
      const rank = parts === null ? -1 : hashes.indexOf(parts[1]);
      if (rank > strongest) { strongest = rank; expected = []; }
      if (rank >= 0 && rank === strongest) expected.push(plainBase64(parts[2]));
    }
    if (strongest < 0) return true;
    const actual = new Uint8Array(await digest(subtle, hashNames[strongest], bytes));
    return expected.includes(plainBase64(btoa(String.fromCharCode(...actual))));
  }

  // WebKit's fetch, once aborted, answers every later read of its response with an AbortError of
  // its own (not the signal's reason), even when the body had been read.
  const fetchAborted = () => new DOMException("Fetch is aborted", "AbortError");

  // Each take response's own state: its url, its body and whether its fetch was aborted.
  const takeResponses = new WeakMap();

  // A body that hands over `bytes` (its own: no other body reads the same memory) at its first
  // read, or fails with an error given before that.
  function newBody(bytes) {
    let controller = null;
    const stream = new ReadableStream({
      __proto__: null,
      start(control) { controller = control; },
      pull(control) {
        const taken = bytes;
        bytes = null;
        if (taken.byteLength > 0) enqueue(control, taken);
        close(control);
      },
      cancel() { bytes = null; },
    }, { __proto__: null, highWaterMark: 0 });

    return {
      stream,
      unread: () => bytes,
      fail(error) {
        if (bytes === null) return;
        bytes = null;
        fail(controller, error);
      },
    };
  }

  function abortTake(take) {
    take.aborted = true;
    take.body.fail(fetchAborted());
  }

  // The null-prototype record Response takes as headers (a record reads no inherited property).
  function headerRecordOf(response) {
    const record = { __proto__: null };
    forEachHeader(responseHeaders(response), (value, name) => { record[name] = value; });
    return record;
  }

  function newTakeResponse(url, headers, bytes, aborted) {
    const body = newBody(bytes);
    const response = new Response(body.stream, { __proto__: null, status: 200, statusText: "OK", headers });
    const take = { url, body, aborted: false };
    Object.setPrototypeOf(response, takeResponsePrototype);
    remember(takeResponses, response, take);
    if (aborted) abortTake(take);
    return response;
  }

  // Response's own arrayBuffer() copies the bytes once more; this reads the body as it does (so
  // the body counts as used) and hands over the buffer of its one piece, which holds the body's
  // bytes and nothing else.
  async function arrayBufferOf(response) {
    if (responseBodyUsed(response) || isLocked(responseBody(response))) return responseArrayBuffer(response);
    const piece = await read(readerOf(responseBody(response)));
    return piece.done ? new ArrayBuffer(0) : piece.value.buffer;
  }

  // A method that reads the body: fails on an aborted take response, as WebKit's fetch does.
  function readingMethod(name, readTake) {
    const readOther = method(Response.prototype, name);
    const reads = { [name]() {
      const take = entryOf(takeResponses, this);
      if (take === undefined) return readOther(this);
      return take.aborted ? rejected(fetchAborted()) : (readTake || readOther)(this);
    } }[name];
    return { value: reads, writable: true, enumerable: true, configurable: true };
  }

  // What a take response does differently from a constructed one: its url, a clone that is a take
  // response too (with a copy of the bytes, not a tee of the stream), and reads that know an abort.
  const takeResponseMembers = {
    __proto__: null,
    url: {
      get() {
        const take = entryOf(takeResponses, this);
        return take !== undefined ? take.url : responseUrl(this);
      },
      enumerable: true, configurable: true,
    },
    clone: {
      value: function clone() {
        const take = entryOf(takeResponses, this);
        if (take === undefined) return responseClone(this);
        if (responseBodyUsed(this) || isLocked(responseBody(this))) throw new TypeError("Body is disturbed or locked");
        const bytes = take.body.unread();  // null only when aborted: the copy fails as well
        const copy = new Uint8Array(bytes === null ? 0 : bytes);
        return newTakeResponse(take.url, headerRecordOf(this), copy, take.aborted);
      },
      writable: true, enumerable: true, configurable: true,
    },
    arrayBuffer: readingMethod("arrayBuffer", arrayBufferOf),
  };
  for (const name of ["blob", "bytes", "formData", "json", "text"])
    if (name in Response.prototype) takeResponseMembers[name] = readingMethod(name);
  const takeResponsePrototype = Object.create(Response.prototype, takeResponseMembers);

  // An abort of the fetch's signal after its response aborts the response. The response is held
  // weakly: one the page let go of is not kept alive by the signal.
  function abortWithSignal(response, signal) {
    const take = new WeakRef(entryOf(takeResponses, response));
    listen(signal, "abort", () => {
      const held = deref(take);
      if (held !== undefined) abortTake(held);
    }, { __proto__: null, once: true });
    return response;
  }

  // Settles with the take's response, or with the reason it has none. Aborted before it starts,
  // the fetch rejects with the signal's reason, as WebKit's does.
  function fetchTake(request, url) {
    const signal = requestSignal(request);
    const integrity = requestIntegrity(request);

    return new Promise((resolve, reject) => {
      if (isAborted(signal)) return reject(reasonOf(signal));
      let answered = false, ticket = 0;
      const settle = (how, value) => {
        if (answered) return;
        answered = true;
        unlisten(signal, "abort", onAbort);
        how(value);
      };
      const onAbort = () => { cancelTake(ticket); settle(reject, fetchAborted()); };
      const respond = async (bytes, contentType) => {
        try {
          if (integrity !== "" && !(await meetsIntegrity(integrity, bytes)))
            return settle(reject, new TypeError("Load failed"));
          if (!answered) {
            const headers = { __proto__: null, "content-type": contentType };
            settle(resolve, abortWithSignal(newTakeResponse(url, headers, bytes, false), signal));
          }
        } catch (error) {
          settle(reject, error);
        }
      };
      listen(signal, "abort", onAbort, { __proto__: null, once: true });
      ticket = askForTake(url.slice(origin.length), respond, () => settle(reject, new TypeError("Load failed")));
      if (ticket === 0) settle(reject, new TypeError("Load failed"));
    });
  }

  window.fetch = function fetch(input, init) {
    try {
      const request = Reflect.construct(Request, arguments);
      const url = takeUrlOf(request);
      return url !== null ? fetchTake(request, url) : Reflect.apply(pageFetch, window, [request]);
    } catch (error) {
      return rejected(error);
    }
  };
})
