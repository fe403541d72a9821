#include "PrivateLog.h"
#include "TakeFixtures.h"
#include "TestHost.h"
#include "AllocationCounter.h"
#include "TakeFlac.h"
#include "TakeSignals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cmath>
#include <limits>
#include <random>
#include <thread>

using namespace vellora;
using namespace vellora::test;

namespace
{
// A processor under a test host, with helpers that play blocks as a host's transport would.
struct Transfer : ::testing::Test
{
    Transfer() : host (32768.0, 512) {}  // 512 samples at 120 bpm are exactly 1/32 beat

    // Plays one block of n samples, input marked from the transfer's running input position.
    void block (int n, bool playing = true)
    {
        if (n != host.buffer.getNumSamples())
            host.buffer.setSize (host.buffer.getNumChannels(), n, false, false, true);

        for (int c = 0; c < host.buffer.getNumChannels(); ++c)
            for (int i = 0; i < n; ++i)
                host.buffer.setSample (c, i, inputMark (inputPosition + i, c));

        host.playHead.playing = playing;
        host.process (n);
        inputPosition += n;

        if (playing)
            host.playHead.beat += n / host.processor.getHostSampleRate() * host.playHead.bpm / 60.0;
    }

    void blocks (int count, int n = 512)
    {
        for (int i = 0; i < count; ++i)
            block (n);
    }

    // Lets the timer collect a finished recording; the take, or null when none came.
    std::shared_ptr<Playable> collect()
    {
        EXPECT_TRUE (pumpUntil ([&] { return ! host.processor.getTransfer().isTakeWaiting(); }));
        return host.processor.getTake();
    }

    int toggle()
    {
        host.processor.toggleTransfer();
        return static_cast<int> (host.processor.getTransferState());  // the number the page sees
    }

    // True when the take holds exactly the input from position first on.
    static ::testing::AssertionResult holdsInput (const Playable& take, int64_t first)
    {
        for (int c = 0; c < take.audio.getNumChannels(); ++c)
            for (int i = 0; i < take.audio.getNumSamples(); ++i)
                if (take.audio.getSample (c, i) != inputMark (first + i, c))
                    return ::testing::AssertionFailure() << "channel " << c << " sample " << i;

        return ::testing::AssertionSuccess();
    }

    PrivateLog log;
    TestHost host;
    int64_t inputPosition = 0;
};
} // namespace

TEST_F (Transfer, SteadyTempoRecordsFromTheFirstPlayingBlockToTheStop)
{
    host.playHead.beat = 8.0;
    ASSERT_EQ (toggle(), 1);
    EXPECT_EQ (log.count (juce::String ("Transfer armed: 2 in, 2 out, 32768 Hz, block 512, host ")
                          + juce::PluginHostType().getHostDescription() + ", "
                          + juce::AudioProcessor::getWrapperTypeDescription (host.processor.wrapperType)), 1);

    block (512, false);  // armed, waiting for the transport
    block (512, false);
    EXPECT_EQ (host.processor.getTransferState(), TransferState::armed);

    const int64_t first = inputPosition;
    blocks (10);
    EXPECT_EQ (host.processor.getTransferState(), TransferState::transferring);
    const int tracksBefore = VelloraProcessor::getTracksVersion();
    block (512, false);  // the host stops: not recorded
    EXPECT_EQ (host.processor.getTransferState(), TransferState::idle);

    const auto take = collect();
    ASSERT_NE (take, nullptr);
    EXPECT_EQ (take->sampleRate, 32768.0);
    ASSERT_EQ (take->audio.getNumChannels(), 2);
    ASSERT_EQ (take->audio.getNumSamples(), 5120);
    EXPECT_TRUE (holdsInput (*take, first));
    EXPECT_EQ (take->mapSamples, (std::vector<double> { 0.0, 5120.0 }));
    EXPECT_EQ (take->mapBeats, (std::vector<double> { 8.0, 8.0 + 10.0 / 32.0 }));

    EXPECT_EQ (host.processor.getTakeVersion(), 1);
    EXPECT_EQ (VelloraProcessor::getTracksVersion(), tracksBefore + 1);
    EXPECT_EQ (host.processor.getPublished(), take.get());

    juce::AudioBuffer<float> decoded;
    ASSERT_TRUE (decodeFlac (host.processor.getTakeFlac(), decoded));
    EXPECT_EQ (decoded.getNumSamples(), 5120);

    EXPECT_EQ (log.count ("  block: playing no, beat 8.0000, 120.00 bpm, 512 samples, 0 recorded"), 2);
    EXPECT_EQ (log.count ("Transfer started: playing yes, beat 8.0000, 120.00 bpm, 512 samples, 0 recorded"), 1);
    EXPECT_EQ (log.count ("  block: playing yes, beat 8.0312, 120.00 bpm, 512 samples, 512 recorded"), 1);
    EXPECT_EQ (log.count ("Transfer ended: playing no, beat 8.3125, 120.00 bpm, 512 samples, 5120 recorded"), 1);
    EXPECT_EQ (log.count ("Take: 5120 samples, 2 channels"), 1);
}

