// The editor window and its page with the real view process: needs a display (run under Xvfb).
// No window of this process is put on the screen. The page is tests/gui/page, copied as "web"
// beside this test program, which reports what reaches it through kq_log.
#include "EditorPage.h"
#include "VelloraEditor.h"
#include "VelloraEditorFactory.h"
#include "TakeBodies.h"
#include "TestHost.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

using namespace vellora;
using vellora::test::pumpFor;
using vellora::test::pumpUntil;

namespace
{

juce::StringArray logLinesStartingWith (const juce::String& prefix)
{
    juce::StringArray lines, matching;
    lines.addLines (getLogFile().loadFileAsString());

    for (const auto& line : lines)
        if (const auto message = line.fromFirstOccurrenceOf ("  ", false, false); message.startsWith (prefix))
            matching.add (message.substring (prefix.length()));

    return matching;
}

// What the test page of instance `id` reported with the word `what`, in order.
juce::StringArray pageReports (const VelloraProcessor& p, const juce::String& what)
{
    return logLinesStartingWith ("page: " + juce::String (p.getInstanceId()) + " " + what);
}

bool pageReady (const VelloraProcessor& p)
{
    return pageReports (p, "ready").size() == 1;
}

bool processGone (int pid)
{
    return pid > 0 && ::kill (pid, 0) != 0 && errno == ESRCH;
}

int pageViewProcess (const VelloraProcessor& p)
{
    return EditorPage::existing (p)->web.getViewProcessId();
}

struct EditorWindow : ::testing::Test
{
    void SetUp() override { getLogFile().deleteFile(); }

