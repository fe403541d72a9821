// vellora_view: the page's view process. Shows one WebKitWebView in a GtkPlug that the program
// embeds by XEmbed, and talks to the program only over the socket it was given (see
// ViewProtocol.h). Requests for the "juce" scheme go to the program, which answers them from its
// resource provider; the page's messages come through a bridge script in a script world of its
// own; the program's script runs through evaluate. A page whose web process ends is loaded again.
// Ends when the socket closes.
//
//   vellora_view SOCKET_FD DATA_FOLDER
#include "../ViewProtocol.h"

#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <glib-unix.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>

using namespace vellora::view;

namespace
{

struct View
{
    int fd = -1;
    WebKitWebView* web = nullptr;
    WebKitUserContentManager* content = nullptr;
    std::map<uint32_t, WebKitURISchemeRequest*> requests;
    std::map<uint32_t, WebKitPolicyDecision*> decisions;
    uint32_t nextId = 1;
    bool loadFailed = false;

    // Reloads after the page's web process ended (monotonic microseconds), and the one waiting.
    std::deque<gint64> reloads;
    guint pendingReload = 0;

    // Refusal lines in the current second, and refusals not logged one by one.
    gint64 refusalSecond = 0;
    int refusalsNoted = 0;
    int refusalsLeftOut = 0;

