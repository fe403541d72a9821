// Figures for ending view processes (run on a display, e.g. xvfb-run): with the view of one page
// stopped (SIGSTOP) during its close, how long destroying a second page blocks the message thread
// and the CPU time the reaper thread spends until both are reaped; the reaper's CPU time for one
// ordinary close; then, with every page destroyed and the program idle in JUCE's own message
// loop and the editors' window gone, the wakeups per second of all the program's threads together
// (voluntary and involuntary context switches), with the busiest threads by name.
#include "EditorPage.h"
#include "VelloraEditorFactory.h"
#include "VelloraProcessor.h"

#include <X11/Xlib.h>

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace
{

constexpr int idleSeconds = 5;

double millisecondsSince (Clock::time_point start)
{
    return std::chrono::duration<double, std::milli> (Clock::now() - start).count();
}

void pumpUntil (const std::function<bool()>& condition, int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds (timeoutMs);

    while (! condition() && Clock::now() < deadline)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
}

bool processGone (int pid)
{
    return ::kill (pid, 0) != 0;
}

std::set<int> threadIds()
{
    std::set<int> ids;

    if (auto* folder = opendir ("/proc/self/task"))
    {
        while (const auto* entry = readdir (folder))
            if (entry->d_name[0] != '.')
                ids.insert (std::atoi (entry->d_name));

        closedir (folder);
    }

    return ids;
}

std::string taskFile (int tid, const char* name)
{
    std::ifstream file ("/proc/self/task/" + std::to_string (tid) + "/" + name);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string threadName (int tid)
{
    auto name = taskFile (tid, "comm");
    name.erase (std::remove (name.begin(), name.end(), '\n'), name.end());
    return name;
}

// User and system CPU time of one thread of this program, in milliseconds.
double cpuMilliseconds (int tid)
{
    const auto stat = taskFile (tid, "stat");
    const auto afterName = stat.rfind (')');

    if (afterName == std::string::npos)
        return 0;

    // The fields after the name start with the state (field 3); utime and stime are 14 and 15.
    std::istringstream fields (stat.substr (afterName + 2));
    std::string field;
    double user = 0, system = 0;

    for (int number = 3; number <= 15 && fields >> field; ++number)
    {
        if (number == 14)
            user = std::stod (field);
        if (number == 15)
            system = std::stod (field);
    }

    return (user + system) * 1000.0 / (double) sysconf (_SC_CLK_TCK);
}

long contextSwitches (int tid)
{
    long total = 0;
    std::istringstream lines (taskFile (tid, "status"));

    for (std::string line; std::getline (lines, line);)
        if (line.rfind ("voluntary_ctxt_switches:", 0) == 0 || line.rfind ("nonvoluntary_ctxt_switches:", 0) == 0)
            total += std::atol (line.c_str() + line.find (':') + 1);

    return total;
}

int countLoaded()
{
    int n = 0;
    for (const auto& line : juce::StringArray::fromLines (vellora::getLogFile().loadFileAsString()))
        n += line.contains ("  web: loaded juce://") ? 1 : 0;
    return n;
}

// A processor whose page has loaded in an editor shown in `window`; the editor is closed again,
// so the page stays with the processor alone.
std::unique_ptr<vellora::VelloraProcessor> processorWithLoadedPage (juce::DocumentWindow& window)
{
    const int before = countLoaded();
    auto processor = std::make_unique<vellora::VelloraProcessor> (&VelloraEditorFactory::get());
    auto editor = std::unique_ptr<juce::AudioProcessorEditor> (processor->createEditor());
    window.setContentNonOwned (editor.get(), true);
    pumpUntil ([&] { return countLoaded() > before; }, 20000);
    window.clearContentComponent();
    return processor;
}

int viewOf (const vellora::VelloraProcessor& processor)
{
    return EditorPage::existing (processor)->web.getViewProcessId();
}

double timedPageDestruction (vellora::VelloraProcessor& processor)
{
    const auto start = Clock::now();
    processor.destroyPage();
    return millisecondsSince (start);
}

double cpuOf (const std::vector<int>& threads)
{
    double total = 0;
    for (const int tid : threads)
        total += cpuMilliseconds (tid);
    return total;
}

// The threads that started since `before` and still run: here, the reaper started by the first close.
std::vector<int> threadsSince (const std::set<int>& before)
{
    std::vector<int> started;
    for (const int tid : threadIds())
        if (before.count (tid) == 0)
            started.push_back (tid);
    return started;
}

void benchmarkStoppedView (juce::DocumentWindow& window, std::vector<int>& reaper)
{
    auto stopped = processorWithLoadedPage (window);
    auto second = processorWithLoadedPage (window);
    const int stoppedView = viewOf (*stopped), secondView = viewOf (*second);
    const auto threadsBefore = threadIds();

    // Stopped for certain before its close sends SIGTERM: a signal of a lower number pending at
    // the same time would be taken first and end it. The stop stays for the reaper to ignore.
    ::kill (stoppedView, SIGSTOP);
    siginfo_t stop {};
    waitid (P_PID, (id_t) stoppedView, &stop, WSTOPPED | WNOWAIT);
    const auto reapStart = Clock::now();
    const double firstMs = timedPageDestruction (*stopped);
    const double secondMs = timedPageDestruction (*second);
    reaper = threadsSince (threadsBefore);

    pumpUntil ([&] { return processGone (stoppedView) && processGone (secondView); }, 10000);
    const double reapedAfterMs = millisecondsSince (reapStart);
    pumpUntil ([] { return false; }, 200);

    std::printf ("one view stopped (SIGSTOP) during its close:\n");
    std::printf ("  destroying its page: message thread %.2f ms; destroying a second page meanwhile: %.2f ms\n", firstMs, secondMs);
    std::printf ("  both views %s after %.0f ms; the reaper thread spent %.0f ms of CPU (%zu new thread(s):",
                 processGone (stoppedView) && processGone (secondView) ? "reaped" : "NOT reaped", reapedAfterMs,
                 cpuOf (reaper), reaper.size());
    for (const int tid : reaper)
        std::printf (" \"%s\"", threadName (tid).c_str());
    std::printf (")\n");
}

void benchmarkOrdinaryClose (juce::DocumentWindow& window, const std::vector<int>& reaper)
{
    auto processor = processorWithLoadedPage (window);
    const int view = viewOf (*processor);
    const double cpuBefore = cpuOf (reaper);
    const double destroyMs = timedPageDestruction (*processor);
    pumpUntil ([&] { return processGone (view); }, 10000);
    pumpUntil ([] { return false; }, 200);
    std::printf ("one ordinary close: message thread %.2f ms; view %s; the reaper thread spent %.0f ms of CPU\n",
                 destroyMs, processGone (view) ? "reaped" : "NOT reaped", cpuOf (reaper) - cpuBefore);
}

// Every page destroyed: the program's threads idle in JUCE's blocking message loop for a while.
void benchmarkIdleWakeups()
{
    std::map<int, long> before;
    for (const int tid : threadIds())
        before[tid] = contextSwitches (tid);

    juce::Timer::callAfterDelay (idleSeconds * 1000, [] { juce::MessageManager::getInstance()->stopDispatchLoop(); });
    juce::MessageManager::getInstance()->runDispatchLoop();

    std::vector<std::pair<long, int>> woken;
    long total = 0;

    for (const int tid : threadIds())
    {
        const long count = contextSwitches (tid) - (before.count (tid) != 0 ? before[tid] : 0);
        woken.emplace_back (count, tid);
        total += count;
    }

    std::sort (woken.rbegin(), woken.rend());
    std::printf ("pages destroyed, program idle for %d s: %zu threads woke %.1f times a second together; busiest:\n",
                 idleSeconds, woken.size(), (double) total / idleSeconds);

    for (size_t i = 0; i < std::min<size_t> (5, woken.size()); ++i)
        std::printf ("  %-16s %.1f/s\n", threadName (woken[i].second).c_str(), (double) woken[i].first / idleSeconds);
}

int ignoreXError (Display*, XErrorEvent*) { return 0; }

} // namespace

int main()
{
    const juce::ScopedJuceInitialiser_GUI juce;
    XSetErrorHandler (ignoreXError);
    std::setvbuf (stdout, nullptr, _IOLBF, 0);

    std::vector<int> reaper;
    {
        juce::DocumentWindow window ("reaper bench", juce::Colours::black, 0, true);
        window.setUsingNativeTitleBar (false);
        window.setBounds (0, 0, 1000, 700);
        window.setVisible (true);

        benchmarkStoppedView (window, reaper);
        benchmarkOrdinaryClose (window, reaper);
    }

    // The window goes too: a JUCE window's peer runs a timer of its own for the display's refresh.
    pumpUntil ([] { return false; }, 1000);
    benchmarkIdleWakeups();
    return 0;
}