    test::TestHost host { VelloraEditorFactory::get() };
};

TEST_F (EditorWindow, KeepsOnePageAndItsSizeAcrossOpenings)
{
    auto editor = std::unique_ptr<juce::AudioProcessorEditor> (host.processor.createEditor());
    EXPECT_EQ (editor->getWidth(), 1280);
    EXPECT_EQ (editor->getHeight(), 780);

    auto* constrainer = editor->getConstrainer();
    ASSERT_NE (constrainer, nullptr);
    EXPECT_EQ (constrainer->getMinimumWidth(), 720);
    EXPECT_EQ (constrainer->getMinimumHeight(), 420);
    EXPECT_EQ (constrainer->getMaximumWidth(), 4000);
    EXPECT_EQ (constrainer->getMaximumHeight(), 3000);

    auto* web = &EditorPage::existing (host.processor)->web;
    EXPECT_EQ (web->getParentComponent(), editor.get());
    editor->setSize (1000, 600);
    EXPECT_EQ (web->getBounds(), juce::Rectangle<int> (0, 0, 1000, 600));

    editor.reset();
    EXPECT_EQ (web->getParentComponent(), nullptr);
    EXPECT_TRUE (web->isVisible());

    editor.reset (host.processor.createEditor());
    EXPECT_EQ (editor->getWidth(), 1000);
    EXPECT_EQ (editor->getHeight(), 600);
    EXPECT_EQ (&EditorPage::existing (host.processor)->web, web);
    editor.reset();

    EXPECT_EQ (logLinesStartingWith ("web: page made, files in ").size(), 1);
    EXPECT_EQ (logLinesStartingWith ("web: window opened").size(), 2);
}

TEST_F (EditorWindow, PageLoadsFromTheResourceProviderRootAndLogsItsAddresses)
{
    const auto editor = std::unique_ptr<juce::AudioProcessorEditor> (host.processor.createEditor());
    EXPECT_EQ (EditorPage::existing (host.processor)->web.getResourceProviderRoot(), "juce://juce.backend/");

    ASSERT_TRUE (pumpUntil ([] { return ! logLinesStartingWith ("web: served index.html (").isEmpty(); }, 30000));
    ASSERT_TRUE (pumpUntil ([] { return ! logLinesStartingWith ("web: loaded juce://juce.backend/").isEmpty(); }, 30000));
    EXPECT_EQ (logLinesStartingWith ("web: loading "), juce::StringArray ("juce://juce.backend/"));
    EXPECT_TRUE (logLinesStartingWith ("web: page made, files in ")[0].endsWith (", options supported: yes"));
}

TEST_F (EditorWindow, StatusEventWhileOpenAndTracksEventAlsoWhenClosed)
{
    auto editor = std::unique_ptr<juce::AudioProcessorEditor> (host.processor.createEditor());
    ASSERT_TRUE (pumpUntil ([&] { return ! pageReports (host.processor, "status ").isEmpty(); }, 30000));

    const auto status = juce::JSON::parse (pageReports (host.processor, "status ")[0]);
    ASSERT_TRUE (status.isObject());
    const auto& properties = status.getDynamicObject()->getProperties();
    const char* keys[] = { "transfer", "take", "playing", "preview", "t", "bpm", "takeBpm", "recorded", "rev" };

    ASSERT_EQ (properties.size(), 9);
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ (properties.getName (i).toString(), keys[i]);

    EXPECT_EQ ((int) status["transfer"], 0);
    EXPECT_EQ ((int) status["take"], 0);
    EXPECT_FALSE ((bool) status["playing"]);
    EXPECT_TRUE (status["t"].isVoid());
    EXPECT_EQ ((double) status["takeBpm"], 0.0);
    EXPECT_EQ ((int) status["rev"], VelloraProcessor::getTracksVersion());

    ASSERT_TRUE (pumpUntil ([&] { return pageReady (host.processor); }, 30000));
    editor.reset();
    VelloraProcessor::tracksChanged();
    const auto version = juce::String (VelloraProcessor::getTracksVersion());
    EXPECT_TRUE (pumpUntil ([&] { return pageReports (host.processor, "tracks ").contains (version); }, 10000));
}

// Every change of the tracks version is delivered once to every page, also to the page of a
// closed editor, and carries the version current at delivery. An instance that leaves raises
// the version once more; the pages that remain get that delivery, the leaving one's page is gone.
TEST_F (EditorWindow, TracksEventReachesEveryPageOncePerChange)
{
    auto second = std::make_unique<test::TestHost> (VelloraEditorFactory::get());
    test::TestHost third { VelloraEditorFactory::get() };
    std::vector<VelloraProcessor*> processors { &host.processor, &second->processor, &third.processor };
    std::vector<std::unique_ptr<juce::AudioProcessorEditor>> editors;

    for (auto* p : processors)
        editors.emplace_back (p->createEditor());

    ASSERT_TRUE (pumpUntil ([&] { return std::all_of (processors.begin(), processors.end(), [] (auto* p) { return pageReady (*p); }); }, 30000));
    editors[2].reset();  // the third page stays loaded with its editor closed

    // Deliveries of the instances' own joining may still reach pages that were loading; count
    // only what comes after them.
    pumpFor (500);
    std::map<VelloraProcessor*, int> seenBefore;
    for (auto* p : processors)
        seenBefore[p] = pageReports (*p, "tracks ").size();

    const auto tracksOf = [&] (VelloraProcessor* p)
    {
        auto all = pageReports (*p, "tracks ");
        all.removeRange (0, seenBefore[p]);
        return all;
    };

    // Two changes before the message thread runs: two deliveries, both with the newest version.
    VelloraProcessor::tracksChanged();
    VelloraProcessor::tracksChanged();
    const auto newest = juce::String (VelloraProcessor::getTracksVersion());
    ASSERT_TRUE (pumpUntil ([&] { return std::all_of (processors.begin(), processors.end(), [&] (auto* p) { return tracksOf (p).size() >= 2; }); }, 10000));
    pumpFor (300);

    for (auto* p : processors)
        EXPECT_EQ (tracksOf (p), juce::StringArray (newest, newest)) << p->getInstanceId();

    // The second instance leaves.
    const auto leavingId = processors[1]->getInstanceId();
    const auto leavingBefore = seenBefore[processors[1]];
    editors[1].reset();
    second.reset();
    const auto afterLeaving = juce::String (VelloraProcessor::getTracksVersion());
    EXPECT_NE (afterLeaving, newest);
    ASSERT_TRUE (pumpUntil ([&] { return tracksOf (processors[0]).size() == 3 && tracksOf (processors[2]).size() == 3; }, 10000));
    pumpFor (300);

    for (auto* p : { processors[0], processors[2] })
        EXPECT_EQ (tracksOf (p), juce::StringArray (newest, newest, afterLeaving)) << p->getInstanceId();

    EXPECT_EQ (logLinesStartingWith ("page: " + juce::String (leavingId) + " tracks ").size(), leavingBefore + 2);
}

// Socket inodes of the process's descriptors.
std::set<std::string> ownSocketInodes()
{
    std::set<std::string> inodes;

    if (auto* dir = opendir ("/proc/self/fd"))
    {
        while (auto* entry = readdir (dir))
        {
            char target[256] = {};
            const auto path = std::string ("/proc/self/fd/") + entry->d_name;

            if (readlink (path.c_str(), target, sizeof (target) - 1) > 0 && std::string (target).rfind ("socket:[", 0) == 0)
                inodes.insert (std::string (target).substr (8, std::string (target).size() - 9));
        }

        closedir (dir);
    }

    return inodes;
}

// Inodes of listening sockets of every kind the system lists: TCP in state LISTEN (0A), UDP
// sockets bound to a port (every one listens), Unix sockets that accept connections.
std::set<std::string> listeningInodes()
{
    std::set<std::string> inodes;

    for (const auto* table : { "tcp", "tcp6", "udp", "udp6" })
    {
        std::ifstream file (std::string ("/proc/self/net/") + table);
        std::string line;
        std::getline (file, line);

        while (std::getline (file, line))
        {
            std::istringstream fields (line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;

            if (table[0] == 'u' || state == "0A")
                inodes.insert (inode);
        }
    }

    std::ifstream unixTable ("/proc/self/net/unix");
    std::string line;
    std::getline (unixTable, line);

    while (std::getline (unixTable, line))
    {
        std::istringstream fields (line);
        std::string slot, refs, protocol, flags, type, state, inode;
        fields >> slot >> refs >> protocol >> flags >> type >> state >> inode;

        if ((std::stoul (flags, nullptr, 16) & 0x10000) != 0)  // accepts connections
            inodes.insert (inode);
    }

    return inodes;
}

TEST_F (EditorWindow, NoSocketListensWhileAPageIsOpen)
{
    const auto editor = std::unique_ptr<juce::AudioProcessorEditor> (host.processor.createEditor());
    ASSERT_TRUE (pumpUntil ([&] { return pageReady (host.processor); }, 30000));

    const auto own = ownSocketInodes();
    ASSERT_FALSE (own.empty());  // the channel to the view is a socket of this process

    for (const auto& inode : listeningInodes())
        EXPECT_EQ (own.count (inode), 0u) << "socket inode " << inode << " listens";
}

TEST_F (EditorWindow, DestroyingAProcessorEndsItsViewProcessWithTheEditorOpenOrClosed)
{
    for (const bool editorOpen : { true, false })
    {
        auto processor = std::make_unique<VelloraProcessor> (&VelloraEditorFactory::get());
        auto editor = std::unique_ptr<juce::AudioProcessorEditor> (processor->createEditor());
        ASSERT_TRUE (pumpUntil ([&] { return pageReady (*processor); }, 30000));
        const int view = pageViewProcess (*processor);
        ASSERT_GT (view, 0);

        if (! editorOpen)
        {
            editor.reset();
            pumpFor (200);
        }

        editor.reset();
        processor.reset();
        EXPECT_TRUE (pumpUntil ([&] { return processGone (view); }, 5000)) << "editor open: " << editorOpen;
    }
}

// Take bodies (the memfds "vellora-body") a process holds open or mapped.
int takeBodiesHeldBy (int pid)
{
    int held = 0;
    const auto proc = "/proc/" + std::to_string (pid);

    if (auto* dir = opendir ((proc + "/fd").c_str()))
    {
        while (auto* entry = readdir (dir))
        {
            char target[256] = {};
            const auto path = proc + "/fd/" + entry->d_name;

            if (readlink (path.c_str(), target, sizeof (target) - 1) > 0 && test::isTakeBody (target))
                ++held;
        }

        closedir (dir);
    }

    std::ifstream maps (proc + "/maps");
    std::string line;

    while (std::getline (maps, line))
        held += test::isTakeBody (line) ? 1 : 0;

    return held;
}

int takeBodiesHeld (const std::vector<int>& pids)
{
    int held = 0;

    for (const int pid : pids)
        if (pid > 0)
            held += takeBodiesHeldBy (pid);

    return held;
}

// A take long enough that its body is still being written or read when the test acts.
void giveLongTake (VelloraProcessor& p, int seconds)
{
    auto take = std::make_shared<Playable>();
    take->sampleRate = 48000.0;
    take->audio.setSize (2, 48000 * seconds);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < take->audio.getNumSamples(); ++i)
            take->audio.setSample (c, i, (float) ((i + c) % 977) / 977.0f);
    take->mapSamples = { 0.0, 48000.0 * seconds };
    take->mapBeats = { 0.0, 2.0 * seconds };
    p.installTake (std::move (take));
}

// Fetches that end early (aborted at once, aborted while the body travels, the page leaving with
// a fetch in flight) leave no take body open or mapped in the program, the view or its web process.
TEST_F (EditorWindow, TakeFetchesThatEndEarlyLeaveNoBodyBehind)
{
    giveLongTake (host.processor, 120);
    const auto takeBytes = juce::String (16 + 4 * 2 * 48000 * 120);
    auto editor = std::unique_ptr<juce::AudioProcessorEditor> (host.processor.createEditor());
    ASSERT_TRUE (pumpUntil ([&] { return pageReady (host.processor); }, 30000));
    auto& web = EditorPage::existing (host.processor)->web;
    const int view = pageViewProcess (host.processor);
    std::vector<int> processes { (int) getpid(), view };
    for (const int child : test::childrenOf (view))
        processes.push_back (child);

    // A whole fetch first: the body arrives and is let go of.
    web.emitEvent ("test_fetch", true);
    ASSERT_TRUE (pumpUntil ([&] { return pageReports (host.processor, "fetched ").size() == 1; }, 60000));
    EXPECT_EQ (pageReports (host.processor, "fetched ")[0], takeBytes);
    EXPECT_TRUE (pumpUntil ([&] { return takeBodiesHeld (processes) == 0; }, 10000)) << takeBodiesHeld (processes);

    // Aborted at once the fetch must fail; aborted later it may have finished first (the body is
    // then the whole take); either way no body stays.
    for (const int ms : { -1, 0, 5, 30 })
    {
        const int before = pageReports (host.processor, "aborted ").size();
        web.emitEvent ("test_abort", ms);
        ASSERT_TRUE (pumpUntil ([&] { return pageReports (host.processor, "aborted ").size() > before; }, 60000));
        const auto outcome = pageReports (host.processor, "aborted ")[before];

        if (ms < 0)
            EXPECT_EQ (outcome, "AbortError");
        else
            EXPECT_TRUE (outcome == "AbortError" || outcome == "too late " + takeBytes) << ms << " ms: " << outcome;

        EXPECT_TRUE (pumpUntil ([&] { return takeBodiesHeld (processes) == 0; }, 10000)) << ms << " ms: " << takeBodiesHeld (processes);
    }

    web.emitEvent ("test_leave", true);
    ASSERT_TRUE (pumpUntil ([&] { return pageReports (host.processor, "ready").size() == 2; }, 30000));
    EXPECT_TRUE (pumpUntil ([&] { return takeBodiesHeld (processes) == 0; }, 10000)) << takeBodiesHeld (processes);

    // The page still fetches whole takes afterwards.
    web.emitEvent ("test_fetch", true);
    ASSERT_TRUE (pumpUntil ([&] { return pageReports (host.processor, "fetched ").size() == 2; }, 60000));
    EXPECT_EQ (pageReports (host.processor, "fetched ")[1], takeBytes);
}

// Distinct take bodies alive across the processes (a body the program passed on is the same
// memfd in the view and the web process).
int distinctTakeBodies (const std::vector<int>& pids)
{
    std::map<ino_t, off_t> bodies;

    for (const int pid : pids)
        test::addOpenTakeBodies (pid, bodies);

    return (int) bodies.size();
}

// Twelve fetches at once all get the take, while no more than two bodies are alive at any time:
// the others wait for room instead of being written.
TEST_F (EditorWindow, TwelveConcurrentTakeFetchesAllArriveWithAtMostTwoBodiesAlive)
{
    giveLongTake (host.processor, 30);
    const auto takeBytes = juce::String (16 + 4 * 2 * 48000 * 30);
    auto editor = std::unique_ptr<juce::AudioProcessorEditor> (host.processor.createEditor());
    ASSERT_TRUE (pumpUntil ([&] { return pageReady (host.processor); }, 30000));
    const int view = pageViewProcess (host.processor);
    std::vector<int> processes { (int) getpid(), view };
    for (const int child : test::childrenOf (view))
        processes.push_back (child);

    std::atomic<bool> sampling { true };
    std::atomic<int> most { 0 };
    std::thread sampler ([&]
    {
        while (sampling)
            most = std::max (most.load(), distinctTakeBodies (processes));
    });

    EditorPage::existing (host.processor)->web.emitEvent ("test_twelve", true);
    const bool arrived = pumpUntil ([&] { return pageReports (host.processor, "twelve ").size() == 1; }, 120000);
    sampling = false;
    sampler.join();

    ASSERT_TRUE (arrived);
    juce::StringArray twelve;
    for (int i = 0; i < 12; ++i)
        twelve.add (takeBytes);
    EXPECT_EQ (pageReports (host.processor, "twelve ")[0], twelve.joinIntoString (","));
    EXPECT_GE (most.load(), 1);
    EXPECT_LE (most.load(), 2);
    EXPECT_TRUE (pumpUntil ([&] { return takeBodiesHeld (processes) == 0; }, 10000)) << takeBodiesHeld (processes);
}

// A processor destroyed while its page's take fetch is in flight leaves no body open or mapped
// in the program, and its view goes.
TEST_F (EditorWindow, DestroyingAProcessorWithATakeFetchInFlightLeavesNoBodyBehind)
{
    for (const int waitMs : { 0, 40, 200 })
    {
        auto processor = std::make_unique<VelloraProcessor> (&VelloraEditorFactory::get());
        giveLongTake (*processor, 120);
        auto editor = std::unique_ptr<juce::AudioProcessorEditor> (processor->createEditor());
        ASSERT_TRUE (pumpUntil ([&] { return pageReady (*processor); }, 30000));
        const int view = pageViewProcess (*processor);

        EditorPage::existing (*processor)->web.emitEvent ("test_fetch", true);
        pumpFor (waitMs);
        editor.reset();
        processor.reset();

        EXPECT_TRUE (pumpUntil ([&] { return processGone (view); }, 5000)) << waitMs << " ms";
        EXPECT_TRUE (pumpUntil ([] { return takeBodiesHeldBy (getpid()) == 0; }, 10000)) << waitMs << " ms: " << takeBodiesHeldBy (getpid());
    }
}

TEST_F (EditorWindow, AViewProcessThatDiesWithTheEditorClosedIsLoggedAndTheNextOpeningStartsANewOne)
{
    auto editor = std::unique_ptr<juce::AudioProcessorEditor> (host.processor.createEditor());
    ASSERT_TRUE (pumpUntil ([&] { return pageReady (host.processor); }, 30000));
    const int first = pageViewProcess (host.processor);
    const int takeVersion = host.processor.getTakeVersion();
    editor.reset();

    ASSERT_EQ (::kill (first, SIGKILL), 0);
    ASSERT_TRUE (pumpUntil ([] { return ! logLinesStartingWith ("web: the view process ended").isEmpty(); }, 10000));
    // Closed or reset, depending on whether the view had bytes left unread when it died.
    const auto ended = logLinesStartingWith ("web: the view process ended");
    ASSERT_EQ (ended.size(), 1);
    EXPECT_TRUE (ended[0] == " (its socket closed: it was ended by signal 9 (Killed))"
                 || ended[0] == " (its socket was reset: it was ended by signal 9 (Killed))") << ended[0];
    EXPECT_EQ (pageViewProcess (host.processor), -1);
    EXPECT_EQ (host.processor.getTakeVersion(), takeVersion);

    editor.reset (host.processor.createEditor());
    const int second = pageViewProcess (host.processor);
    EXPECT_GT (second, 0);
    EXPECT_NE (second, first);
    EXPECT_TRUE (pumpUntil ([&] { return pageReports (host.processor, "ready").size() == 2; }, 30000));
    EXPECT_TRUE (pumpUntil ([&] { return processGone (first); }, 5000));
}

TEST_F (EditorWindow, AViewProcessThatDiesWhileItsEditorShowsIsReplacedAtOnce)
{
    const auto editor = std::unique_ptr<juce::AudioProcessorEditor> (host.processor.createEditor());
    ASSERT_TRUE (pumpUntil ([&] { return pageReady (host.processor); }, 30000));
    const int first = pageViewProcess (host.processor);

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
            const int pid = std::atoi (entry->d_name);

            if (pid <= 0)
                continue;

            std::ifstream statFile ("/proc/" + std::string (entry->d_name) + "/stat");
            std::string stat;
            std::getline (statFile, stat);
            const auto afterName = stat.rfind (')');

            if (afterName == std::string::npos)
                continue;

            std::istringstream fields (stat.substr (afterName + 1));
            std::string state;
            int ppid = 0;
            fields >> state >> ppid;

            std::ifstream cmdlineFile ("/proc/" + std::string (entry->d_name) + "/cmdline");
            const std::string cmdline ((std::istreambuf_iterator<char> (cmdlineFile)), std::istreambuf_iterator<char>());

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

    for (int round = 1; round <= 4; ++round)
    {
        std::vector<int> webProcesses;
        ASSERT_TRUE (pumpUntil ([&] { webProcesses = childProcesses (view, "WebKitWebProcess"); return webProcesses.size() == 1; }, 10000))
            << "web processes of the view: " << webProcesses.size();

        const auto killedAt = std::chrono::steady_clock::now();
        ASSERT_EQ (::kill (webProcesses[0], SIGKILL), 0);
        const auto ended = [] { return logLinesStartingWith ("web: the page's web process crashed; reloading the page"); };
        ASSERT_TRUE (pumpUntil ([&] { return ended().size() == round; }, 10000)) << "round " << round;

        if (round <= 3)
        {
            EXPECT_EQ (ended()[round - 1], "");
            ASSERT_TRUE (pumpUntil ([&] { return pageReports (host.processor, "ready").size() == round + 1; }, 30000));
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - killedAt).count();
            std::cout << "page ready again " << ms << " ms after its web process was killed" << std::endl;
        }
        else
        {
            EXPECT_TRUE (ended()[3].startsWith (" in ")) << ended()[3];
            EXPECT_TRUE (ended()[3].endsWith (" s (3 reloads in the last minute)")) << ended()[3];
        }
    }

