// A view process or a web process that ends: logged, and the page comes back.

#include "EditorWindowFixture.h"

#include <dirent.h>
#include <signal.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

using namespace vellora;
using namespace vellora::test;

namespace
{

// With the editor closed first, nothing wants a view, so the killed view is only logged and left
// unreplaced until the next editor is made. A later createEditor then starts a view with a
// different pid, and the old pid must disappear.
TEST_F (EditorWindow, AViewProcessThatDiesWithTheEditorClosedIsLoggedAndTheNextOpeningStartsANewOne)
{
    auto editor = std::unique_ptr<juce::AudioProcessorEditor> (host.processor.createEditor());
    ASSERT_TRUE (pumpUntil ([&] { return pageReady (host.processor); }, 30000));
    const int first = pageViewProcess (host.processor);
    const int takeVersion = host.processor.getTakeVersion();
    editor.reset();

    // SIGKILL ends the view without any chance to close its socket itself, which is why the
    // expected log text names signal 9 (Killed).
    ASSERT_EQ (::kill (first, SIGKILL), 0);
    ASSERT_TRUE (pumpUntil ([] { return ! logLinesStartingWith ("web: the view process ended").isEmpty(); }, 10000));
    // Closed or reset, depending on whether the view had bytes left unread when it died.
    const auto ended = logLinesStartingWith ("web: the view process ended");
    ASSERT_EQ (ended.size(), 1);
    EXPECT_TRUE (ended[0] == " (its socket closed: it was ended by signal 9 (Killed))"
                 || ended[0] == " (its socket was reset: it was ended by signal 9 (Killed))") << ended[0];
    // With no view running, pageViewProcess reports -1. An unchanged take version shows the view's
    // death touched nothing of the processor's take.
    EXPECT_EQ (pageViewProcess (host.processor), -1);
    EXPECT_EQ (host.processor.getTakeVersion(), takeVersion);

    // The new pid is read straight after createEditor without pumping, so making the editor itself
    // starts the view. "ready" reports add up across both views, so a count of 2 means the new
    // view's page loaded.
    editor.reset (host.processor.createEditor());
    const int second = pageViewProcess (host.processor);
    EXPECT_GT (second, 0);
    EXPECT_NE (second, first);
    EXPECT_TRUE (pumpUntil ([&] { return pageReports (host.processor, "ready").size() == 2; }, 30000));
    EXPECT_TRUE (pumpUntil ([&] { return processGone (first); }, 5000));
}

// Unlike the closed-editor case, an open editor gets a new view at once. Exactly one "starting a
// new view process" line must be logged for the single death.
TEST_F (EditorWindow, AViewProcessThatDiesWhileItsEditorShowsIsReplacedAtOnce)
{
    const auto editor = std::unique_ptr<juce::AudioProcessorEditor> (host.processor.createEditor());
    ASSERT_TRUE (pumpUntil ([&] { return pageReady (host.processor); }, 30000));
    const int first = pageViewProcess (host.processor);

    // The elapsed time is only printed, never asserted.
    const auto killedAt = std::chrono::steady_clock::now();
    ASSERT_EQ (::kill (first, SIGKILL), 0);
    ASSERT_TRUE (pumpUntil ([&] { return pageReports (host.processor, "ready").size() == 2; }, 30000));
    std::cout << "page ready again " << std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - killedAt).count()
              << " ms after its view process was killed" << std::endl;
    const int second = pageViewProcess (host.processor);
    EXPECT_GT (second, 0);
    EXPECT_NE (second, first);
    EXPECT_EQ (logLinesStartingWith ("web: the view process ended").size(), 1);
    EXPECT_EQ (logLinesStartingWith ("web: starting a new view process for the window").size(), 1);
    EXPECT_TRUE (pumpUntil ([&] { return processGone (first); }, 5000));

    // The new view serves the page like the first: a call still answers.
    VelloraProcessor::tracksChanged();
    const auto version = juce::String (VelloraProcessor::getTracksVersion());
    EXPECT_TRUE (pumpUntil ([&] { return pageReports (host.processor, "tracks ").contains (version); }, 10000));
}

