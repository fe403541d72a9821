// The page's fetches of its take: no take body outlives its fetch, and concurrent fetches wait
// for room.

#include "EditorWindowFixture.h"
#include "TakeBodies.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

using namespace vellora;
using namespace vellora::test;

namespace
{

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

// Twelve fetches at once all get the take, while one body at a time is alive: the requests share
// the body of the take's version instead of each having one written.
TEST_F (EditorWindow, TwelveConcurrentTakeFetchesAllArriveWithOneBodyAlive)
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
    EXPECT_EQ (most.load(), 1);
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


} // namespace