TEST_F (Transfer, BlockLinesStopAfterTwelvePerArming)
{
    ASSERT_EQ (toggle(), 1);
    block (512, false);
    block (512, false);
    blocks (20);
    block (512, false);
    collect();

    const auto lines = juce::StringArray::fromLines (log.text());
    EXPECT_EQ (std::count_if (lines.begin(), lines.end(), [] (const juce::String& l) { return l.contains ("    block: "); }), 12);
    EXPECT_EQ (log.count ("Transfer ended: playing no, beat 0.6250, 120.00 bpm, 512 samples, 10240 recorded"), 1);
}

// The map a sequence of blocks leaves: each block after the first starts off its predicted beat by
// `offset` and runs at `bpm`; the host then stops.
TEST_F (Transfer, MapPointsFollowTempoChangesDriftAndJumps)
{
    struct Step { double offset; double bpm; };
    struct Case
    {
        const char* name;
        double firstBeat;
        std::vector<Step> steps;
        int recordedBlocks;                  // blocks in the take (the first included)
        std::vector<double> pointSamples;    // map points before the closing one
    };

    const double tinyTempoStep = std::ldexp (1.0, -20);  // 9.5e-7 bpm, within the tempo limit
    const Case cases[] = {
        { "steady", 8.0, { { 0, 120 }, { 0, 120 }, { 0, 120 } }, 4, { 0 } },
        { "tempo change", 8.0, { { 0, 120 }, { 0, 140 }, { 0, 140 } }, 4, { 0, 1024 } },
        { "tempo back and forth", 8.0, { { 0, 90 }, { 0, 120 }, { 0, 120 } }, 4, { 0, 512, 1024 } },
        { "slow ramp", 8.0, { { 0, 120 + tinyTempoStep }, { 0, 120 + 2 * tinyTempoStep }, { 0, 120 + 3 * tinyTempoStep } }, 4, { 0 } },
        { "tempo step over the limit", 8.0, { { 0, 120 + 2 * tinyTempoStep } }, 2, { 0, 512 } },
        { "drift within", 8.0, { { std::ldexp (1.0, -14), 120 }, { -std::ldexp (1.0, -14), 120 } }, 3, { 0 } },
        { "drift over", 8.0, { { 0, 120 }, { std::ldexp (1.0, -13), 120 } }, 3, { 0, 1024 } },
        // From a first beat of -1/32 the prediction of the second block is exactly 0.
        { "jump of exactly 0.01", -1.0 / 32.0, { { 0.01, 120 } }, 2, { 0, 512 } },
        { "jump over 0.01", -1.0 / 32.0, { { 0.0100001, 120 }, { 0, 120 } }, 1, { 0 } },
        { "jump back", 8.0, { { 0, 120 }, { -4.0, 120 }, { 0, 120 } }, 2, { 0 } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        host.playHead.beat = c.firstBeat;
        host.playHead.bpm = 120.0;
        ASSERT_EQ (toggle(), 1);

        const int64_t first = inputPosition;
        double lastBeat = c.firstBeat, lastBpm = 120.0;
        block (512);

        for (const auto& step : c.steps)
        {
            host.playHead.beat = 512.0 * lastBpm / 60.0 / 32768.0 + lastBeat + step.offset;
            host.playHead.bpm = step.bpm;
            lastBeat = host.playHead.beat;
            lastBpm = step.bpm;
            block (512);
        }

        block (512, false);
        const auto take = collect();
        ASSERT_NE (take, nullptr);
        EXPECT_EQ (take->audio.getNumSamples(), c.recordedBlocks * 512);
        EXPECT_TRUE (holdsInput (*take, first));

        auto expected = c.pointSamples;
        expected.push_back (c.recordedBlocks * 512.0);
        EXPECT_EQ (take->mapSamples, expected);
        EXPECT_EQ (take->mapBeats.front(), c.firstBeat);
    }
}

TEST_F (Transfer, StopRequestEndsTheTransferInTheNextPlayingBlock)
{
    ASSERT_EQ (toggle(), 1);
    const int64_t first = inputPosition;
    blocks (5);
    EXPECT_EQ (toggle(), 2) << "the page reads 2 after asking to stop";
    EXPECT_EQ (log.count ("Transfer stopped from the button"), 1);
    EXPECT_EQ (host.processor.getTransferState(), TransferState::transferring);

    block (512);  // consumes the request: not recorded
    EXPECT_EQ (host.processor.getTransferState(), TransferState::idle);
    EXPECT_FALSE (host.processor.getTransfer().isStopRequested());

    const auto take = collect();
    ASSERT_NE (take, nullptr);
    EXPECT_EQ (take->audio.getNumSamples(), 5 * 512);
    EXPECT_TRUE (holdsInput (*take, first));
}

// The button read the armed state, then the audio thread started the transfer before the disarm's
// exchange: the disarm fails, leaves the recorder to the running transfer and becomes a stop request.
TEST_F (Transfer, ADisarmThatLosesTheRaceToTheStartBecomesAStopRequest)
{
    ASSERT_EQ (toggle(), 1);
    const int64_t first = inputPosition;
    blocks (2);  // the audio thread starts the transfer and records
    ASSERT_EQ (host.processor.getTransferState(), TransferState::transferring);

    host.processor.toggleTransferFrom (TransferState::armed);  // what the button read before the start
    EXPECT_EQ (host.processor.getTransferState(), TransferState::transferring) << "the page reads 2";
    EXPECT_TRUE (host.processor.getTransfer().isStopRequested());
    EXPECT_EQ (log.count ("Transfer stopped from the button"), 1);
    EXPECT_EQ (log.count ("Transfer disarmed"), 0);
    EXPECT_FALSE (host.processor.getTransfer().getRecorder().chunks.empty()) << "the running transfer's chunks were freed";
    EXPECT_EQ (host.processor.getTransfer().getRecorder().recordedSamples.load(), 2 * 512);

    block (512);  // takes the request: not recorded
    EXPECT_EQ (host.processor.getTransferState(), TransferState::idle);
    const auto take = collect();
    ASSERT_NE (take, nullptr);
    EXPECT_EQ (take->audio.getNumSamples(), 2 * 512);
    EXPECT_TRUE (holdsInput (*take, first));
}

TEST_F (Transfer, StopLeftByAStoppedHostDoesNotReachTheNextTransfer)
{
    ASSERT_EQ (toggle(), 1);
    blocks (3);
    ASSERT_EQ (toggle(), 2);
    block (512, false);  // the host stops in the same block: the request stays untaken
    EXPECT_TRUE (host.processor.getTransfer().isStopRequested());
    ASSERT_NE (collect(), nullptr);

    ASSERT_EQ (toggle(), 1);
    EXPECT_FALSE (host.processor.getTransfer().isStopRequested());
    const int64_t first = inputPosition;
    blocks (7);
    block (512, false);
    const auto take = collect();
    ASSERT_NE (take, nullptr);
    EXPECT_EQ (take->audio.getNumSamples(), 7 * 512);
    EXPECT_TRUE (holdsInput (*take, first));
    EXPECT_EQ (host.processor.getTakeVersion(), 2);
}

TEST_F (Transfer, DisarmingBeforeTheHostPlaysFreesTheChunks)
{
    ASSERT_EQ (toggle(), 1);
    EXPECT_EQ (host.processor.getTransfer().getRecorder().rowsAllocated.load(), 4);
    block (512, false);
    ASSERT_EQ (toggle(), 0);
    EXPECT_EQ (log.count ("Transfer disarmed"), 1);
    EXPECT_TRUE (host.processor.getTransfer().getRecorder().chunks.empty());
    EXPECT_EQ (host.processor.getTransfer().getRecorder().rowsAllocated.load(), 0);

    blocks (3);  // nothing is recorded once disarmed
    pumpFor (120);
    EXPECT_EQ (host.processor.getTakeVersion(), 0);
    EXPECT_FALSE (log.has ("Transfer started"));
}

TEST_F (Transfer, ArmingWaitsUntilTheFinishedTakeIsCollected)
{
    ASSERT_EQ (toggle(), 1);
    blocks (4);
    block (512, false);
    ASSERT_TRUE (host.processor.getTransfer().isTakeWaiting());

    EXPECT_EQ (toggle(), 0) << "refused while the take waits";
    EXPECT_EQ (log.count (juce::String ("Transfer armed: 2 in, 2 out, 32768 Hz, block 512, host ")
                          + juce::PluginHostType().getHostDescription() + ", "
                          + juce::AudioProcessor::getWrapperTypeDescription (host.processor.wrapperType)), 1);

    const auto take = collect();
    ASSERT_NE (take, nullptr);
    EXPECT_EQ (take->audio.getNumSamples(), 4 * 512) << "the waiting take was not overwritten";
    EXPECT_EQ (toggle(), 1);
}

TEST_F (Transfer, NothingRecordedKeepsThePreviousTakeAndItsEdits)
{
    ASSERT_EQ (toggle(), 1);
    blocks (2);
    block (512, false);
    const auto previous = collect();
    ASSERT_NE (previous, nullptr);

    host.processor.setSession ("kept");
    host.processor.setEdits (listOf ({ editObject ("a", { 16384 }, 1.0, 0) }), true);
    ASSERT_TRUE (waitForRenders (host.processor));

    // A request already waiting when the host starts: the transfer ends in its first block.
    ASSERT_EQ (toggle(), 1);
    block (512, false);
    host.processor.getTransfer().requestStop();
    block (512);
    EXPECT_EQ (collect(), previous);
    EXPECT_EQ (log.count ("No take: nothing was recorded"), 1);
    EXPECT_EQ (host.processor.getTakeVersion(), 1);
    EXPECT_EQ (host.processor.getSession(), "kept");
    EXPECT_EQ (host.processor.getParts().size(), 1u);

    // A single sample is not a take either.
    ASSERT_EQ (toggle(), 1);
    block (1);
    block (512, false);
    EXPECT_EQ (collect(), previous);
    EXPECT_EQ (log.count ("No take: nothing was recorded"), 2);
}

TEST_F (Transfer, NewTakeClearsEditsAndKeepsTheHearFlag)
{
    ASSERT_EQ (toggle(), 1);
    blocks (2);
    block (512, false);
    const auto first = collect();
    ASSERT_NE (first, nullptr);

    host.processor.setSession ("session");
    host.processor.setEdits (listOf ({ editObject ("a", { 16384 }, 1.0, 0), editObject ("a", { 16384 }, 1.0, 0) }), false);
    ASSERT_TRUE (waitForRenders (host.processor));
    ASSERT_NE (host.processor.getEdited(), nullptr);

    ASSERT_EQ (toggle(), 1);
    blocks (3);
    block (512, false);
    const auto second = collect();
    ASSERT_NE (second, nullptr);
    EXPECT_NE (second, first);

    EXPECT_EQ (host.processor.getTakeVersion(), 2);
    EXPECT_EQ (host.processor.getEdited(), nullptr);
    EXPECT_TRUE (host.processor.getParts().empty());
    EXPECT_TRUE (host.processor.getPartOrder().empty());
    EXPECT_TRUE (host.processor.getSession().isEmpty());
    EXPECT_FALSE (host.processor.getHearEdited());
    EXPECT_EQ (host.processor.getPublished(), second.get());
}

TEST_F (Transfer, TheRecordingEndsWhereTheAllocatedRowsEnd)
{
    // Without a timer tick nothing is allocated past the first four rows.
    ASSERT_EQ (toggle(), 1);
    const int64_t first = inputPosition;
    blocks (1049, 1000);  // the 1,049th block would need a fifth row
    EXPECT_EQ (host.processor.getTransferState(), TransferState::idle);

    const auto take = collect();
    ASSERT_NE (take, nullptr);
    EXPECT_EQ (take->audio.getNumSamples(), 1048000);
    EXPECT_TRUE (holdsInput (*take, first)) << "across the chunk boundaries";
}

TEST_F (Transfer, TheTimerKeepsALongRecordingGoing)
{
    ASSERT_EQ (toggle(), 1);
    const int64_t first = inputPosition;

    for (int i = 0; i < 6; ++i)
    {
        blocks (250, 1000);
        pumpUntil ([&] { return host.processor.getTransfer().getRecorder().rowsAllocated.load() * (int64_t) TakeRecorder::chunkLength
                                    >= host.processor.getTransfer().getRecorder().recordedSamples.load() + 3 * TakeRecorder::chunkLength; });
    }

    EXPECT_EQ (host.processor.getTransferState(), TransferState::transferring);
    block (1000, false);
    const auto take = collect();
    ASSERT_NE (take, nullptr);
    EXPECT_EQ (take->audio.getNumSamples(), 1500000);
    EXPECT_TRUE (holdsInput (*take, first));
}

TEST_F (Transfer, MapStorageHoldsAtMost65536Points)
{
    ASSERT_EQ (toggle(), 1);

    // Every block changes the tempo, so every block is due a point.
    for (int i = 0; i < TakeRecorder::mapCapacity + 100; ++i)
    {
        host.playHead.bpm = (i % 2 == 0) ? 120.0 : 60.0;
        block (4);
    }

    block (4, false);
    const auto take = collect();
    ASSERT_NE (take, nullptr);
    ASSERT_EQ (take->mapSamples.size(), (size_t) TakeRecorder::mapCapacity + 1);
    EXPECT_EQ (take->mapSamples[TakeRecorder::mapCapacity - 1], 4.0 * (TakeRecorder::mapCapacity - 1));
    EXPECT_EQ (take->mapSamples.back(), take->audio.getNumSamples());
    EXPECT_EQ (take->audio.getNumSamples(), 4 * (TakeRecorder::mapCapacity + 100));
}

TEST_F (Transfer, ChunksThatCannotBeAllocatedEndTheTransferSafely)
{
    if (! AllocationCounter::isCounting())
        GTEST_SKIP() << "allocations cannot be made to fail under a sanitizer";

    AllocationCounter::failAllocationsFrom (TakeRecorder::chunkLength * sizeof (float));
    const int state = toggle();
    AllocationCounter::failAllocationsFrom (0);

    EXPECT_EQ (state, 1);
    EXPECT_EQ (log.count ("Transfer short of memory: a recording chunk could not be allocated"), 1);
    EXPECT_EQ (host.processor.getTransfer().getRecorder().rowsAllocated.load(), 0);

    block (512);  // no row to write into: the transfer ends at once
    EXPECT_EQ (host.processor.getTransferState(), TransferState::idle);
    EXPECT_EQ (collect(), nullptr);
    EXPECT_EQ (log.count ("No take: nothing was recorded"), 1);
}

TEST_F (Transfer, BlocksThatCannotBePlacedEndTheTake)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case { const char* name; double beat; double bpm; };
    const Case cases[] = {
        { "beat not a number", nan, 120.0 }, { "infinite beat", inf, 120.0 },
        { "tempo not a number", -1.0, nan }, { "infinite tempo", -1.0, -inf }, { "huge tempo", -1.0, 1.0e308 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        host.playHead.bpm = 120.0;
        ASSERT_EQ (toggle(), 1);
        const int64_t first = inputPosition;
        blocks (3);

        // -1 stands for the beat the host would have reached.
        host.playHead.beat = c.beat == -1.0 ? host.playHead.beat : c.beat;
        host.playHead.bpm = c.bpm;
        block (512);
        EXPECT_EQ (host.processor.getTransferState(), TransferState::idle);

        const auto take = collect();
        ASSERT_NE (take, nullptr);
        EXPECT_EQ (take->audio.getNumSamples(), 3 * 512);
        EXPECT_TRUE (holdsInput (*take, first));
        EXPECT_TRUE (std::isfinite (take->mapBeats.back()));
        host.playHead.beat = 0.0;
    }

    // As the very first block: nothing to take.
    host.playHead.bpm = nan;
    ASSERT_EQ (toggle(), 1);
    block (512);
    EXPECT_EQ (host.processor.getTransferState(), TransferState::idle);
    const int versionBefore = host.processor.getTakeVersion();
    collect();
    EXPECT_EQ (host.processor.getTakeVersion(), versionBefore);
}

TEST_F (Transfer, UnusableSampleRateIsNotArmed)
{
    for (const double rate : { 0.0, -48000.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity() })
    {
        host.processor.prepareToPlay (rate, 512);
        EXPECT_EQ (toggle(), 0) << rate;
        EXPECT_TRUE (host.processor.getTransfer().getRecorder().chunks.empty());
    }

    EXPECT_EQ (log.count ("Transfer not armed: sample rate 0"), 1);
    host.processor.prepareToPlay (48000.0, 512);
    EXPECT_EQ (toggle(), 1);
}

// Under a play head that reports no transport, or none at all, as JUCE's standalone wrapper's,
// an armed transfer waits until it is disarmed; the arming line names the wrapper.
TEST (TransferStandalone, ArmedWithoutATransportStaysArmedAndTheArmingLineNamesTheWrapper)
{
    for (const bool withPlayHead : { true, false })
    {
        PrivateLog log;
        juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Standalone);
        TestHost host (44100.0, 256);
        juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Undefined);
        ASSERT_EQ (host.processor.wrapperType, juce::AudioProcessor::wrapperType_Standalone);

        host.playHead.reportsPosition = false;
        host.playHead.playing = true;  // never reported
        if (! withPlayHead)
            host.processor.setPlayHead (nullptr);

        host.processor.toggleTransfer();
        ASSERT_EQ (host.processor.getTransferState(), TransferState::armed);

        for (int i = 0; i < 40; ++i)
        {
            host.process();
            if (i % 10 == 0)
                pumpFor (60);
        }
        pumpFor (60);

        EXPECT_EQ (host.processor.getTransferState(), TransferState::armed) << withPlayHead;
        EXPECT_EQ (host.processor.getTransfer().getRecorder().recordedSamples.load(), 0) << withPlayHead;
        EXPECT_FALSE (log.has ("Transfer started")) << withPlayHead;
        EXPECT_EQ (log.count ("  block: playing no, beat 0.0000, 120.00 bpm, 256 samples, 0 recorded"), 12) << withPlayHead;

        const auto lines = juce::StringArray::fromLines (log.text());
        const auto armed = std::find_if (lines.begin(), lines.end(), [] (const juce::String& l) { return l.contains ("  Transfer armed: "); });
        ASSERT_NE (armed, lines.end()) << withPlayHead;
        EXPECT_TRUE (armed->endsWith (juce::String ("  Transfer armed: 2 in, 2 out, 44100 Hz, block 256, host ")
                                      + juce::PluginHostType().getHostDescription() + ", Standalone"))
            << armed->toStdString();

        host.processor.toggleTransfer();
        EXPECT_EQ (host.processor.getTransferState(), TransferState::idle);
        EXPECT_EQ (log.count ("Transfer disarmed"), 1) << withPlayHead;
    }
}

