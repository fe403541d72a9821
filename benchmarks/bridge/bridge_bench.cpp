// Figures for the browser layer with the real view process (run on a display, e.g. xvfb-run):
// a plain pipe copy of the bytes of ten minutes of stereo 48 kHz audio; the message thread's time
// for destroying a processor whose page is open in an editor and whose page is loaded with the
// editor closed; then the round trip of a native call from the page (median and 99th
// percentile) and fetching "take" of a processor holding those ten minutes into the page.
#include "BridgedBrowser.h"
#include "EditorPage.h"
#include "VelloraEditorFactory.h"
#include "PageResources.h"
#include "VelloraProcessor.h"

#include <X11/Xlib.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

using namespace vellora::web;
using Clock = std::chrono::steady_clock;

namespace
{

constexpr size_t takeBytes = size_t (16) + size_t (4) * 2 * 48000 * 600;

// The page calls "echo" 2100 times, each after the previous one completed, then fetches "take"
// and reports its fetch time through "report" (the page's clock is coarse, so the round trips
// are timed here, between one echo call and the next).
constexpr const char* benchPage = R"html(<!doctype html><html><head><meta charset="utf-8"><script>
"use strict";
const backend = window.__JUCE__.backend;
let nextId = 1;
const waiting = new Map();
backend.addEventListener("__juce__complete", (a) => { const r = waiting.get(a.promiseId); waiting.delete(a.promiseId); r(a.result); });
const call = (name, ...params) => new Promise((resolve) => {
  const resultId = nextId++;
  waiting.set(resultId, resolve);
  backend.emitEvent("__juce__invoke", { name, params, resultId });
});
(async () => {
  for (let i = 0; i < 2100; ++i)
    await call("echo", 1, "two", 3.5);
  const fetchStart = performance.now();
  const bytes = (await (await fetch("take")).arrayBuffer()).byteLength;
  const seconds = (performance.now() - fetchStart) / 1000;
  await call("report", { bytes, seconds });
})();
</script></head><body></body></html>)html";

double secondsSince (Clock::time_point start)
{
    return std::chrono::duration<double> (Clock::now() - start).count();
}

void report (const char* what, double bytes, double seconds)
{
    std::printf ("%-46s %.0f bytes in %.3f s, %.0f MB/s\n", what, bytes, seconds, bytes / seconds / 1e6);
}

void benchmarkPipeCopy()
{
    int ends[2];

    if (pipe (ends) != 0)
        return;

    std::vector<char> payload (takeBytes, 1);
    const auto start = Clock::now();
    std::thread writer ([&]
    {
        for (size_t sent = 0; sent < payload.size();)
            sent += (size_t) std::max<ssize_t> (0, ::write (ends[1], payload.data() + sent, std::min<size_t> (payload.size() - sent, 1 << 20)));

        ::close (ends[1]);
    });

    std::vector<char> received (takeBytes);
    size_t got = 0;

    for (ssize_t n; (n = ::read (ends[0], received.data() + got, std::min<size_t> (received.size() - got, 1 << 20))) > 0;)
        got += (size_t) n;

    report ("plain pipe copy into one buffer:", (double) got, secondsSince (start));
    writer.join();
    ::close (ends[0]);
}

void giveLongTake (vellora::VelloraProcessor& processor)
{
    auto take = std::make_shared<vellora::Playable>();
    take->sampleRate = 48000.0;
    take->audio.setSize (2, 48000 * 600);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < take->audio.getNumSamples(); ++i)
            take->audio.setSample (c, i, 0.25f * std::sin (0.01f * (float) i + (float) c));
    take->mapSamples = { 0.0, 48000.0 * 600 };
    take->mapBeats = { 0.0, 1200.0 };
    processor.installTake (std::move (take));
}

void pumpUntil (const std::function<bool()>& condition, int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds (timeoutMs);

    while (! condition() && Clock::now() < deadline)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
}

