// libvellora_take_extension.so: the web process extension that brings the take to the page in one
// piece instead of through the custom scheme, which WebKit reads 8 KiB per main-loop turn.
//
// In the top-level frame of a page under "juce://juce.backend/" it wraps window.fetch: a GET of a
// take address (any path that begins with "/take" on that host) asks the view by a user message,
// receives the body as one sealed memfd that the program wrote, reads it into one typed array of
// the page's JavaScript context and closes it, then resolves the fetch with a Response (status
// 200, the provider's Content-Type, the bytes). Everything else, other frames and other pages
// keep WebKit's own fetch. Loaded by the view from a folder beside vellora_view.
#include "../ViewProtocol.h"

#include <webkit2/webkit-web-extension.h>
#include <gio/gunixfdlist.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

using namespace vellora::view;

namespace
{

// Installed once per document; given the native function, it replaces window.fetch and keeps the
// native function only in its closure.
constexpr const char* wrapperSource = R"js(
(function (askForTake) {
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
      const state = { aborted: false };
      const onAbort = () => { state.aborted = true; reject(abortReason(signal)); };
      if (signal) signal.addEventListener("abort", onAbort, { once: true });
      const settle = () => { if (signal) signal.removeEventListener("abort", onAbort); };
      askForTake(take.path, state, (bytes, type) => {
        settle();
        if (state.aborted) return;
        const body = new ReadableStream({ start(controller) { if (bytes.byteLength > 0) controller.enqueue(bytes); controller.close(); } });
        const response = new Response(body, { status: 200, statusText: "OK", headers: { "Content-Type": type } });
        Object.defineProperty(response, "url", { value: take.href });
        Object.defineProperty(response, "arrayBuffer", { value: arrayBufferOf, writable: true, configurable: true });
        resolve(response);
      }, () => {
        settle();
        if (!state.aborted) reject(new TypeError("Load failed"));
      });
    });
  }

  window.fetch = function fetch(input, init) {
    let take = null;
    try { take = takePathOf(input, init); } catch (e) { take = null; }
    return take !== null ? fetchTake(take) : pageFetch.apply(window, arguments);
  };
})
)js";

struct PendingTake
{
    WebKitWebPage* page;      // strong
    JSCContext* context;      // strong
    JSCValue* state;
    JSCValue* onDone;
    JSCValue* onFail;
    guint64 document;         // the document the request came from
};

// Counts documents of each page's top frame, so an answer that arrives after the page moved on is
// dropped unread.
GQuark documentQuark()
{
    return g_quark_from_static_string ("vellora-document");
}

guint64 documentOf (WebKitWebPage* page)
{
    return GPOINTER_TO_SIZE (g_object_get_qdata (G_OBJECT (page), documentQuark()));
}

void sendDone (WebKitWebPage* page, guint32 id)
{
    webkit_web_page_send_message_to_view (page, webkit_user_message_new (takeDoneMessage, g_variant_new ("(u)", id)),
                                          nullptr, nullptr, nullptr);
}

bool readWhole (int descriptor, guint8* into, gsize size)
{
    for (gsize done = 0; done < size;)
    {
        const auto got = pread (descriptor, into + done, size - done, (off_t) done);

        if (got < 0 && errno == EINTR)
            continue;

        if (got <= 0)
            return false;

        done += (gsize) got;
    }

    return true;
}

void finish (PendingTake* pending, JSCValue* bytes, const char* contentType)
{
    if (bytes != nullptr)
    {
        JSCValue* result = jsc_value_function_call (pending->onDone, JSC_TYPE_VALUE, bytes, G_TYPE_STRING, contentType, G_TYPE_NONE);
        if (result != nullptr)
            g_object_unref (result);
    }
    else
    {
        JSCValue* result = jsc_value_function_call (pending->onFail, G_TYPE_NONE);
        if (result != nullptr)
            g_object_unref (result);
    }

    jsc_context_clear_exception (pending->context);
}

