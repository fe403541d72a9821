#pragma once

#include "BrowserOptions.h"

#include <memory>
#include <thread>

namespace vellora::web
{

// The transport between one page and the program: a loopback HTTP server on a port the system
// picks, with every address under a private root "http://127.0.0.1:PORT/TOKEN/".
//
// Requests under the root go to the resource provider (root stripped), except the reserved
// prefix "__bridge__/": "emit" (POST) carries the page's events and native calls, "events" (GET)
// is the page's event stream. Every text/html answer gets the page script first in its head,
// which defines window.__JUCE__ the way JUCE's web frontend library expects.
//
// The server's threads never touch the program: they post each provider request and each call
// to the message thread and wait for the answer. Destruction stops the server first; requests
// still waiting get 503 and nothing posted runs the provider or a function afterwards.
class PageServer
{
public:
    // Request bodies above the limit are refused with 413; the default leaves room for the
    // page's edits of a long take.
    static constexpr size_t defaultMaxBodyBytes = size_t (512) << 20;

    explicit PageServer (NativeIntegration integration, size_t maxBodyBytes = defaultMaxBodyBytes);   // message thread
    ~PageServer();                                          // message thread

    // False when no port or no secure token could be had; the root is then empty.
    bool isRunning() const noexcept { return thread.joinable(); }

    // "http://127.0.0.1:PORT/TOKEN/", or empty when the server is not running.
    juce::String getRoot() const;

    // The text with the token replaced by "TOKEN", for log lines that show an address.
    juce::String withoutToken (const juce::String& text) const;

    // Queues the event for every connected page. Never waits for a page: one whose queue is
    // full has stopped reading and is dropped. Message thread.
    void emitEvent (const juce::Identifier& eventId, const juce::var& payload);

    // emitEvent, only while the component's visible flag is set. Message thread.
    void emitEventIfVisible (const juce::Component& browser, const juce::Identifier& eventId, const juce::var& payload);

    struct Shared;
    struct Http;

private:
    std::shared_ptr<Shared> shared;
    std::unique_ptr<Http> http;
    std::thread thread;

    JUCE_DECLARE_NON_COPYABLE (PageServer)
};

} // namespace vellora::web