    // The frame being read.
    char header[frameHeaderBytes] {};
    size_t headerHave = 0;
    std::unique_ptr<std::string> body;
    size_t bodyHave = 0;
};

View view;

void quit()
{
    if (gtk_main_level() > 0)
        gtk_main_quit();
    else
        std::_Exit (0);
}

void writeAll (const char* data, size_t size)
{
    while (size > 0)
    {
        const auto sent = send (view.fd, data, size, MSG_NOSIGNAL);

        if (sent < 0 && errno == EINTR)
            continue;

        if (sent < 0 && errno == EAGAIN)
        {
            fd_set writable;
            FD_ZERO (&writable);
            FD_SET (view.fd, &writable);
            select (view.fd + 1, nullptr, &writable, nullptr, nullptr);
            continue;
        }

        if (sent <= 0)
            return quit();

        data += sent;
        size -= (size_t) sent;
    }
}

void sendFrame (FromView type, const std::string& payload, const char* extra = nullptr, size_t extraSize = 0)
{
    const auto header = frameHeader ((char) type, payload.size() + extraSize);
    writeAll (header.data(), header.size());
    writeAll (payload.data(), payload.size());
    if (extraSize > 0)
        writeAll (extra, extraSize);
}

// Everything the view sends except page messages must fit the program's small frame limit.
constexpr size_t maxSmallPayload = maxSmallFrameFromView;

// `text` cut to fit a small frame after `reserve` other bytes, saying how long it was.
std::string fitted (std::string text, size_t reserve = 0)
{
    const size_t room = maxSmallPayload - reserve - 64;

    if (text.size() <= room)
        return text;

    const auto full = text.size();
    text.resize (room);
    return text + "... (" + std::to_string (full) + " bytes)";
}

// A line for the program's log (it adds "web: ").
void note (const std::string& text)
{
    sendFrame (FromView::note, fitted (text));
}

std::string withId (uint32_t id, const char* text)
{
    std::string payload;
    appendU32 (payload, id);
    payload += fitted (text != nullptr ? text : "", 4);
    return payload;
}

//==============================================================================
// What the page asks of the program.

// The address after scheme and host, query included, escapes as they stand; "/" when empty.
std::string pathOf (const char* uri)
{
    std::string address = uri != nullptr ? uri : "";
    const auto schemeEnd = address.find ("://");
    const auto pathStart = schemeEnd == std::string::npos ? std::string::npos : address.find_first_of ("/?#", schemeEnd + 3);

    if (pathStart == std::string::npos)
        return "/";

    auto path = address.substr (pathStart);
    if (const auto fragment = path.find ('#'); fragment != std::string::npos)
        path.erase (fragment);
    return path.empty() || path[0] != '/' ? "/" + path : path;
}

void onSchemeRequest (WebKitURISchemeRequest* request, gpointer)
{
    auto path = pathOf (webkit_uri_scheme_request_get_uri (request));

    // The program must see the whole path, and a frame cannot hold this one: the request fails
    // here and the channel stays as it is.
    if (path.size() > maxSmallPayload - 4)
    {
        note ("refused a request with a path of " + std::to_string (path.size()) + " bytes (the limit is "
              + std::to_string (maxSmallPayload - 4) + ")");
        GError* error = g_error_new_literal (G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "The address is too long");
        webkit_uri_scheme_request_finish_error (request, error);
        g_error_free (error);
        return;
    }

    const auto id = view.nextId++;
    view.requests[id] = WEBKIT_URI_SCHEME_REQUEST (g_object_ref (request));
    std::string payload;
    appendU32 (payload, id);
    sendFrame (FromView::request, payload + path);
}

// Logs a refused message. A page that keeps posting gets at most ten lines a second; the rest
// are counted, and the count is logged a second after the first of them.
void noteRefusal (const std::string& what)
{
    const auto second = g_get_monotonic_time() / G_USEC_PER_SEC;

    if (second != view.refusalSecond)
    {
        view.refusalSecond = second;
        view.refusalsNoted = 0;
    }

    if (view.refusalsNoted < 10)
    {
        ++view.refusalsNoted;
        return note ("refused " + what);
    }

    if (view.refusalsLeftOut++ == 0)
        g_timeout_add (1000, [] (gpointer) -> gboolean
        {
            note ("refused " + std::to_string (view.refusalsLeftOut) + " more messages that were not logged one by one");
            view.refusalsLeftOut = 0;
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

// The bridge's handler, which only the bridge script in its own world can post to. It runs in
// the top frame of every document, so the top frame's address must also be the page's own.
void onScriptMessage (WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer)
{
    JSCValue* value = webkit_javascript_result_get_js_value (result);
    const char* pageUri = webkit_web_view_get_uri (view.web);
    constexpr const char* pageRoot = "juce://juce.backend/";

    if (pageUri == nullptr || std::strncmp (pageUri, pageRoot, std::strlen (pageRoot)) != 0)
        return noteRefusal ("a message from a page at another address (" + sizeOf (value) + ")");

    if (! jsc_value_is_string (value))
        return;

    GBytes* bytes = jsc_value_to_string_as_bytes (value);
    gsize size = 0;
    const auto* data = static_cast<const char*> (g_bytes_get_data (bytes, &size));
    std::string sizeField;
    appendU64 (sizeField, size);
    sendFrame (FromView::pageMessage, sizeField, data, size <= maxPageMessageBytes ? size : refusedMessagePrefixBytes);
    g_bytes_unref (bytes);
}

gboolean onDecidePolicy (WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer)
{
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
        return FALSE;

    auto* action = webkit_navigation_policy_decision_get_navigation_action (WEBKIT_NAVIGATION_POLICY_DECISION (decision));
    const char* uri = webkit_uri_request_get_uri (webkit_navigation_action_get_request (action));

    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    {
        sendFrame (FromView::newWindow, fitted (uri != nullptr ? uri : ""));
        webkit_policy_decision_ignore (decision);
        return TRUE;
    }

    const auto id = view.nextId++;
    view.decisions[id] = WEBKIT_POLICY_DECISION (g_object_ref (decision));
    sendFrame (FromView::aboutToLoad, withId (id, uri));
    return TRUE;
}

void onLoadChanged (WebKitWebView* web, WebKitLoadEvent event, gpointer)
{
    if (event == WEBKIT_LOAD_STARTED)
        view.loadFailed = false;

    if (event == WEBKIT_LOAD_FINISHED && ! view.loadFailed)
    {
        const char* uri = webkit_web_view_get_uri (web);
        sendFrame (FromView::finished, fitted (uri != nullptr ? uri : ""));
    }
}

gboolean onLoadFailed (WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer)
{
    // A navigation that another one replaced, or that the program declined, is no failure.
    if (g_error_matches (error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)
        || g_error_matches (error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
        return FALSE;

    view.loadFailed = true;
    sendFrame (FromView::failed, fitted (error != nullptr && error->message != nullptr ? error->message : "unknown error"));
    return TRUE;
}

void onClose (WebKitWebView*, gpointer)
{
    sendFrame (FromView::closeRequest, {});
}

// A page whose web process ended is loaded again, at most this many times a minute; a further
// ending waits until the oldest of those reloads is a minute old.
constexpr size_t maxReloadsPerMinute = 3;
constexpr gint64 reloadWindow = 60 * G_USEC_PER_SEC;

void reloadPage()
{
    view.pendingReload = 0;
    view.reloads.push_back (g_get_monotonic_time());
    webkit_web_view_reload (view.web);
}

void onWebProcessTerminated (WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer)
{
    std::string what = reason == WEBKIT_WEB_PROCESS_CRASHED ? "the page's web process crashed"
                     : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "the page's web process ran out of memory"
                                                                           : "the page's web process ended";

    if (view.pendingReload != 0)
        return note (what + "; the page is already waiting to be reloaded");

    const auto now = g_get_monotonic_time();

    while (! view.reloads.empty() && now - view.reloads.front() >= reloadWindow)
        view.reloads.pop_front();

    if (view.reloads.size() < maxReloadsPerMinute)
    {
        note (what + "; reloading the page");
        return reloadPage();
    }

    const auto waitMs = (view.reloads.front() + reloadWindow - now + 999) / 1000;
    note (what + "; reloading the page in " + std::to_string ((waitMs + 999) / 1000) + " s ("
          + std::to_string (view.reloads.size()) + " reloads in the last minute)");
    view.pendingReload = g_timeout_add ((guint) waitMs, [] (gpointer) -> gboolean
    {
        note ("reloading the page");
        reloadPage();
        return G_SOURCE_REMOVE;
    }, nullptr);
}

//==============================================================================
// What the program sends.

void answerRequest (std::string payload)
{
    if (payload.size() < 9)
        return;

    const auto id = readU32 (payload.data());
    const bool found = payload[4] != 0;
    const auto typeLength = (size_t) readU32 (payload.data() + 5);
    const auto entry = view.requests.find (id);

    if (entry == view.requests.end() || typeLength > payload.size() - 9)
        return;

    auto* request = entry->second;
    view.requests.erase (entry);

    if (! found)
    {
        GError* error = g_error_new_literal (G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
        webkit_uri_scheme_request_finish_error (request, error);
        g_error_free (error);
        g_object_unref (request);
        return;
    }

    const std::string contentType = payload.substr (9, typeLength);
    // The body stays where it arrived: the bytes hand WebKit the frame's own tail.
    const auto bodyStart = 9 + typeLength;
    auto* owned = new std::string (std::move (payload));
    GBytes* bytes = g_bytes_new_with_free_func (owned->data() + bodyStart, owned->size() - bodyStart,
                                                [] (gpointer p) { delete static_cast<std::string*> (p); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes (bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new (stream, (gint64) g_bytes_get_size (bytes));
    webkit_uri_scheme_response_set_status (response, 200, "OK");
    webkit_uri_scheme_response_set_content_type (response, contentType.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new (SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append (headers, "Content-Type", contentType.c_str());
    webkit_uri_scheme_response_set_http_headers (response, headers);
    webkit_uri_scheme_request_finish_with_response (request, response);
    g_object_unref (response);
    g_object_unref (stream);
    g_bytes_unref (bytes);
    g_object_unref (request);
}

void decide (const std::string& payload)
{
    if (payload.size() < 5)
        return;

    const auto entry = view.decisions.find (readU32 (payload.data()));

    if (entry == view.decisions.end())
        return;

    if (payload[4] != 0)
        webkit_policy_decision_use (entry->second);
    else
        webkit_policy_decision_ignore (entry->second);

    g_object_unref (entry->second);
    view.decisions.erase (entry);
}

void handleFrame (char type, std::string payload)
{
    switch ((ToView) type)
    {
        case ToView::userScript:
        {
            WebKitUserScript* script = webkit_user_script_new (payload.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
            webkit_user_content_manager_add_script (view.content, script);
            webkit_user_script_unref (script);
            break;
        }
        case ToView::goToUrl:     webkit_web_view_load_uri (view.web, payload.c_str()); break;
        case ToView::resource:    answerRequest (std::move (payload)); break;
        case ToView::decision:    decide (payload); break;
        case ToView::evaluate:
            webkit_web_view_evaluate_javascript (view.web, payload.data(), (gssize) payload.size(),
                                                 nullptr, nullptr, nullptr, nullptr, nullptr);
            break;
        default: break;
    }
}

gboolean onReadable (gint fd, GIOCondition, gpointer)
{
    char chunk[1 << 16];

    for (;;)
    {
        const bool inHeader = view.headerHave < frameHeaderBytes;
        const size_t want = inHeader ? frameHeaderBytes - view.headerHave
                                     : std::min (view.body->size() - view.bodyHave, sizeof (chunk));
        char* into = inHeader ? view.header + view.headerHave : view.body->data() + view.bodyHave;
        const auto got = want == 0 ? 0 : recv (fd, into, want, 0);

        if (want > 0 && got < 0 && (errno == EAGAIN || errno == EINTR))
            return G_SOURCE_CONTINUE;

        if (want > 0 && got <= 0)
        {
            quit();
            return G_SOURCE_REMOVE;
        }

        if (inHeader)
        {
            view.headerHave += (size_t) got;

            if (view.headerHave < frameHeaderBytes)
                continue;

            const auto length = (size_t) readU32 (view.header);

            if (length > maxFrameToView)
            {
                note ("the view refused a frame of " + std::to_string (length) + " bytes from the program");
                quit();
                return G_SOURCE_REMOVE;
            }

            view.body = std::make_unique<std::string> (length, '\0');
            view.bodyHave = 0;
        }
        else
        {
            view.bodyHave += (size_t) got;
        }

        if (view.headerHave == frameHeaderBytes && view.bodyHave == view.body->size())
        {
            view.headerHave = 0;
            auto body = std::move (view.body);
            handleFrame (view.header[4], std::move (*body));
        }
    }
}

// The page's messages reach the program only through the bridge: a script in a world of its own,
// in the top frame of each document, that listens for the page's message event on that document
// and posts the text to a handler that exists only in its world. A frame of another origin cannot
// reach the top frame's document (the browser's same-origin rule) and cannot see the bridge's
// handler, so nothing it does arrives there; what it posts to the handler it can see is refused.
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
                                            "  var handler = window.webkit.messageHandlers.") + bridgeHandlerName + ";\n"
                               "  document.addEventListener(\"" + pageMessageEventName + "\", function (event) {\n"
                               "    if (typeof event.detail === \"string\") handler.postMessage(event.detail);\n"
                               "  }, true);\n"
                               "})();\n";
    WebKitUserScript* script = webkit_user_script_new_for_world (bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                                 bridgeWorldName, nullptr, nullptr);
    webkit_user_content_manager_add_script (content, script);
    webkit_user_script_unref (script);
}

} // namespace

int main (int argc, char** argv)
{
    if (argc < 3)
    {
        std::fprintf (stderr, "vellora_view: usage: vellora_view SOCKET_FD DATA_FOLDER (the Vellora editor starts it)\n");
        return 2;
    }

    // The program holds the other end; when it goes, so does the view.
    prctl (PR_SET_PDEATHSIG, SIGTERM);
    view.fd = std::atoi (argv[1]);
    const char* dataFolder = argv[2];

    setenv ("GDK_BACKEND", "x11", 1);

    if (! gtk_init_check (&argc, &argv))
    {
        // Said twice: on the standard error the program shares, and as a note for the program's log.
        const char* display = std::getenv ("DISPLAY");
        const std::string why = std::string ("the view could not open the display \"") + (display != nullptr ? display : "") + "\"";
        std::fprintf (stderr, "vellora_view: %s\n", why.c_str());
        sendFrame (FromView::note, why);
        return 1;
    }

    WebKitWebsiteDataManager* data = webkit_website_data_manager_new ("base-data-directory", dataFolder,
                                                                      "base-cache-directory", dataFolder, nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager (data);
    webkit_web_context_register_uri_scheme (context, "juce", onSchemeRequest, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager (context);
    webkit_security_manager_register_uri_scheme_as_secure (security, "juce");
    webkit_security_manager_register_uri_scheme_as_cors_enabled (security, "juce");

    view.content = webkit_user_content_manager_new();
    addBridge (view.content);

    view.web = WEBKIT_WEB_VIEW (g_object_new (WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", view.content, nullptr));
    g_signal_connect (view.web, "decide-policy", G_CALLBACK (onDecidePolicy), nullptr);
    g_signal_connect (view.web, "load-changed", G_CALLBACK (onLoadChanged), nullptr);
    g_signal_connect (view.web, "load-failed", G_CALLBACK (onLoadFailed), nullptr);
    g_signal_connect (view.web, "close", G_CALLBACK (onClose), nullptr);
    g_signal_connect (view.web, "web-process-terminated", G_CALLBACK (onWebProcessTerminated), nullptr);

    GtkWidget* plug = gtk_plug_new (0);
    // The embedder going away must not end the view: the program may embed it again.
    g_signal_connect (plug, "delete-event", G_CALLBACK (gtk_true), nullptr);
    gtk_container_add (GTK_CONTAINER (plug), GTK_WIDGET (view.web));
    gtk_widget_show_all (plug);

    fcntl (view.fd, F_SETFL, fcntl (view.fd, F_GETFL) | O_NONBLOCK);
    g_unix_fd_add (view.fd, (GIOCondition) (G_IO_IN | G_IO_HUP | G_IO_ERR), onReadable, nullptr);

    std::string plugId;
    appendU64 (plugId, (uint64_t) gtk_plug_get_id (GTK_PLUG (plug)));
    sendFrame (FromView::plugId, plugId);

    gtk_main();
    return 0;
}
