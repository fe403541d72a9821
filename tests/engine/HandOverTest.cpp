#include "TakeFixtures.h"
#include "TestHost.h"
#include "AllocationCounter.h"
#include "TakeSignals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace vellora;
using vellora::test::TestHost;
using vellora::test::pumpUntil;
using vellora::test::makeTake;

namespace
{
void setTake (VelloraProcessor& p, std::shared_ptr<Playable> take)
{
    p.installTake (std::move (take));
}

size_t retiredSnippets (const VelloraProcessor& p)
{
    return p.getAudition().getRetired().size();
}
} // namespace

TEST (HandOver, PublishesOnlyTheHeardPlayableAndStampsTheReplacedOne)
{
    VelloraProcessor p;
    auto first = makeTake (2, 4800);
    auto stranger = makeTake (2, 4800);

    p.setPlayable (stranger);  // not the take: an overtaken publisher publishes nothing
    EXPECT_EQ (p.getPublished(), nullptr);
    EXPECT_TRUE (p.getKeepAlive().empty());

    setTake (p, first);
    EXPECT_EQ (p.getPublished(), first.get());
    p.setPlayable (first);  // the same one again: two entries, the older stamped
    auto kept = p.getKeepAlive();
    ASSERT_EQ (kept.size(), 2u);
    EXPECT_GT (kept[0].retiredAt, 0.0);
    EXPECT_EQ (kept[1].retiredAt, 0.0);

    auto second = makeTake (2, 4800);
    setTake (p, second);
    kept = p.getKeepAlive();
    ASSERT_EQ (kept.size(), 3u);
    EXPECT_GT (kept[1].retiredAt, 0.0);
    EXPECT_EQ (kept.back().playable, second);
    EXPECT_EQ (p.getPublished(), second.get());

    // Pruning removes entries retired more than retireAgeSeconds ago, never the published one.
    const double firstStamp = kept[0].retiredAt;
    const double lastStamp = kept[1].retiredAt;
    kept.clear();
    p.pruneKeepAlive (firstStamp + retireAgeSeconds);  // strictly more than the age
    EXPECT_EQ (p.getKeepAlive().size(), 3u);
    p.pruneKeepAlive (lastStamp + retireAgeSeconds + 0.001);
    ASSERT_EQ (p.getKeepAlive().size(), 1u);
    p.pruneKeepAlive (lastStamp + 1e9);
    ASSERT_EQ (p.getKeepAlive().size(), 1u);
    EXPECT_EQ (p.getKeepAlive()[0].playable, second);
}

TEST (HandOver, HearingChoosesTheEditedTakeWhenThereIsOne)
{
    VelloraProcessor p;
    p.setHearEdited (false);  // no take: nothing published
    EXPECT_EQ (p.getPublished(), nullptr);

    auto take = makeTake (2, 4800);
    setTake (p, take);
    p.setHearEdited (true);   // edited is empty: the take is heard
    EXPECT_EQ (p.getPublished(), take.get());

    // A part mixed while not heard: the take stays published until hearing is turned on.
    p.setEdits (vellora::test::listOf ({ vellora::test::editObject ("a", { 1000 }, 1.0, 0) }), false);
    ASSERT_TRUE (vellora::test::waitForRenders (p));
    const auto edited = p.getEdited();
    ASSERT_NE (edited, nullptr);
    EXPECT_EQ (p.getPublished(), take.get());
    p.setHearEdited (true);
    EXPECT_EQ (p.getPublished(), edited.get());
    p.setHearEdited (false);
    EXPECT_EQ (p.getPublished(), take.get());
    EXPECT_EQ (p.getHeardPlayable(), take);
}

TEST (HandOver, TheTimerFreesARetiredPlayableOnlyAfterItsRetireAge)
{
    // Waits for the free itself (the bound only stops a hang); when it comes it is never early.
    // How soon after the age it comes is the prune's threshold, shown exactly above.
    VelloraProcessor p;
    auto first = makeTake (2, 4800);
    std::weak_ptr<Playable> watch = first;
    setTake (p, std::move (first));
    const double retiredBefore = nowSeconds();
    setTake (p, makeTake (2, 4800));

    ASSERT_TRUE (pumpUntil ([&] { return watch.expired(); }, 60000));
    EXPECT_GT (nowSeconds() - retiredBefore, retireAgeSeconds);
}

TEST (HandOver, AudioThreadReadsWhileOtherThreadsPublish)
{
    // One thread publishes takes and snippets as fast as it can while the audio thread plays;
    // the timer prunes on the message thread. Sanitizers watch for races and use after free.
    TestHost host (48000.0, 256);
    auto& p = host.processor;
    host.playHead.playing = true;

    std::atomic<bool> done { false };
    std::thread audio ([&] {
        while (! done)
            host.process();
    });
    std::thread publisher ([&] {
        for (int i = 0; i < 300; ++i)
        {
            setTake (p, makeTake (2, 256 + i));
            p.setAuditionSample (std::vector<float> (64, 0.1f), 48000.0);
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        }
    });

    publisher.join();
    vellora::test::pumpFor (1300);
    done = true;
    audio.join();

    const auto kept = p.getKeepAlive();
    EXPECT_LT (kept.size(), 300u);
    EXPECT_LT (retiredSnippets (p), 300u);
    EXPECT_EQ (kept.back().retiredAt, 0.0);
    EXPECT_EQ (p.getPublished(), kept.back().playable.get());
}

TEST (HandOver, ProcessBlockAllocatesAndLocksNothing)
{
    if (! AllocationCounter::isCounting())
        GTEST_SKIP() << "allocation counting is off under sanitizers";

    TestHost host (48000.0, 512);
    auto& p = host.processor;
    setTake (p, makeTake (2, 480000));
    p.setAuditionSample (std::vector<float> (48000, 0.1f), 44100.0);
    p.setAuditionDetune (300.0);
    host.playHead.playing = true;
    host.process();

    const AllocationCounter counter;
    for (int block = 0; block < 200; ++block)
    {
        host.playHead.beat += 512.0 / 24000.0;
        host.playHead.playing = block < 100;  // then stopped, previewing
        if (block == 100)
            p.startPreview (p.getPreviewSeek());
        if (block == 150)
            p.stopAudition();
        host.process();
    }
    EXPECT_EQ (counter.allocations(), 0);
    EXPECT_EQ (counter.frees(), 0);
    EXPECT_EQ (counter.locks(), 0);
}

TEST (HandOver, ANewSnippetResetsDetuneAndStopAndTheOldOneIsRetired)
{
    VelloraProcessor p;
    p.setAuditionSample ({ 0.1f, 0.2f }, 48000.0);
    auto* first = p.getAudition().getPublished();
    p.setAuditionDetune (700.0);
    p.stopAudition();

    p.setAuditionSample ({ 0.3f, 0.4f, 0.5f }, 44100.0);
    EXPECT_EQ (p.getAudition().getDetune(), 0.0);
    EXPECT_FALSE (p.getAudition().isStopping());
    EXPECT_NE (p.getAudition().getPublished(), first);
    EXPECT_EQ (p.getAudition().getPublished()->samples, (std::vector<float> { 0.3f, 0.4f, 0.5f }));
    const auto retired = p.getAudition().getRetired();
    ASSERT_EQ (retired.size(), 1u);
    EXPECT_EQ (retired[0], first);
    ASSERT_TRUE (pumpUntil ([&] { return retiredSnippets (p) == 0; }, 3000));
}
