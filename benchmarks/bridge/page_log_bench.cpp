// One large kq_log from a real page in the real view (run on a display, e.g. xvfb-run): the page
// builds a text that makes its call MIB mebibytes (default 256) and posts it as pages do; prints
// how far the program's peak resident memory (VmHWM) rose above its resident memory right before
// the call, also as a multiple of the call's size.
//   page_log_bench [MIB]
#include "BridgedBrowser.h"
#include "PageFunctions.h"
#include "ProcessStatus.h"
#include "VelloraProcessor.h"

#include <X11/Xlib.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace
{

using Clock = std::chrono::steady_clock;

// "ready" lets the program take its measure; then one kq_log call of the size asked for, with
// its text made to fill it. __MIB__ is replaced with the size.
constexpr const char* pageTemplate = R"html(<!doctype html><html><head><meta charset="utf-8"><script>
"use strict";
const backend = window.__JUCE__.backend;
const call = (resultId, name, ...params) => backend.emitEvent("__juce__invoke", { name, params, resultId });
backend.addEventListener("__juce__complete", (answer) => {
  if (answer.promiseId !== 1)
    return;
  const bytes = __MIB__ * 1024 * 1024;
  const overhead = "__juce__invoke\n2\n".length + JSON.stringify({ name: "kq_log", params: [""], resultId: 2 }).length;
  call(2, "kq_log", "A".repeat(bytes - overhead));
});
call(1, "ready");
</script></head><body></body></html>)html";

int ignoreXError (Display*, XErrorEvent*) { return 0; }

} // namespace

int main (int argc, char* argv[])
{
    const juce::ScopedJuceInitialiser_GUI juce;
    XSetErrorHandler (ignoreXError);
    const int mib = argc > 1 ? std::atoi (argv[1]) : 256;
    const auto page = juce::String (pageTemplate).replace ("__MIB__", juce::String (mib)).toStdString();

    vellora::VelloraProcessor processor;
    juce::DocumentWindow window ("page log bench", juce::Colours::black, 0, true);
    window.setBounds (0, 0, 800, 600);
    window.setVisible (true);

    juce::Component owner;
    vellora::PageFunction kqLog;
    for (auto& [name, function] : vellora::makePageFunctions (processor, owner))
        if (name.toString() == "kq_log")
            kqLog = function;

    long before = 0;
    Clock::time_point start;
    bool logged = false;

    const auto options = vellora::web::BrowserOptions().withNativeIntegrationEnabled()
        .withNativeFunction ("ready", [&] (const juce::Array<juce::var>&, std::function<void (juce::var)> complete)
        {
            vellora::test::resetPeakMemory();
            before = vellora::test::statusKiB ("VmRSS:");
            start = Clock::now();
            complete (true);
        })
        .withNativeFunction ("kq_log", [&] (const juce::Array<juce::var>& args, std::function<void (juce::var)> complete)
        {
            kqLog (args, complete);
            const long rise = vellora::test::statusKiB ("VmHWM:") - before;
            std::printf ("one kq_log of %d MiB from the page: peak rise %.0f MiB = %.2f x its size, %.1f s after the page was ready\n",
                         mib, rise / 1024.0, rise / 1024.0 / mib, std::chrono::duration<double> (Clock::now() - start).count());
            logged = true;
            juce::MessageManager::getInstance()->stopDispatchLoop();
        })
        .withResourceProvider ([&page] (const juce::String& path) -> std::optional<vellora::web::Resource>
        {
            if (path != "/")
                return std::nullopt;

            const auto* bytes = reinterpret_cast<const std::byte*> (page.data());
            return vellora::web::Resource { { bytes, bytes + page.size() }, "text/html", nullptr };
        });

    vellora::web::BridgedBrowser browser (options);
    window.setContentNonOwned (&browser, true);
    browser.goToURL (browser.getResourceProviderRoot());
    juce::Timer::callAfterDelay (300000, [] { juce::MessageManager::getInstance()->stopDispatchLoop(); });
    juce::MessageManager::getInstance()->runDispatchLoop();
    window.clearContentComponent();

    if (! logged)
        std::printf ("the page's call did not arrive\n");

    return logged ? 0 : 1;
}
