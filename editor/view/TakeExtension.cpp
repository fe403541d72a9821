// libvellora_take_extension.so: the web process extension that brings the take to the page in one
// piece instead of through the custom scheme, which WebKit reads 8 KiB per main-loop turn.
//
// In the top-level frame of a page under the page's root (ViewProtocol.h) it wraps window.fetch
// with TakeFetch.js (embedded at build time): a GET of a take address (any path under the root
// that begins with the take's prefix) asks the view by a user message, receives the body as one
// sealed memfd that the program wrote, reads it into one typed array of the page's JavaScript
// context and closes it, then resolves the fetch with a Response (status 200, the provider's
// Content-Type, the bytes).
// Everything else, other frames and other pages keep WebKit's own fetch. Loaded by the view from a
// folder beside vellora_view.
#include "../ViewProtocol.h"
#include "TakeFetch.js.h"

#include <webkit2/webkit-web-extension.h>
#include <gio/gunixfdlist.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

using namespace vellora::view;

namespace
{

struct PendingTake
{
    WebKitWebPage* page;      // strong
    JSCContext* context;      // strong
    JSCValue* onDone;         // strong until the take is cancelled
    JSCValue* onFail;         // strong until the take is cancelled
    guint64 document;         // the document the request came from
    guint64 ticket;
};

// The takes asked for and not yet answered, by the ticket the page holds.
std::map<guint64, PendingTake*> pendingTakes;
guint64 nextTicket = 1;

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

    pendingTakes.erase (pending->ticket);
    const bool current = documentOf (pending->page) == pending->document;
    const bool wanted = current && pending->onDone != nullptr;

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

    if (wanted)
        finish (pending, bytes, contentType);

    if (bytes != nullptr)
        g_object_unref (bytes);
    if (reply != nullptr)
        g_object_unref (reply);

    g_clear_object (&pending->onDone);
    g_clear_object (&pending->onFail);
    g_object_unref (pending->context);
    g_object_unref (pending->page);
    delete pending;
}

// askForTake (path, onDone, onFail), called by the page's fetch: returns the take's ticket, 0 when
// the arguments are not a path and two functions.
guint64 askForTake (JSCValue* path, JSCValue* onDone, JSCValue* onFail, gpointer data)
{
    auto* page = static_cast<WebKitWebPage*> (data);

    if (! jsc_value_is_string (path) || ! jsc_value_is_function (onDone) || ! jsc_value_is_function (onFail))
        return 0;

    gchar* text = jsc_value_to_string (path);
    auto* pending = new PendingTake { WEBKIT_WEB_PAGE (g_object_ref (page)), JSC_CONTEXT (g_object_ref (jsc_value_get_context (path))),
                                      JSC_VALUE (g_object_ref (onDone)), JSC_VALUE (g_object_ref (onFail)),
                                      documentOf (page), nextTicket++ };
    pendingTakes[pending->ticket] = pending;
    webkit_web_page_send_message_to_view (page, webkit_user_message_new (takeMessage, g_variant_new ("(ts)", pending->ticket, text)),
                                          nullptr, onTakeReply, pending);
    g_free (text);
    return pending->ticket;
}

// cancelTake (ticket), called by the page's fetch when the take is no longer wanted: its callbacks
// are let go now and never called, and the view is told, so that the program need not write the
// body; the view then answers the take at once, or a body already on its way is closed unread.
void cancelTake (JSCValue* ticket, gpointer)
{
    if (! jsc_value_is_number (ticket))
        return;

    const auto entry = pendingTakes.find ((guint64) jsc_value_to_double (ticket));

    if (entry == pendingTakes.end() || entry->second->onDone == nullptr)
        return;

    PendingTake* pending = entry->second;
    g_clear_object (&pending->onDone);
    g_clear_object (&pending->onFail);
    webkit_web_page_send_message_to_view (pending->page, webkit_user_message_new (takeCancelMessage, g_variant_new ("(t)", pending->ticket)),
                                          nullptr, nullptr, nullptr);
}

void onWindowObjectCleared (WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer)
{
    if (! webkit_frame_is_main_frame (frame))
        return;

    g_object_set_qdata (G_OBJECT (page), documentQuark(), GSIZE_TO_POINTER (documentOf (page) + 1));
    const char* uri = webkit_frame_get_uri (frame);

    if (uri == nullptr || ! isUnderPageRoot (uri))
        return;

    JSCContext* context = webkit_frame_get_js_context_for_script_world (frame, world);
    JSCValue* ask = jsc_value_new_function (context, nullptr, G_CALLBACK (askForTake), g_object_ref (page), g_object_unref,
                                            G_TYPE_UINT64, 3, JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
    JSCValue* cancel = jsc_value_new_function (context, nullptr, G_CALLBACK (cancelTake), nullptr, nullptr,
                                               G_TYPE_NONE, 1, JSC_TYPE_VALUE);
    JSCValue* install = jsc_context_evaluate (context, takeFetchScript, -1);

    if (install != nullptr && jsc_value_is_function (install))
    {
        JSCValue* done = jsc_value_function_call (install, JSC_TYPE_VALUE, ask, JSC_TYPE_VALUE, cancel, G_TYPE_NONE);
        if (done != nullptr)
            g_object_unref (done);
    }

    jsc_context_clear_exception (context);

    if (install != nullptr)
        g_object_unref (install);

    g_object_unref (cancel);
    g_object_unref (ask);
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