TEST (TransferMono, OneInputChannelRecordsOneChannel)
{
    PrivateLog log;
    TestHost host (48000.0, 512, 1);
    host.processor.toggleTransfer();
    EXPECT_TRUE (log.has ("Transfer armed: 1 in, 1 out, 48000 Hz, block 512, host "));
    EXPECT_EQ (host.processor.getTransfer().getRecorder().channels, 1);

    host.playHead.playing = true;
    host.process();
    host.playHead.playing = false;
    host.process();
    ASSERT_TRUE (pumpUntil ([&] { return host.processor.getTakeVersion() == 1; }));
    EXPECT_EQ (host.processor.getTake()->audio.getNumChannels(), 1);
}

TEST_F (Transfer, ProcessBlockNeitherAllocatesNorLocksWhileTransferring)
{
    if (! AllocationCounter::isCounting())
        GTEST_SKIP() << "allocations are not counted under a sanitizer";

    ASSERT_EQ (toggle(), 1);
    host.buffer.clear();

    const AllocationCounter counter;
    host.playHead.playing = false;
    host.process();
    host.playHead.playing = true;

    for (int i = 0; i < 600; ++i)  // starts, then records across a chunk boundary
    {
        host.process();
        host.playHead.beat += 1.0 / 32.0;
    }

    host.playHead.playing = false;
    host.process();  // ends

    EXPECT_EQ (counter.allocations(), 0);
    EXPECT_EQ (counter.frees(), 0);
    EXPECT_EQ (counter.locks(), 0);
    EXPECT_EQ (host.processor.getTransferState(), TransferState::idle);
    EXPECT_EQ (host.processor.getTransfer().getRecorder().recordedSamples.load(), 600 * 512);
}