// Destroys a processor whose editor page has loaded, with the editor open in a window (closed
// by the "host" right before the processor goes) or closed long before; prints the time the
// message thread spent.
void benchmarkDestruction (juce::DocumentWindow& window, bool editorOpen)
{
    auto countLoaded = []
    {
        int n = 0;
        for (const auto& line : juce::StringArray::fromLines (vellora::getLogFile().loadFileAsString()))
            n += line.contains ("  web: loaded juce://") ? 1 : 0;
        return n;
    };

    const int before = countLoaded();
    auto processor = std::make_unique<vellora::VelloraProcessor> (&VelloraEditorFactory::get());
    auto editor = std::unique_ptr<juce::AudioProcessorEditor> (processor->createEditor());
    window.setContentNonOwned (editor.get(), true);
    pumpUntil ([&] { return countLoaded() > before; }, 20000);
    const int view = EditorPage::existing (*processor)->web.getViewProcessId();

    if (! editorOpen)
    {
        window.clearContentComponent();
        editor.reset();
        pumpUntil ([] { return false; }, 500);
    }

    const auto start = Clock::now();
    window.clearContentComponent();
    editor.reset();
    const auto pageStart = Clock::now();
    processor->destroyPage();
    const auto pageSeconds = secondsSince (pageStart);
    processor.reset();
    const auto seconds = secondsSince (start);
    std::printf ("destroying a processor, editor %s: message thread %.2f ms (its page %.2f ms)\n",
                 editorOpen ? "open  " : "closed", seconds * 1e3, pageSeconds * 1e3);

    pumpUntil ([view] { return ::kill (view, 0) != 0; }, 5000);
    std::printf ("  its view process %s\n", ::kill (view, 0) != 0 ? "is gone" : "still runs");
}

int ignoreXError (Display*, XErrorEvent*) { return 0; }

} // namespace

int main()
{
    const juce::ScopedJuceInitialiser_GUI juce;
    XSetErrorHandler (ignoreXError);

    vellora::VelloraProcessor processor;
    giveLongTake (processor);

    bool reported = false;
    std::vector<Clock::time_point> echoes;
    const auto options = BrowserOptions().withNativeIntegrationEnabled()
        .withNativeFunction ("echo", [&echoes] (const NativeFunctionArgs& args, NativeFunctionCompletion complete)
        {
            echoes.push_back (Clock::now());
            complete (args[1]);
        })
        .withNativeFunction ("report", [&] (const NativeFunctionArgs& args, NativeFunctionCompletion complete)
        {
            std::vector<double> times;
            for (size_t i = 101; i < echoes.size(); ++i)
                times.push_back (std::chrono::duration<double, std::micro> (echoes[i] - echoes[i - 1]).count());
            std::sort (times.begin(), times.end());
            std::printf ("native call round trip from the page (%zu calls): median %.1f us, p99 %.1f us\n",
                         times.size(), times[times.size() / 2], times[times.size() * 99 / 100]);
            const auto& r = args[0];
            report ("take fetch into the page through the view:", (double) r["bytes"], (double) r["seconds"]);
            reported = true;
            complete (true);
            juce::MessageManager::getInstance()->stopDispatchLoop();
        })
        .withResourceProvider ([&processor] (const juce::String& path) -> std::optional<Resource>
        {
            if (path == "/")
                return Resource { { reinterpret_cast<const std::byte*> (benchPage), reinterpret_cast<const std::byte*> (benchPage) + std::strlen (benchPage) },
                                  "text/html" };

            return vellora::serveResource (processor, path, [] { return juce::File(); });
        });

    juce::DocumentWindow window ("bridge bench", juce::Colours::black, 0, true);
    window.setUsingNativeTitleBar (false);
    window.setBounds (0, 0, 1000, 700);
    window.setVisible (true);

    benchmarkPipeCopy();

    for (int round = 0; round < 3; ++round)
    {
        benchmarkDestruction (window, true);
        benchmarkDestruction (window, false);
    }

    // Last, with JUCE's own blocking message loop as in the app (pumping in steps would add its
    // sleeps to every round trip); "report" ends the loop.
    BridgedBrowser browser (options);
    window.setContentNonOwned (&browser, true);
    browser.goToURL (browser.getResourceProviderRoot());
    juce::Timer::callAfterDelay (300000, [] { juce::MessageManager::getInstance()->stopDispatchLoop(); });
    juce::MessageManager::getInstance()->runDispatchLoop();
    window.clearContentComponent();

    if (! reported)
        std::printf ("the page did not report\n");

    return 0;
}