// Processes whose parent is `parent` and whose command line contains `name`.
std::vector<int> childProcesses (int parent, const std::string& name)
{
    std::vector<int> found;

    if (auto* dir = opendir ("/proc"))
    {
        while (auto* entry = readdir (dir))
        {
            // Entries such as "self" or "." parse to 0 and are skipped by the pid <= 0 check.
            const int pid = std::atoi (entry->d_name);

            if (pid <= 0)
                continue;

            std::ifstream statFile ("/proc/" + std::string (entry->d_name) + "/stat");
            std::string stat;
            std::getline (statFile, stat);
            // The command name in stat sits in parentheses and may itself hold spaces or ')', so
            // fields are read after the last ')'. For example "1234 (Web Content) S 1200 ..."
            // gives state "S" and ppid 1200.
            const auto afterName = stat.rfind (')');

            // An unreadable or empty stat, such as one from a process that ended after readdir,
            // has no ')' and is skipped.
            if (afterName == std::string::npos)
                continue;

            std::istringstream fields (stat.substr (afterName + 1));
            std::string state;
            int ppid = 0;
            fields >> state >> ppid;

            std::ifstream cmdlineFile ("/proc/" + std::string (entry->d_name) + "/cmdline");
            // cmdline holds the arguments separated by NULs. find scans the whole buffer, so
            // `name` may match in any argument.
            const std::string cmdline ((std::istreambuf_iterator<char> (cmdlineFile)), std::istreambuf_iterator<char>());

            // Zombies ("Z") are left out, so a killed web process its view has not yet reaped does
            // not count as a live one.
            if (ppid == parent && state != "Z" && cmdline.find (name) != std::string::npos)
                found.push_back (pid);
        }

        closedir (dir);
    }

    return found;
}

// The page's web process comes back by itself: each killing of it reloads the page, and once
// three reloads happened within a minute the next one waits.
TEST_F (EditorWindow, ThePageComesBackWhenItsWebProcessIsKilled)
{
    const auto editor = std::unique_ptr<juce::AudioProcessorEditor> (host.processor.createEditor());
    ASSERT_TRUE (pumpUntil ([&] { return pageReady (host.processor); }, 30000));
    const int view = pageViewProcess (host.processor);

    // Four kills in a row. The first three reloads fall within a minute and happen at once, while
    // the fourth hits the limit and is delayed.
    for (int round = 1; round <= 4; ++round)
    {
        std::vector<int> webProcesses;
        // The children are read again each round to find the web process started for the last
        // reload. Exactly one must exist before it is killed.
        ASSERT_TRUE (pumpUntil ([&] { webProcesses = childProcesses (view, "WebKitWebProcess"); return webProcesses.size() == 1; }, 10000))
            << "web processes of the view: " << webProcesses.size();

        const auto killedAt = std::chrono::steady_clock::now();
        ASSERT_EQ (::kill (webProcesses[0], SIGKILL), 0);
        const auto ended = [] { return logLinesStartingWith ("web: the page's web process crashed; reloading the page"); };
        // Crash lines accumulate in the log, so round n waits for n of them.
        ASSERT_TRUE (pumpUntil ([&] { return ended().size() == round; }, 10000)) << "round " << round;

        if (round <= 3)
        {
            // An empty remainder after the prefix marks an immediate reload. A new "ready" report
            // then follows for each round.
            EXPECT_EQ (ended()[round - 1], "");
            ASSERT_TRUE (pumpUntil ([&] { return pageReports (host.processor, "ready").size() == round + 1; }, 30000));
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - killedAt).count();
            std::cout << "page ready again " << ms << " ms after its web process was killed" << std::endl;
        }
        else
        {
            // The fourth line carries the wait, e.g. " in 12 s (3 reloads in the last minute)".
            // The test does not wait for that reload.
            EXPECT_TRUE (ended()[3].startsWith (" in ")) << ended()[3];
            EXPECT_TRUE (ended()[3].endsWith (" s (3 reloads in the last minute)")) << ended()[3];
        }
    }

    // The view and its channel stayed as they were.
    EXPECT_EQ (pageViewProcess (host.processor), view);
    // No view-ended line shows that killing the web process never took the view down.
    EXPECT_TRUE (logLinesStartingWith ("web: the view process ended").isEmpty());
}


} // namespace