namespace
{
// A take from the threaded test must hold consecutive input samples in both channels and a map
// that starts at sample 0, never goes back and closes at the end.
::testing::AssertionResult isWhole (const Playable& take)
{
    const int n = take.audio.getNumSamples();
    if (n < 2 || take.audio.getNumChannels() != 2 || ! take.hasMap())
        return ::testing::AssertionFailure() << n << " samples, " << take.mapSamples.size() << " points";

    const int64_t first = markedPosition (take.audio.getSample (0, 0));

    for (int i = 0; i < n; ++i)
        for (int c = 0; c < 2; ++c)
            if (take.audio.getSample (c, i) != inputMark (first + i, c))
                return ::testing::AssertionFailure() << "sample " << i << " channel " << c;

    if (take.mapSamples.front() != 0.0 || take.mapSamples.back() != n
        || ! std::is_sorted (take.mapSamples.begin(), take.mapSamples.end()))
        return ::testing::AssertionFailure() << "map";

    return ::testing::AssertionSuccess();
}
} // namespace

// A real audio thread plays blocks while the message thread arms, disarms, asks to stop and runs
// the timer that allocates ahead and collects the takes.
TEST (TransferThreads, AudioThreadRecordsWhileTheMessageThreadControls)
{
    PrivateLog log;
    TestHost host (48000.0, 1024);
    std::atomic<bool> done { false };

    std::thread audio ([&]
    {
        // The audio thread alone touches the play head and the buffer, as a host's would. Its
        // transport starts and stops now and then.
        std::mt19937 random (7);
        int64_t position = 0;
        auto& buffer = host.buffer;

        while (! done.load())
        {
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < buffer.getNumSamples(); ++i)
                    buffer.setSample (c, i, inputMark (position + i, c));

            if (random() % 2000 == 0)
                host.playHead.playing = ! host.playHead.playing;

            host.processor.processBlock (buffer, host.midi);
            position += buffer.getNumSamples();

            if (host.playHead.playing)
                host.playHead.beat += buffer.getNumSamples() / 48000.0 * 2.0;

            // Some hundred times faster than real time: chunks fill within a few timer ticks.
            std::this_thread::sleep_for (std::chrono::microseconds (100));
        }
    });

    std::mt19937 random (11);
    int takesSeen = 0, lastVersion = 0;
    int64_t longestTake = 0, stopAt = 0;
    auto& processor = host.processor;

    // Runs until it has seen several takes, one of them longer than the chunks allocated at arming;
    // how soon that happens depends on the random stops and on the threads' timing, so the bound
    // only stops a hang.
    const auto seenEnough = [&] { return takesSeen >= 3 && longestTake > 4 * (int64_t) TakeRecorder::chunkLength; };

    for (int iteration = 0; iteration < 4000 || (! seenEnough() && iteration < 120000); ++iteration)
    {
        // Arms now and then, disarms some waiting transfers, and stops a running one once it has
        // recorded a length drawn at arming (up to almost six rows).
        const auto state = processor.getTransferState();

        if ((state == TransferState::idle && random() % 16 == 0) || (state == TransferState::armed && random() % 32 == 0)
            || (state == TransferState::transferring && processor.getTransfer().getRecorder().recordedSamples.load() >= stopAt))
        {
            processor.toggleTransfer();
            stopAt = (int64_t) (random() % 1500000);
        }

        pumpFor (1);

        // Takes are installed on this thread, so the version and the take read here agree.
        if (processor.getTakeVersion() != lastVersion)
        {
            lastVersion = processor.getTakeVersion();
            ++takesSeen;
            const auto take = processor.getTake();
            ASSERT_NE (take, nullptr);
            EXPECT_TRUE (isWhole (*take)) << "take " << lastVersion;
            longestTake = std::max<int64_t> (longestTake, take->audio.getNumSamples());
        }
    }

    done.store (true);
    audio.join();

    EXPECT_GE (takesSeen, 3);
    EXPECT_GT (longestTake, 4 * (int64_t) TakeRecorder::chunkLength) << "no take needed chunks allocated ahead";
    const auto lines = juce::StringArray::fromLines (log.text());
    EXPECT_EQ (std::count_if (lines.begin(), lines.end(), [] (const juce::String& l) { return l.contains ("  Take: "); }), lastVersion);
}