    // The view and its channel stayed as they were.
    EXPECT_EQ (pageViewProcess (host.processor), view);
    EXPECT_TRUE (logLinesStartingWith ("web: the view process ended").isEmpty());
}

// Frames of other origins inside the page reach nothing: not the bridge, not the page's own
// functions, not the page's document; what they post to the handler they can see is refused and
// logged. A frame of the page's own origin calls through the page as before.
TEST_F (EditorWindow, OnlyThePageAndItsOwnOriginsFramesReachTheFunctions)
{
    const auto editor = std::unique_ptr<juce::AudioProcessorEditor> (host.processor.createEditor());
    ASSERT_TRUE (pumpUntil ([&] { return pageReady (host.processor); }, 30000));

    EditorPage::existing (host.processor)->web.emitEvent ("test_do", "frames");
    ASSERT_TRUE (pumpUntil ([&] { return pageReports (host.processor, "frame ").size() == 3
                                         && pageReports (host.processor, "same-origin frame").size() == 1; }, 30000));

    std::set<std::string> kinds;
    for (const auto& report : pageReports (host.processor, "frame "))
    {
        const auto kind = report.upToFirstOccurrenceOf (" ", false, false);
        const auto tries = juce::JSON::parse (report.fromFirstOccurrenceOf (" ", false, false));
        kinds.insert (kind.toStdString());

        EXPECT_EQ (tries["direct"].toString(), "ok") << report;         // reaches only the refusing handler
        EXPECT_EQ (tries["bridge"].toString(), "TypeError") << report;  // not there for the frame at all
        EXPECT_EQ (tries["parent"].toString(), "SecurityError") << report;
        EXPECT_EQ (tries["document"].toString(), "SecurityError") << report;
    }

    EXPECT_EQ (kinds, (std::set<std::string> { "srcdoc", "data", "blob" }));
    EXPECT_TRUE (pageReports (host.processor, "foreign ").isEmpty());
    EXPECT_EQ (logLinesStartingWith ("web: refused a message posted outside the page's bridge (").size(), 3);

    // The page itself still calls as before.
    VelloraProcessor::tracksChanged();
    const auto version = juce::String (VelloraProcessor::getTracksVersion());
    EXPECT_TRUE (pumpUntil ([&] { return pageReports (host.processor, "tracks ").contains (version); }, 10000));
}

