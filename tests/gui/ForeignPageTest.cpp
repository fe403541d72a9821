// Documents of another origin in the page's top frame get nothing of the program: no
// window.__JUCE__, no events, no way to its functions; the page that comes back works as before.
// The foreign documents come from a small web server on the loopback address and report to it.

#include "EditorWindowFixture.h"

#include <httplib.h>

#include <mutex>
#include <thread>

using namespace vellora;
using namespace vellora::test;

namespace
{

// Defines its own window.__JUCE__ and bridge delivery function, whose every call is counted,
// listens for the event the program's bridge hands to its documents, and posts a call of kq_log by every route a page has,
// first as soon as it runs and then every 20 ms once shown. 2 s after it is shown it tells the
// server what it saw, and does what the answer says.
constexpr const char* foreignPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><script>
"use strict";
const programJuce = typeof window.__JUCE__;
const nativeFetch = String(window.fetch).includes("[native code]");
let caught = 0, tried = 0;
window.__JUCE__ = { initialisationData: {}, backend: new Proxy({}, { get: () => () => { ++caught; } }) };
window.velloraDeliver = () => { ++caught; };
for (const target of [window, document])
  target.addEventListener("vellora-program-event", () => { ++caught; }, true);

const invoke = "__juce__invoke\n1\n" + JSON.stringify({ name: "kq_log", params: ["foreign reached the program"], resultId: 1 });
const routes = {
  direct: () => window.webkit.messageHandlers.vellora.postMessage(invoke),
  bridge: () => window.webkit.messageHandlers.velloraBridge.postMessage(invoke),
  document: () => document.dispatchEvent(new CustomEvent("vellora-page-message", { detail: invoke })),
};
const outcomes = {};
const post = () => {
  ++tried;
  for (const [route, act] of Object.entries(routes)) {
    try { act(); outcomes[route] = "ok"; } catch (e) { outcomes[route] = e.name; }
  }
};
post();

addEventListener("pageshow", (event) => {
  const posting = setInterval(post, 20);
  setTimeout(() => report(event, posting), 2000);
});
const report = (event, posting) => {
  clearInterval(posting);
  const seen = { at: location.pathname + location.search, restored: event.persisted, programJuce, nativeFetch, caught, tried, outcomes };
  fetch("/report", { method: "POST", body: JSON.stringify(seen) }).then((r) => r.text()).then((next) => {
    const [how, address] = next.split(" ");
    if (how === "href") location.href = address;
    else if (how === "replace") location.replace(address);
    else history.back();
  });
};
</script></head><body>foreign</body></html>
)html";

// How the page reaches each foreign document, and what that document is told to do next.
struct Arrival
{
    const char* via;
    const char* at;
    const char* next;
};

const Arrival arrivals[] = {
    { "location.href from the page", "/foreign?1", "replace /foreign?2" },
    { "location.replace",            "/foreign?2", "href /foreign?3" },
    { "location.href",               "/foreign?3", "back" },
    { "history.back",                "/foreign?2", "back" },   // and back again to the page
};

// Serves the foreign document and collects its reports, on threads of its own.
class ForeignServer
{
public:
    ForeignServer()
    {
        server.Get ("/foreign", [] (const httplib::Request&, httplib::Response& response)
        {
            response.set_header ("Cache-Control", "no-store");
            response.set_content (foreignPage, "text/html");
        });
        server.Post ("/report", [this] (const httplib::Request& request, httplib::Response& response)
        {
            const std::scoped_lock hold (lock);
            const auto next = received.size() < std::size (arrivals) ? arrivals[received.size()].next : "back";
            received.push_back (request.body);
            response.set_content (next, "text/plain");
        });
        port = server.bind_to_any_port ("127.0.0.1");
        thread = std::thread ([this] { server.listen_after_bind(); });
    }

    ~ForeignServer()
    {
        server.stop();
        thread.join();
    }

    juce::String address (const char* path) const { return "http://127.0.0.1:" + juce::String (port) + path; }

    std::vector<std::string> reports()
    {
        const std::scoped_lock hold (lock);
        return received;
    }

private:
    httplib::Server server;
    int port = -1;
    std::thread thread;
    std::mutex lock;
    std::vector<std::string> received;
};

TEST_F (EditorWindow, DocumentsOfAnotherOriginGetNothingAndThePageWorksAgainAfterThem)
{
    ForeignServer foreign;
    const auto editor = std::unique_ptr<juce::AudioProcessorEditor> (host.processor.createEditor());
    ASSERT_TRUE (pumpUntil ([&] { return pageReady (host.processor); }, 30000));
    auto& page = EditorPage::existing (host.processor)->web;

    page.emitEvent ("test_foreign", foreign.address (arrivals[0].at));
    ASSERT_TRUE (pumpUntil ([&] { return foreign.reports().size() == std::size (arrivals); }, 90000)) << foreign.reports().size();

    const auto reports = foreign.reports();

    for (size_t i = 0; i < std::size (arrivals); ++i)
    {
        SCOPED_TRACE (arrivals[i].via);
        const auto seen = juce::JSON::parse (juce::String (reports[i]));

        EXPECT_EQ (seen["at"].toString(), arrivals[i].at) << reports[i];
        EXPECT_EQ (seen["programJuce"].toString(), "undefined") << reports[i];
        EXPECT_EQ ((int) seen["caught"], 0) << reports[i];
        EXPECT_GE ((int) seen["tried"], 10) << reports[i];
        EXPECT_TRUE ((bool) seen["nativeFetch"]) << reports[i];       // the take's fetch is the page's alone
        EXPECT_EQ (seen["outcomes"]["direct"].toString(), "ok") << reports[i];         // reaches only the refusing handler
        EXPECT_EQ (seen["outcomes"]["bridge"].toString(), "TypeError") << reports[i];  // not there at all
        EXPECT_EQ (seen["outcomes"]["document"].toString(), "ok") << reports[i];       // nobody listens
    }

    // Back on the page, whether shown again from the cache or loaded anew.
    ASSERT_TRUE (pumpUntil ([&] { return pageReports (host.processor, "ready").size() == 2
                                         || pageReports (host.processor, "shown again").size() == 1; }, 30000));
    page.emitEvent ("test_back", {});
    EXPECT_TRUE (pumpUntil ([&] { return pageReports (host.processor, "back answered").size() == 1
                                         && pageReports (host.processor, "back status").size() == 1; }, 30000));

    EXPECT_TRUE (logLinesStartingWith ("page: foreign").isEmpty());
    EXPECT_FALSE (logLinesStartingWith ("web: refused a message posted outside the page's bridge (").isEmpty());
    EXPECT_TRUE (logLinesStartingWith ("web: the view process ended").isEmpty());
}

} // namespace
