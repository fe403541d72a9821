// Figures for the browser layer with the real view process (run on a display, e.g. xvfb-run):
// a plain pipe copy of the bytes of ten minutes of stereo 48 kHz audio; the message thread's time
// for destroying a processor whose page is open in an editor and whose page is loaded with the
// editor closed; then, in the page: the round trip of a native call (median and 99th
// percentile), fetching "take" of a processor holding those ten minutes into an ArrayBuffer
// (three times, then twelve at once, then once by XMLHttpRequest, which keeps the custom scheme,
// then three times once quietly and once right after 50 fetches aborted at once and 50 aborted
// after 5 ms),
// each with the message thread's longest block, the provider's time, the bodies the program wrote
// and their bytes, the peak resident memory of the program, the view and the page's web process,
// and the peak of the take bodies alive in shared memory (sealed memfds, counted once across the
// three processes). With
// BRIDGE_BENCH_FETCHES_ONLY set in the environment it skips the destruction figures.
#include "BridgedBrowser.h"
#include "EditorPage.h"
#include "VelloraEditorFactory.h"
#include "PageResources.h"
#include "VelloraProcessor.h"
#include "TakeBodies.h"

#include <X11/Xlib.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

using namespace vellora::web;
using Clock = std::chrono::steady_clock;

namespace
{

constexpr size_t takeBytes = size_t (16) + size_t (4) * 2 * 48000 * 600;

// The page calls "echo" 2100 times, each after the previous one completed (the page's clock is
// coarse, so the round trips are timed here, between one echo call and the next); then it fetches
// "take" in phases that "phase" begins and "phaseEnd" ends with the page's own figures.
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
const byXhr = () => new Promise((resolve, reject) => {
  const request = new XMLHttpRequest();
  request.open("GET", "take");
  request.responseType = "arraybuffer";
  request.onload = () => resolve(request.response.byteLength);
  request.onerror = reject;
  request.send();
});
async function phase(name, run) {
  await call("phase", name);
  const start = performance.now();
  const sizes = await run();
  await call("phaseEnd", { sizes, seconds: (performance.now() - start) / 1000 });
}
(async () => {
  for (let i = 0; i < 2100; ++i)
    await call("echo", 1, "two", 3.5);
  await call("echoesDone");
  for (let i = 0; i < 3; ++i)
    await phase("one fetch of the take into an ArrayBuffer", async () => {
      const start = performance.now();
      const response = await fetch("take");
      await call("responseAfter", (performance.now() - start) / 1000);
      return [(await response.arrayBuffer()).byteLength];
    });
  await phase("twelve concurrent fetches of the take", () =>
    Promise.all(Array.from({ length: 12 }, () => fetch("take").then((r) => r.arrayBuffer()).then((b) => b.byteLength))));
  await phase("the take by XMLHttpRequest (custom scheme)", async () => [await byXhr()]);
  for (let round = 0; round < 3; ++round) await phase("a quiet fetch, then one after 50 fetches aborted at once and 50 after 5 ms", async () => {
    const timedFetch = async () => {
      const start = performance.now();
      const bytes = (await (await fetch("take")).arrayBuffer()).byteLength;
      return [bytes, (performance.now() - start) / 1000];
    };
    const abortedFetches = (count) => Array.from({ length: count }, () => {
      const controller = new AbortController();
      return { controller, outcome: fetch("take", { signal: controller.signal }).then(() => "arrived", (e) => e.name) };
    });
    const [quietBytes, quiet] = await timedFetch();
    const atOnce = abortedFetches(50);
    atOnce.forEach((f) => f.controller.abort());
    const later = abortedFetches(50);
    await new Promise((resolve) => setTimeout(resolve, 5));
    later.forEach((f) => f.controller.abort());
    const [afterBytes, after] = await timedFetch();
    const outcomes = await Promise.all(atOnce.concat(later).map((f) => f.outcome));
    await call("afterAborts", { quiet, after, aborted: outcomes.filter((o) => o === "AbortError").length });
    return [quietBytes, afterBytes];
  });
  await call("report");
})();
</script></head><body></body></html>)html";

// The bodies the program has written for the page since the phase began, and their bytes (body threads).
std::atomic<int> bodiesWritten { 0 };
std::atomic<size_t> bodyBytesWritten { 0 };

// The same body, counted when written.
std::shared_ptr<const DeferredBody> countingWrites (const std::shared_ptr<const DeferredBody>& body)
{
    auto counted = std::make_shared<DeferredBody> (*body);
    counted->write = [body] (const DeferredBody::Append& append)
    {
        ++bodiesWritten;
        bodyBytesWritten += body->size;
        body->write (append);
    };
    return counted;
}

double secondsSince (Clock::time_point start)
{
    return std::chrono::duration<double> (Clock::now() - start).count();
}