// A take FLAC cannot hold (its rate lies beyond what a FLAC stream can name) is still collected and
// plays, and the log says why a saved state will not restore it; loading such a state says so too.
TEST (TransferFailures, TakeThatCannotBeEncodedIsKeptAndLogged)
{
    PrivateLog log;
    constexpr double rate = 2.0e6;
    TestHost host (rate, 512);
    auto& p = host.processor;
    p.toggleTransfer();
    ASSERT_EQ (p.getTransferState(), TransferState::armed);

    host.playHead.playing = true;
    for (int b = 0; b < 8; ++b)
    {
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 512; ++i)
                host.buffer.setSample (c, i, inputMark (b * 512 + i, c));

        host.process();
        host.playHead.beat += 512.0 / rate * 2.0;
    }
    host.playHead.playing = false;
    host.process();
    ASSERT_TRUE (pumpUntil ([&] { return p.getTakeVersion() == 1; }));

    const auto take = p.getTake();
    ASSERT_NE (take, nullptr);
    EXPECT_EQ (take->audio.getNumSamples(), 8 * 512);
    EXPECT_EQ (take->audio.getSample (1, 4095), inputMark (4095, 1));
    EXPECT_EQ (p.getTakeFlac().getSize(), 0u);
    EXPECT_EQ (p.getPublished(), take.get());
    EXPECT_EQ (log.count ("Take: 4096 samples, 2 channels"), 1);
    EXPECT_EQ (log.count ("Take: not encoded as FLAC (2 channels at " + juce::String (rate) + " Hz); a saved state cannot restore it"), 1);

    juce::MemoryBlock state;
    p.getStateInformation (state);
    VelloraProcessor restored;
    restored.setStateInformation (state.getData(), (int) state.getSize());
    EXPECT_EQ (restored.getTake(), nullptr);
    EXPECT_EQ (log.count ("State not loaded (" + juce::String ((int) state.getSize())
                          + " bytes): the take's audio or map is missing or does not decode"), 1);
}