void onTakeReply (GObject*, GAsyncResult* result, gpointer data)
{
    auto* pending = static_cast<PendingTake*> (data);
    WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish (pending->page, result, nullptr);

    guint32 id = 0;
    gboolean found = FALSE;
    const char* contentType = "";
    guint64 size = 0;
    int descriptor = -1;

    if (reply != nullptr)
    {
        GVariant* parameters = webkit_user_message_get_parameters (reply);

        if (parameters != nullptr && g_variant_is_of_type (parameters, G_VARIANT_TYPE ("(ubst)")))
            g_variant_get (parameters, "(ub&st)", &id, &found, &contentType, &size);

        // Every descriptor is taken out of the reply, so none stays open with it.
        if (GUnixFDList* list = webkit_user_message_get_fd_list (reply))
        {
            gint count = 0;
            gint* descriptors = g_unix_fd_list_steal_fds (list, &count);

            for (gint i = 0; i < count; ++i)
            {
                if (i == 0)
                    descriptor = descriptors[i];
                else
                    close (descriptors[i]);
            }

            g_free (descriptors);
        }
    }

    const bool current = documentOf (pending->page) == pending->document;
    JSCValue* aborted = current ? jsc_value_object_get_property (pending->state, "aborted") : nullptr;
    const bool wanted = current && aborted != nullptr && ! jsc_value_to_boolean (aborted);
    if (aborted != nullptr)
        g_object_unref (aborted);

    struct stat info {};
    JSCValue* bytes = nullptr;

    if (wanted && found && descriptor >= 0 && fstat (descriptor, &info) == 0 && (guint64) info.st_size >= size)
    {
        bytes = jsc_value_new_typed_array (pending->context, JSC_TYPED_ARRAY_UINT8, (gsize) size);
        gsize length = 0;
        auto* into = bytes != nullptr && jsc_context_get_exception (pending->context) == nullptr
                         ? static_cast<guint8*> (jsc_value_typed_array_get_data (bytes, &length)) : nullptr;

        if ((into == nullptr && size > 0) || length != size || ! readWhole (descriptor, into, (gsize) size))
        {
            g_clear_object (&bytes);
            jsc_context_clear_exception (pending->context);
        }
    }

    if (descriptor >= 0)
    {
        close (descriptor);
        sendDone (pending->page, id);
    }

    if (current)
        finish (pending, bytes, contentType);

    if (bytes != nullptr)
        g_object_unref (bytes);
    if (reply != nullptr)
        g_object_unref (reply);

    g_object_unref (pending->state);
    g_object_unref (pending->onDone);
    g_object_unref (pending->onFail);
    g_object_unref (pending->context);
    g_object_unref (pending->page);
    delete pending;
}

// askForTake (path, state, onDone, onFail), called by the wrapper in the page.
void askForTake (JSCValue* path, JSCValue* state, JSCValue* onDone, JSCValue* onFail, gpointer data)
{
    auto* page = static_cast<WebKitWebPage*> (data);

    if (! jsc_value_is_string (path) || ! jsc_value_is_object (state) || ! jsc_value_is_function (onDone) || ! jsc_value_is_function (onFail))
        return;

    gchar* text = jsc_value_to_string (path);
    auto* pending = new PendingTake { WEBKIT_WEB_PAGE (g_object_ref (page)), JSC_CONTEXT (g_object_ref (jsc_value_get_context (path))),
                                      JSC_VALUE (g_object_ref (state)), JSC_VALUE (g_object_ref (onDone)), JSC_VALUE (g_object_ref (onFail)),
                                      documentOf (page) };
    webkit_web_page_send_message_to_view (page, webkit_user_message_new (takeMessage, g_variant_new ("(s)", text)),
                                          nullptr, onTakeReply, pending);
    g_free (text);
}

void onWindowObjectCleared (WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer)
{
    if (! webkit_frame_is_main_frame (frame))
        return;

    g_object_set_qdata (G_OBJECT (page), documentQuark(), GSIZE_TO_POINTER (documentOf (page) + 1));
    const char* uri = webkit_frame_get_uri (frame);

    if (uri == nullptr || std::strncmp (uri, "juce://juce.backend/", 20) != 0)
        return;

    JSCContext* context = webkit_frame_get_js_context_for_script_world (frame, world);
    JSCValue* native = jsc_value_new_function (context, nullptr, G_CALLBACK (askForTake), g_object_ref (page), g_object_unref,
                                               G_TYPE_NONE, 4, JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
    JSCValue* install = jsc_context_evaluate (context, wrapperSource, -1);

    if (install != nullptr && jsc_value_is_function (install))
    {
        JSCValue* done = jsc_value_function_call (install, JSC_TYPE_VALUE, native, G_TYPE_NONE);
        if (done != nullptr)
            g_object_unref (done);
    }

    jsc_context_clear_exception (context);

    if (install != nullptr)
        g_object_unref (install);

    g_object_unref (native);
    g_object_unref (context);
}

void onPageCreated (WebKitWebExtension*, WebKitWebPage* page, gpointer)
{
    webkit_web_page_send_message_to_view (page, webkit_user_message_new (helloMessage, nullptr), nullptr, nullptr, nullptr);
}

} // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize (WebKitWebExtension* extension)
{
    g_signal_connect (extension, "page-created", G_CALLBACK (onPageCreated), nullptr);
    g_signal_connect (webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK (onWindowObjectCleared), nullptr);
}
