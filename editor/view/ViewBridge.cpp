// The bridge: the only way between the page and the program. Its script runs in a script world
// of its own, only in documents under the page's root: it posts the page's messages to a handler
// only that world can see and hands the program's events to its document. Whatever arrives at the
// handler every page script can see is refused and logged. Runs on GTK's main thread.
#include "View.h"

namespace vellora::view
{

namespace
{

// Refusal lines in the current second, and refusals not logged one by one.
gint64 refusalSecond = 0;
int refusalsNoted = 0;
int refusalsLeftOut = 0;

// Logs a refused message. A page that keeps posting gets at most ten lines a second; the rest
// are counted, and the count is logged a second after the first of them.
void noteRefusal (const std::string& what)
{
    const auto second = g_get_monotonic_time() / G_USEC_PER_SEC;

    if (second != refusalSecond)
    {
        refusalSecond = second;
        refusalsNoted = 0;
    }

    if (refusalsNoted < 10)
    {
        ++refusalsNoted;
        return note ("refused " + what);
    }

    if (refusalsLeftOut++ == 0)
        g_timeout_add (1000, [] (gpointer) -> gboolean
        {
            note ("refused " + std::to_string (refusalsLeftOut) + " more messages that were not logged one by one");
            refusalsLeftOut = 0;
            return G_SOURCE_REMOVE;
        }, nullptr);
}

std::string sizeOf (JSCValue* value)
{
    if (! jsc_value_is_string (value))
        return "not text";

    GBytes* bytes = jsc_value_to_string_as_bytes (value);
    const auto size = g_bytes_get_size (bytes);
    g_bytes_unref (bytes);
    return std::to_string (size) + " bytes";
}

// The handler that every frame's page scripts can see. The page's own document speaks through the
// bridge instead, so what arrives here came from elsewhere (a frame of another origin, or a script
// going around the bridge) and goes no further.
void onForeignMessage (WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer)
{
    noteRefusal ("a message posted outside the page's bridge (" + sizeOf (webkit_javascript_result_get_js_value (result)) + ")");
}

// The bridge's handler, which only the bridge script in its own world can post to. That script
// is at work only in documents under the page's root, so whatever arrives here came from one of
// them, whatever address the view has moved on to since it was posted.
void onScriptMessage (WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer)
{
    JSCValue* value = webkit_javascript_result_get_js_value (result);

    if (! jsc_value_is_string (value))
        return;

    GBytes* bytes = jsc_value_to_string_as_bytes (value);
    gsize size = 0;
    const auto* data = static_cast<const char*> (g_bytes_get_data (bytes, &size));
    sendFrame (FromView::pageMessage, encodePageMessageHead (size), data, size <= maxPageMessageBytes ? size : refusedMessagePrefixBytes);
    g_bytes_unref (bytes);
}

} // namespace

// The page's messages reach the program only through the bridge: a script in a world of its own,
// in the top frame of each document under the page's root, that listens for the page's message
// event on that document and posts the text to a handler that exists only in its world. A frame
// of another origin cannot reach the top frame's document (the browser's same-origin rule) and
// cannot see the bridge's handler, so nothing it does arrives there; what it posts to the handler
// it can see is refused.
//
// The program's events go the other way: the view runs the program's script in the bridge's world,
// where it calls the bridge's delivery function, which dispatches the event's text on the document
// for the page script. A document at another address has no bridge, so the script finds no
// delivery function there and nothing reaches the document. Each document's bridge decides by the
// document's own address, which the page's scripts cannot change in the bridge's world; WebKit adds
// it only under the root's scheme and host, and the script itself also rules out another port.
void addBridge (WebKitUserContentManager* content)
{
    g_signal_connect (content, (std::string ("script-message-received::") + bridgeHandlerName).c_str(),
                      G_CALLBACK (onScriptMessage), nullptr);
    webkit_user_content_manager_register_script_message_handler_in_world (content, bridgeHandlerName, bridgeWorldName);

    g_signal_connect (content, (std::string ("script-message-received::") + messageHandlerName).c_str(),
                      G_CALLBACK (onForeignMessage), nullptr);
    webkit_user_content_manager_register_script_message_handler (content, messageHandlerName);

    const std::string bridge = std::string ("(function () {\n"
                                            "  \"use strict\";\n"
                                            "  if (!location.href.startsWith(\"") + pageRoot + "\")) return;\n"
                               "  var handler = window.webkit.messageHandlers." + bridgeHandlerName + ", doc = document;\n"
                               "  doc.addEventListener(\"" + pageMessageEventName + "\", function (event) {\n"
                               "    if (typeof event.detail === \"string\") handler.postMessage(event.detail);\n"
                               "  }, true);\n"
                               "  window." + bridgeDeliveryName + " = function (text) {\n"
                               "    doc.dispatchEvent(new CustomEvent(\"" + programEventName + "\", { detail: text }));\n"
                               "  };\n"
                               "})();\n";
    addPageScript (content, bridge.c_str(), bridgeWorldName);
}

void addPageScript (WebKitUserContentManager* content, const char* source, const char* world)
{
    const std::string underRoot = std::string (pageRoot) + "*";
    const char* const allowed[] = { underRoot.c_str(), nullptr };
    constexpr auto frames = WEBKIT_USER_CONTENT_INJECT_TOP_FRAME;
    constexpr auto time = WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START;
    WebKitUserScript* script = world != nullptr ? webkit_user_script_new_for_world (source, frames, time, world, allowed, nullptr)
                                                : webkit_user_script_new (source, frames, time, allowed, nullptr);
    webkit_user_content_manager_add_script (content, script);
    webkit_user_script_unref (script);
}

} // namespace vellora::view
