// libvellora_forging_extension.so: a web process extension for the gui tests that plays a hostile
// web process. Beside the real take extension it gives each document of the page's top frame
// under the page's root one function in the page's own world:
//
//   velloraForge(name, parameters, count, mode, onReply)
//
// sends `count` user messages named `name` to the view. `parameters` is a GVariant in text form
// (g_variant_parse) or null for none; each "$ticket" in it becomes a new ticket for each message.
// `mode` says what to do with the answers:
//   "none"   send without asking for a reply;
//   "done"   a body that arrives is closed and reported done, as the real extension does;
//   "twice"  as "done", but reported done twice;
//   "hold"   a body that arrives is kept open for the life of the web process and never reported done;
//   "fds"    as "done", and each message carries three descriptors (of /dev/null).
// onReply(outcome) is called once per reply: "error" (not handled or failed), "refused" (answered
// without a body), "body SIZE" or "held SIZE".
#include "ViewProtocol.h"

#include <webkit2/webkit-web-extension.h>
#include <gio/gunixfdlist.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace vellora::view;

namespace
{

// Tickets far from the real extension's, which counts from 1 in the same web process.
guint64 nextTicket = guint64 (1) << 40;

// Bodies held in "hold" mode.
std::vector<int> heldBodies;

enum class Mode { none, done, twice, hold, fds };

struct Sent
{
    WebKitWebPage* page;    // strong
    JSCValue* onReply;      // strong
    Mode mode;
};

GVariant* parametersFrom (const std::string& text)
{
    std::string withTicket = text;

    for (auto at = withTicket.find ("$ticket"); at != std::string::npos; at = withTicket.find ("$ticket"))
        withTicket.replace (at, 7, "uint64 " + std::to_string (nextTicket++));

    return g_variant_parse (nullptr, withTicket.c_str(), nullptr, nullptr, nullptr);
}

std::string outcomeOf (WebKitUserMessage* reply, Sent& sent)
{
    if (reply == nullptr)
        return "error";

    GVariant* parameters = webkit_user_message_get_parameters (reply);
    guint32 id = 0;
    gboolean found = FALSE;
    const char* contentType = nullptr;
    guint64 size = 0;

    if (parameters != nullptr && g_variant_is_of_type (parameters, G_VARIANT_TYPE ("(ubst)")))
        g_variant_get (parameters, "(ub&st)", &id, &found, &contentType, &size);

    GUnixFDList* list = webkit_user_message_get_fd_list (reply);
    gint count = 0;
    gint* descriptors = list != nullptr ? g_unix_fd_list_steal_fds (list, &count) : nullptr;

    for (gint i = 0; i < count; ++i)
    {
        if (sent.mode == Mode::hold)
            heldBodies.push_back (descriptors[i]);
        else
            close (descriptors[i]);
    }

    g_free (descriptors);

    if (count == 0)
        return "refused";

    if (sent.mode != Mode::hold)
        for (int i = 0; i < (sent.mode == Mode::twice ? 2 : 1); ++i)
            webkit_web_page_send_message_to_view (sent.page, webkit_user_message_new (takeDoneMessage, g_variant_new ("(u)", id)),
                                                  nullptr, nullptr, nullptr);

    return (sent.mode == Mode::hold ? "held " : "body ") + std::to_string (size);
}

void onReply (GObject*, GAsyncResult* result, gpointer data)
{
    auto* sent = static_cast<Sent*> (data);
    WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish (sent->page, result, nullptr);
    const auto outcome = outcomeOf (reply, *sent);

    JSCValue* called = jsc_value_function_call (sent->onReply, G_TYPE_STRING, outcome.c_str(), G_TYPE_NONE);
    if (called != nullptr)
        g_object_unref (called);
    jsc_context_clear_exception (jsc_value_get_context (sent->onReply));

    if (reply != nullptr)
        g_object_unref (reply);

    g_object_unref (sent->onReply);
    g_object_unref (sent->page);
    delete sent;
}

// A descriptor list that holds /dev/null three times.
GUnixFDList* devNulls()
{
    GUnixFDList* list = g_unix_fd_list_new();

    for (int i = 0; i < 3; ++i)
        if (const int null = open ("/dev/null", O_RDONLY | O_CLOEXEC); null >= 0)
        {
            g_unix_fd_list_append (list, null, nullptr);
            close (null);
        }

    return list;
}

Mode modeOf (JSCValue* value)
{
    gchar* text = jsc_value_to_string (value);
    const std::string mode = text != nullptr ? text : "";
    g_free (text);
    return mode == "done" ? Mode::done : mode == "twice" ? Mode::twice : mode == "hold" ? Mode::hold : mode == "fds" ? Mode::fds : Mode::none;
}

void forge (JSCValue* name, JSCValue* parameters, JSCValue* count, JSCValue* mode, JSCValue* callback, gpointer data)
{
    auto* page = static_cast<WebKitWebPage*> (data);
    gchar* nameText = jsc_value_to_string (name);
    gchar* parametersText = jsc_value_is_string (parameters) ? jsc_value_to_string (parameters) : nullptr;
    const auto messages = jsc_value_is_number (count) ? jsc_value_to_int32 (count) : 1;
    const auto how = jsc_value_is_function (callback) ? modeOf (mode) : Mode::none;

    for (int i = 0; i < messages; ++i)
    {
        GVariant* values = parametersText != nullptr ? parametersFrom (parametersText) : nullptr;
        GUnixFDList* descriptors = how == Mode::fds ? devNulls() : nullptr;
        WebKitUserMessage* message = webkit_user_message_new_with_fd_list (nameText, values, descriptors);

        if (how == Mode::none)
            webkit_web_page_send_message_to_view (page, message, nullptr, nullptr, nullptr);
        else
            webkit_web_page_send_message_to_view (page, message, nullptr, onReply,
                                                  new Sent { WEBKIT_WEB_PAGE (g_object_ref (page)), JSC_VALUE (g_object_ref (callback)), how });

        if (values != nullptr)
            g_variant_unref (values);
        if (descriptors != nullptr)
            g_object_unref (descriptors);
    }

    g_free (parametersText);
    g_free (nameText);
}

void onWindowObjectCleared (WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer)
{
    const char* uri = webkit_frame_get_uri (frame);

    if (! webkit_frame_is_main_frame (frame) || uri == nullptr || ! isUnderPageRoot (uri))
        return;

    JSCContext* context = webkit_frame_get_js_context_for_script_world (frame, world);
    JSCValue* function = jsc_value_new_function (context, nullptr, G_CALLBACK (forge), g_object_ref (page), g_object_unref,
                                                 G_TYPE_NONE, 5, JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE,
                                                 JSC_TYPE_VALUE, JSC_TYPE_VALUE);
    jsc_context_set_value (context, "velloraForge", function);
    g_object_unref (function);
    g_object_unref (context);
}

} // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize (WebKitWebExtension*)
{
    g_signal_connect (webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK (onWindowObjectCleared), nullptr);
}