void report (const char* what, double bytes, double seconds)
{
    std::printf ("%-46s %.0f bytes in %.3f s, %.0f MB/s\n", what, bytes, seconds, bytes / seconds / 1e6);
}

void benchmarkPipeCopy (const char* what = "plain pipe copy into one buffer:")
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

    report (what, (double) got, secondsSince (start));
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

long residentKiB (int pid)
{
    std::ifstream status ("/proc/" + std::to_string (pid) + "/status");
    std::string line;

    while (std::getline (status, line))
        if (line.rfind ("VmRSS:", 0) == 0)
            return std::atol (line.c_str() + 6);

    return 0;
}

bool isWebProcess (int pid)
{
    std::ifstream comm ("/proc/" + std::to_string (pid) + "/comm");
    std::string name;
    std::getline (comm, name);
    return name.rfind ("WebKitWebProces", 0) == 0;
}

// Samples the memory of the program, its view and the view's web process every 5 ms between begin and end.
class MemorySampler
{
public:
    explicit MemorySampler (int viewPid) : view (viewPid)
    {
        for (const int child : vellora::test::childrenOf (view))
            if (isWebProcess (child))
                web = child;
    }

    void begin()
    {
        const std::lock_guard<std::mutex> hold (lock);
        peakProgram = peakView = peakWeb = 0;
        peakBodies = 0;
        running = true;
        thread = std::thread ([this] { run(); });
    }

    void end()
    {
        running = false;
        thread.join();
        std::printf ("  peak resident memory: program %.0f MB, view %.0f MB, page's web process %.0f MB; take bodies in shared memory %.0f MB\n",
                     peakProgram / 1024.0, peakView / 1024.0, peakWeb / 1024.0, (double) peakBodies / 1e6);
    }

private:
    void run()
    {
        while (running)
        {
            std::map<ino_t, off_t> bodies;

            for (const int pid : { (int) getpid(), view, web })
                if (pid > 0)
                    vellora::test::addOpenTakeBodies (pid, bodies);

            size_t total = 0;
            for (const auto& [inode, size] : bodies)
                total += (size_t) size;

            {
                const std::lock_guard<std::mutex> hold (lock);
                peakProgram = std::max (peakProgram, residentKiB (getpid()));
                peakView = std::max (peakView, residentKiB (view));
                peakWeb = std::max (peakWeb, web > 0 ? residentKiB (web) : 0);
                peakBodies = std::max (peakBodies, total);
            }

            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        }
    }

    const int view;
    int web = -1;
    std::mutex lock;
    long peakProgram = 0, peakView = 0, peakWeb = 0;
    size_t peakBodies = 0;
    std::atomic<bool> running { false };
    std::thread thread;
};

// The longest time between two turns of a 1 ms timer on the message thread while it runs.
struct MessageThreadWatch : juce::Timer
{
    void begin() { longest = 0; last = Clock::now(); startTimer (1); }
    void end() { stopTimer(); }

    void timerCallback() override
    {
        const auto now = Clock::now();
        longest = std::max (longest, std::chrono::duration<double> (now - last).count());
        last = now;
    }

    Clock::time_point last;
    double longest = 0;
};

} // namespace

