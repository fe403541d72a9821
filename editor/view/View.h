#pragma once

// The view program's shared state and the functions its files call across. The whole program
// runs on GTK's main thread: every function here, every signal handler and every timeout.
//
//   ViewChannel.cpp  the framed socket to the program: sending, reading, handing frames out
//   ViewBridge.cpp   the bridge script world and the refusal of foreign messages
//   ViewPage.cpp     navigation policy, load events, reloads after the web process ended
//   ViewScheme.cpp   the "juce" scheme's requests and their answers
//   ViewTakes.cpp    the take extension's requests and the shared bodies handed to it
//   ViewMain.cpp     main(): the web context, the web view and the plug
#include "../ViewProtocol.h"

#include <webkit2/webkit2.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>

namespace vellora::view
{

// What more than one file reads: the socket, the web view, the scheme requests waiting for the
// program's answer, and the ids they go by (one count for scheme requests, navigations and takes).
struct View
{
    int fd = -1;
    WebKitWebView* web = nullptr;
    WebKitUserContentManager* content = nullptr;
    // Scheme requests waiting for their answer.
    std::map<uint32_t, WebKitURISchemeRequest*> requests;
    // Descriptors that came with the program's frames, oldest first.
    std::deque<int> descriptors;
    uint32_t nextId = 1;
};

extern View view;

// Everything the view sends except page messages must fit the program's small frame limit.
constexpr size_t maxSmallPayload = maxSmallFrameFromView;

// ViewChannel.cpp
void sendFrame (FromView type, const std::string& payload, const char* extra = nullptr, size_t extraSize = 0);
// `text` cut to fit a small frame after `reserve` other bytes, saying how long it was.
std::string fitted (std::string text, size_t reserve = 0);
void note (const std::string& text);
// A payload of `id` and then `text`, fitted to a small frame.
std::string withId (uint32_t id, const char* text);
gboolean onReadable (gint fd, GIOCondition, gpointer);

// ViewBridge.cpp
void addBridge (WebKitUserContentManager* content);
// Adds `source` at document start of the top frame's documents under pageRoot (by the host, not
// the port), in the named script world or, without one, in the page's own.
void addPageScript (WebKitUserContentManager* content, const char* source, const char* world = nullptr);

// ViewPage.cpp
gboolean onDecidePolicy (WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer);
void decide (const std::string& payload);
void onLoadChanged (WebKitWebView* web, WebKitLoadEvent event, gpointer);
gboolean onLoadFailed (WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer);
void onClose (WebKitWebView*, gpointer);
void onWebProcessTerminated (WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer);

// ViewScheme.cpp
void onSchemeRequest (WebKitURISchemeRequest* request, gpointer);
void answerRequest (std::string payload);
void finishWithStream (WebKitURISchemeRequest* request, GInputStream* stream, gint64 size, const std::string& contentType);

// ViewTakes.cpp
// Answers the take extension's request `id`; false when no take request waits for that id.
bool answerTakeInline (uint32_t id, bool found, const std::string& contentType, const char* body, size_t size);
void answerShared (const std::string& payload);
gboolean onUserMessage (WebKitWebView*, WebKitUserMessage* message, gpointer);
// A document committed in the top frame at `address`: the take requests of the one before go.
void takesNewDocument (const char* address);
// The page's web process ended: its take requests go, and the next one starts afresh.
void forgetTakeRequests();
void setUpTakeExtension (WebKitWebContext* context);

} // namespace vellora::view
