// The page in the web view: the program's say over each navigation, the load events it hears of,
// and the reload of a page whose web process ended. Runs on GTK's main thread.
#include "View.h"

#include <deque>
#include <map>

namespace vellora::view
{

namespace
{

// Navigations waiting for the program's decision.
std::map<uint32_t, WebKitPolicyDecision*> decisions;
bool loadFailed = false;

// Reloads after the page's web process ended (monotonic microseconds), and the one waiting.
std::deque<gint64> reloads;
guint pendingReload = 0;

// A page whose web process ended is loaded again, at most this many times a minute; a further
// ending waits until the oldest of those reloads is a minute old.
constexpr size_t maxReloadsPerMinute = 3;
constexpr gint64 reloadWindow = 60 * G_USEC_PER_SEC;

void reloadPage()
{
    pendingReload = 0;
    reloads.push_back (g_get_monotonic_time());
    webkit_web_view_reload (view.web);
}

} // namespace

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
    decisions[id] = WEBKIT_POLICY_DECISION (g_object_ref (decision));
    sendFrame (FromView::aboutToLoad, withId (id, uri));
    return TRUE;
}

void decide (const std::string& payload)
{
    const auto decision = decodeDecision (payload);
    const auto entry = decision.has_value() ? decisions.find (decision->id) : decisions.end();

    if (entry == decisions.end())
        return;

    if (decision->allow)
        webkit_policy_decision_use (entry->second);
    else
        webkit_policy_decision_ignore (entry->second);

    g_object_unref (entry->second);
    decisions.erase (entry);
}

void onLoadChanged (WebKitWebView* web, WebKitLoadEvent event, gpointer)
{
    if (event == WEBKIT_LOAD_STARTED)
        loadFailed = false;

    if (event == WEBKIT_LOAD_COMMITTED)
        takesNewDocument (webkit_web_view_get_uri (web));

    if (event == WEBKIT_LOAD_FINISHED && ! loadFailed)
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

    loadFailed = true;
    sendFrame (FromView::failed, fitted (error != nullptr && error->message != nullptr ? error->message : "unknown error"));
    return TRUE;
}

void onClose (WebKitWebView*, gpointer)
{
    sendFrame (FromView::closeRequest, {});
}

void onWebProcessTerminated (WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer)
{
    forgetTakeRequests();

    std::string what = reason == WEBKIT_WEB_PROCESS_CRASHED ? "the page's web process crashed"
                     : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "the page's web process ran out of memory"
                                                                           : "the page's web process ended";

    if (pendingReload != 0)
        return note (what + "; the page is already waiting to be reloaded");

    const auto now = g_get_monotonic_time();

    while (! reloads.empty() && now - reloads.front() >= reloadWindow)
        reloads.pop_front();

    if (reloads.size() < maxReloadsPerMinute)
    {
        note (what + "; reloading the page");
        return reloadPage();
    }

    const auto waitMs = (reloads.front() + reloadWindow - now + 999) / 1000;
    note (what + "; reloading the page in " + std::to_string ((waitMs + 999) / 1000) + " s ("
          + std::to_string (reloads.size()) + " reloads in the last minute)");
    pendingReload = g_timeout_add ((guint) waitMs, [] (gpointer) -> gboolean
    {
        note ("reloading the page");
        reloadPage();
        return G_SOURCE_REMOVE;
    }, nullptr);
}

} // namespace vellora::view
