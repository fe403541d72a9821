// The program's peak memory for large page messages, on the path a real message takes: the view
// process's socket, the reader thread, the decoding, the message thread and the page's own kq_log.
// A stand-in view (message_memory_view, installed beside this program as vellora_view, where the
// browser looks for its view first) sends kq_log calls of one long text as fast as the program
// reads them. Each size runs in a child process of its own, which prints how far its peak
// resident memory (VmHWM) rose above its resident memory before the browser started, also as a
// multiple of one message's size. Needs no display.
//   message_memory_bench                 all sizes: 1 x 16, 64, 256 and 512 MiB, then 8 x 256 MiB
//   message_memory_bench MIB COUNT       one run
#include "BridgedBrowser.h"
#include "PageFunctions.h"
#include "ProcessStatus.h"
#include "VelloraProcessor.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

extern char** environ;

namespace
{

using Clock = std::chrono::steady_clock;

vellora::PageFunction realKqLog (vellora::VelloraProcessor& processor, juce::Component& browser)
{
    for (auto& [name, function] : vellora::makePageFunctions (processor, browser))
        if (name.toString() == "kq_log")
            return function;

    return {};
}

int runOne (size_t mib, int count)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    const size_t bytes = mib << 20;
    setenv ("MESSAGE_BENCH_BYTES", std::to_string (bytes).c_str(), 1);
    setenv ("MESSAGE_BENCH_COUNT", std::to_string (count).c_str(), 1);

    vellora::VelloraProcessor processor;
    juce::Component owner;
    const auto kqLog = realKqLog (processor, owner);
    int answered = 0;
    bool allTrue = true;

    const auto options = vellora::web::BrowserOptions().withNativeIntegrationEnabled()
        .withNativeFunction ("kq_log", [&] (const juce::Array<juce::var>& args, std::function<void (juce::var)> complete)
        {
            kqLog (args, [&] (juce::var result) { allTrue = allTrue && (bool) result; complete (result); });

            if (++answered == count)
                juce::MessageManager::getInstance()->stopDispatchLoop();
        });

    // The peak from here on, above what the program holds now.
    vellora::test::resetPeakMemory();
    const long before = vellora::test::statusKiB ("VmRSS:");
    const auto start = Clock::now();

    auto browser = std::make_unique<vellora::web::BridgedBrowser> (options);
    juce::Timer::callAfterDelay (300000, [] { juce::MessageManager::getInstance()->stopDispatchLoop(); });
    juce::MessageManager::getInstance()->runDispatchLoop();

    const double seconds = std::chrono::duration<double> (Clock::now() - start).count();
    const long rise = vellora::test::statusKiB ("VmHWM:") - before;
    std::printf ("%2d x %3zu MiB: peak rise %6.0f MiB = %.2f x one message; %d of %d answered%s, %.1f s\n",
                 count, mib, rise / 1024.0, (double) rise / 1024.0 / (double) mib, answered, count,
                 allTrue ? "" : " (not all true)", seconds);
    browser.reset();
    return answered == count ? 0 : 1;
}

int runChild (size_t mib, int count)
{
    const char* self = "/proc/self/exe";
    auto mibText = std::to_string (mib), countText = std::to_string (count);
    char* argv[] = { const_cast<char*> (self), mibText.data(), countText.data(), nullptr };
    pid_t pid = -1;

    if (posix_spawn (&pid, self, nullptr, nullptr, argv, environ) != 0)
        return 1;

    int status = 0;
    waitpid (pid, &status, 0);
    return WIFEXITED (status) ? WEXITSTATUS (status) : 1;
}

} // namespace

int main (int argc, char* argv[])
{
    std::setvbuf (stdout, nullptr, _IOLBF, 0);

    if (argc == 3)
        return runOne ((size_t) std::atoll (argv[1]), std::atoi (argv[2]));

    // The log (kq_log writes to it) goes to a folder of its own.
    char folder[] = "/tmp/message-bench-XXXXXX";

    if (mkdtemp (folder) == nullptr)
        return 1;

    setenv ("TMPDIR", folder, 1);
    int failures = 0;

    for (const auto& [mib, count] : { std::pair<size_t, int> { 16, 1 }, { 64, 1 }, { 256, 1 }, { 512, 1 }, { 256, 8 } })
        failures += runChild (mib, count);

    juce::File (folder).deleteRecursively();
    return failures == 0 ? 0 : 1;
}