// A frame that floods the handler it can see fills no log: at most ten lines a second, and the
// rest only as a count.
TEST_F (EditorWindow, AFloodOfRefusedMessagesIsLoggedAsACount)
{
    const auto editor = std::unique_ptr<juce::AudioProcessorEditor> (host.processor.createEditor());
    ASSERT_TRUE (pumpUntil ([&] { return pageReady (host.processor); }, 30000));

    const auto logged = [] { return logLinesStartingWith ("web: refused a message posted outside the page's bridge (1 bytes)").size(); };
    const auto counted = []
    {
        int sum = 0;
        for (const auto& line : logLinesStartingWith ("web: refused "))
            if (line.endsWith (" more messages that were not logged one by one"))
                sum += line.getIntValue();
        return sum;
    };

    EditorPage::existing (host.processor)->web.emitEvent ("test_do", "flood");
    ASSERT_TRUE (pumpUntil ([&] { return logged() + counted() == 1000; }, 30000)) << logged() << " + " << counted();
    EXPECT_GE (logged(), 10);
    EXPECT_LE (logged(), 10 * (1 + logLinesStartingWith ("web: refused ").size() - logged()));
    EXPECT_TRUE (pageReports (host.processor, "foreign ").isEmpty());
}

// A request whose path no frame can carry fails in the page; the channel stays, and the next
// request is answered.
TEST_F (EditorWindow, ARequestPathTooLongForTheChannelFailsItsFetchAndTheNextOneWorks)
{
    const auto editor = std::unique_ptr<juce::AudioProcessorEditor> (host.processor.createEditor());
    ASSERT_TRUE (pumpUntil ([&] { return pageReady (host.processor); }, 30000));
    const int view = pageViewProcess (host.processor);

    EditorPage::existing (host.processor)->web.emitEvent ("test_do", "longPath");
    ASSERT_TRUE (pumpUntil ([&] { return pageReports (host.processor, "take ").size() == 1; }, 30000));

    EXPECT_EQ (pageReports (host.processor, "longpath "), juce::StringArray ("failed TypeError"));
    EXPECT_EQ (pageReports (host.processor, "take "), juce::StringArray ("ok 200"));
    EXPECT_EQ (logLinesStartingWith ("web: refused a request with a path of "),
               juce::StringArray ("1048587 bytes (the limit is 1048572)"));
    EXPECT_TRUE (logLinesStartingWith ("web: the view process ended").isEmpty());
    EXPECT_EQ (pageViewProcess (host.processor), view);
}

} // namespace