int main()
{
    const juce::ScopedJuceInitialiser_GUI juce;
    XSetErrorHandler (ignoreXError);
    std::setvbuf (stdout, nullptr, _IOLBF, 0);
    const bool fetchesOnly = std::getenv ("BRIDGE_BENCH_FETCHES_ONLY") != nullptr;

    vellora::VelloraProcessor processor;
    giveLongTake (processor);

    juce::DocumentWindow window ("bridge bench", juce::Colours::black, 0, true);
    window.setUsingNativeTitleBar (false);
    window.setBounds (0, 0, 1000, 700);
    window.setVisible (true);

    for (int round = 0; round < 3; ++round)
        benchmarkPipeCopy();

    if (! fetchesOnly)
    {

    {
        // What the provider did on the message thread before the take's bytes left it: the whole
        // take copied out under the lock, then into the answer.
        const auto start = Clock::now();
        const auto bytes = vellora::toByteVector (processor.getTakeAudio());
        std::printf ("%-46s %.3f s (%zu bytes)\n", "former take answer, copied on the message thread:", secondsSince (start), bytes.size());
    }

    for (int round = 0; round < 3; ++round)
    {
        benchmarkDestruction (window, true);
        benchmarkDestruction (window, false);
    }
    }

    bool reported = false;
    std::vector<Clock::time_point> echoes;
    std::unique_ptr<MemorySampler> memory;
    MessageThreadWatch watch;
    double longestProvider = 0;
    BridgedBrowser* shown = nullptr;

    const auto options = BrowserOptions().withNativeIntegrationEnabled()
        .withNativeFunction ("echo", [&echoes] (const NativeFunctionArgs& args, NativeFunctionCompletion complete)
        {
            echoes.push_back (Clock::now());
            complete (args[1]);
        })
        .withNativeFunction ("echoesDone", [&] (const NativeFunctionArgs&, NativeFunctionCompletion complete)
        {
            std::vector<double> times;
            for (size_t i = 101; i < echoes.size(); ++i)
                times.push_back (std::chrono::duration<double, std::micro> (echoes[i] - echoes[i - 1]).count());
            std::sort (times.begin(), times.end());
            std::printf ("native call round trip from the page (%zu calls): median %.1f us, p99 %.1f us\n",
                         times.size(), times[times.size() / 2], times[times.size() * 99 / 100]);
            complete (true);
        })
        .withNativeFunction ("phase", [&] (const NativeFunctionArgs& args, NativeFunctionCompletion complete)
        {
            std::printf ("%s:\n", args[0].toString().toRawUTF8());
            // The machine's speed drifts; the pipe copy right before each single fetch is its measure.
            if (args[0].toString().startsWith ("one fetch"))
                benchmarkPipeCopy ("  plain pipe copy right before it:");
            if (memory == nullptr)
                memory = std::make_unique<MemorySampler> (shown->getViewProcessId());
            longestProvider = 0;
            bodiesWritten = 0;
            bodyBytesWritten = 0;
            memory->begin();
            watch.begin();
            complete (true);
        })
        .withNativeFunction ("responseAfter", [] (const NativeFunctionArgs& args, NativeFunctionCompletion complete)
        {
            std::printf ("  the Response reached the page after %.3f s\n", (double) args[0]);
            complete (true);
        })
        .withNativeFunction ("afterAborts", [] (const NativeFunctionArgs& args, NativeFunctionCompletion complete)
        {
            const double quiet = args[0]["quiet"], after = args[0]["after"];
            std::printf ("  quiet fetch %.3f s; after the aborts %.3f s (%.1fx; the bound 3x + 100 ms is %.3f s: %s); %d of 100 fetches were aborted\n",
                         quiet, after, after / quiet, 3 * quiet + 0.1, after <= 3 * quiet + 0.1 ? "within" : "beyond",
                         (int) args[0]["aborted"]);
            complete (true);
        })
        .withNativeFunction ("phaseEnd", [&] (const NativeFunctionArgs& args, NativeFunctionCompletion complete)
        {
            watch.end();
            const auto* sizes = args[0]["sizes"].getArray();
            const double seconds = args[0]["seconds"];
            int right = 0;
            double bytes = 0;
            for (const auto& size : *sizes)
            {
                right += (juce::int64) size == (juce::int64) takeBytes ? 1 : 0;
                bytes += (double) size;
            }
            report ("  in the page:", bytes, seconds);
            std::printf ("  %d of %d answers have the take's length\n", right, sizes->size());
            std::printf ("  message thread: longest block %.1f ms; the provider took at most %.3f ms per fetch\n",
                         watch.longest * 1e3, longestProvider * 1e3);
            std::printf ("  bodies written by the program: %d (%.0f MB)\n", bodiesWritten.load(), (double) bodyBytesWritten / 1e6);
            memory->end();
            complete (true);
        })
        .withNativeFunction ("report", [&] (const NativeFunctionArgs&, NativeFunctionCompletion complete)
        {
            reported = true;
            complete (true);
            juce::MessageManager::getInstance()->stopDispatchLoop();
        })
        .withResourceProvider ([&processor, &longestProvider] (const juce::String& path) -> std::optional<Resource>
        {
            if (path == "/")
                return Resource { { reinterpret_cast<const std::byte*> (benchPage), reinterpret_cast<const std::byte*> (benchPage) + std::strlen (benchPage) },
                                  "text/html", nullptr };

            const auto start = Clock::now();
            auto answer = vellora::serveResource (processor, path, [] { return juce::File(); });
            longestProvider = std::max (longestProvider, secondsSince (start));

            if (answer.has_value() && answer->deferred != nullptr)
                answer->deferred = countingWrites (answer->deferred);

            return answer;
        });

    // Last, with JUCE's own blocking message loop as in the app (pumping in steps would add its
    // sleeps to every round trip); "report" ends the loop.
    BridgedBrowser browser (options);
    shown = &browser;
    window.setContentNonOwned (&browser, true);
    browser.goToURL (browser.getResourceProviderRoot());
    juce::Timer::callAfterDelay (600000, [] { juce::MessageManager::getInstance()->stopDispatchLoop(); });
    juce::MessageManager::getInstance()->runDispatchLoop();
    window.clearContentComponent();

    if (! reported)
        std::printf ("the page did not report\n");

    return 0;
}
