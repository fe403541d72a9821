/*
 * Drives a TakeRecorder directly. prepare sizes it for a channel count and rate and allocates its
 * first rows of chunks. write copies each block into those chunks and adds tempo-map points.
 * finish turns what was written into a take and zeroes the counters, and allocateAhead tops up
 * rows from the write position. The tests read the recorder's public fields between calls to check
 * its state.
 */
#include "TakeRecorder.h"
#include "AllocationCounter.h"
#include "TakeSignals.h"

#include <gtest/gtest.h>

using namespace vellora;
using vellora::test::inputMark;

namespace
{
// A block of the input from position first on, every sample marked with where it came from.
juce::AudioBuffer<float> markedBlock (int channels, int samples, int64_t first)
{
    juce::AudioBuffer<float> block (channels, samples);

    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < samples; ++i)
            block.setSample (c, i, inputMark (first + i, c));

    return block;
}

constexpr double rate = 65536.0;  // with 512-sample blocks at 120 bpm a block is exactly 1/64 beat
} // namespace

TEST (TakeRecorder, OneInputChannelFillsEveryRecordedChannel)
{
    TakeRecorder recorder;
    recorder.prepare (2, rate);
    ASSERT_TRUE (recorder.write (markedBlock (1, 512, 0), 512, 4.0, 120.0));

    const auto take = recorder.finish();
    ASSERT_NE (take, nullptr);
    ASSERT_EQ (take->audio.getNumChannels(), 2);

    for (int i = 0; i < 512; ++i)
    {
        EXPECT_EQ (take->audio.getSample (0, i), inputMark (i, 0));
        EXPECT_EQ (take->audio.getSample (1, i), inputMark (i, 0));
    }
}

TEST (TakeRecorder, NoChannelsRecordsOne)
{
    TakeRecorder recorder;
    recorder.prepare (0, rate);
    // Zero channels is raised to one, so chunks holds one pointer per row, and the first rowsAhead
    // rows are allocated at once.
    EXPECT_EQ (recorder.channels, 1);
    EXPECT_EQ (recorder.chunks.size(), (size_t) TakeRecorder::maxRows);
    EXPECT_EQ (recorder.rowsAllocated.load(), TakeRecorder::rowsAhead);
}

TEST (TakeRecorder, BlockAcrossAChunkBoundaryLandsInBothChunks)
{
    TakeRecorder recorder;
    recorder.prepare (2, rate);

    // 262,044 samples first, so the next block of 1,000 starts 100 samples before the boundary.
    const int64_t lead = TakeRecorder::chunkLength - 100;
    const auto first = markedBlock (2, (int) lead, 0);
    ASSERT_TRUE (recorder.write (first, (int) lead, 0.0, 120.0));
    // The beat where the first block's lead samples end: lead × 2 / rate beats at 120 bpm, so the
    // second block starts where the first predicts.
    const double next = lead * 120.0 / 60.0 / rate;
    ASSERT_TRUE (recorder.write (markedBlock (2, 1000, lead), 1000, next, 120.0));

    // Chunks are indexed row × channels + channel. The block's first 100 samples end row 0 and the
    // rest start row 1, whose channel-1 chunk gets input lead + 999 at index 899.
    EXPECT_EQ (recorder.chunks[0][TakeRecorder::chunkLength - 1], inputMark (TakeRecorder::chunkLength - 1, 0));
    EXPECT_EQ (recorder.chunks[2][0], inputMark (TakeRecorder::chunkLength, 0));     // row 1, channel 0
    EXPECT_EQ (recorder.chunks[3][899], inputMark (lead + 999, 1));                  // row 1, channel 1

    const auto take = recorder.finish();
    ASSERT_NE (take, nullptr);
    ASSERT_EQ (take->audio.getNumSamples(), lead + 1000);

    for (int c = 0; c < 2; ++c)
        for (int64_t i = lead - 5; i < lead + 1000; ++i)
            ASSERT_EQ (take->audio.getSample (c, (int) i), inputMark (i, c)) << c << " " << i;

    // Once finish has built the take, the chunks are gone.
    EXPECT_TRUE (recorder.chunks.empty());
}

TEST (TakeRecorder, ShortestRecordings)
{
    struct Case { int samples; bool take; };
    // A single sample is too short for a take; two samples are the fewest that make one.
    const Case cases[] = { { 0, false }, { 1, false }, { 2, true } };

    for (const auto& c : cases)
    {
        TakeRecorder recorder;
        recorder.prepare (1, rate);
        ASSERT_TRUE (recorder.write (markedBlock (1, 4, 0), c.samples, 2.0, 120.0));
        const auto take = recorder.finish();
        ASSERT_EQ (take != nullptr, c.take) << c.samples;
        // The counters are zeroed whether or not a take came out.
        EXPECT_EQ (recorder.recordedSamples.load(), 0);
        EXPECT_EQ (recorder.rowsAllocated.load(), 0);

        if (take != nullptr)
        {
            EXPECT_EQ (take->mapSamples, (std::vector<double> { 0.0, 2.0 }));
            // Two samples at 120 bpm and rate 65536 span 2 × 2 / 65536 beat, which gives the
            // closing beat.
            EXPECT_EQ (take->mapBeats, (std::vector<double> { 2.0, 2.0 + 2.0 * 2.0 / rate }));
        }
    }
}

TEST (TakeRecorder, ClosingPointReplacesAPointAtTheEnd)
{
    // A zero-sample block with a new tempo adds a point at the end position; the closing point,
    // at the same position, takes its place.
    TakeRecorder recorder;
    recorder.prepare (1, rate);
    ASSERT_TRUE (recorder.write (markedBlock (1, 512, 0), 512, 1.0, 120.0));
    // Nothing is written here, so the block's contents are unused; only the count of 0 and the new
    // tempo matter.
    ASSERT_TRUE (recorder.write (markedBlock (1, 512, 0), 0, 1.0 + 1.0 / 64.0, 60.0));
    EXPECT_EQ (recorder.mapCount.load(), 2);

    const auto take = recorder.finish();
    ASSERT_NE (take, nullptr);
    EXPECT_EQ (take->mapSamples, (std::vector<double> { 0.0, 512.0 }));
    EXPECT_EQ (take->mapBeats, (std::vector<double> { 1.0, 1.0 + 1.0 / 64.0 }));
}

TEST (TakeRecorder, FirstBlockIgnoresTheLastRecording)
{
    TakeRecorder recorder;
    recorder.prepare (1, rate);
    // The first recording ends near beat 100 at 90 bpm, and the second recording's first block
    // must not be compared with where that one would have gone on.
    ASSERT_TRUE (recorder.write (markedBlock (1, 512, 0), 512, 100.0, 90.0));
    ASSERT_NE (recorder.finish(), nullptr);

    // Far from where the last recording predicted, and at another tempo: still recorded.
    recorder.prepare (1, rate);
    ASSERT_TRUE (recorder.write (markedBlock (1, 512, 0), 512, -3.0, 120.0));
    ASSERT_TRUE (recorder.write (markedBlock (1, 512, 0), 512, -3.0 + 1.0 / 64.0, 120.0));
    const auto take = recorder.finish();
    ASSERT_NE (take, nullptr);
    // The second block lands exactly 1/64 beat on at the same tempo, so only the opening and
    // closing points remain.
    EXPECT_EQ (take->mapSamples, (std::vector<double> { 0.0, 1024.0 }));
    EXPECT_EQ (take->mapBeats.front(), -3.0);
}

TEST (TakeRecorder, RefusesWhatItCannotHoldOrPlace)
{
    TakeRecorder recorder;
    EXPECT_FALSE (recorder.write (markedBlock (1, 16, 0), 16, 0.0, 120.0)) << "not prepared";
    EXPECT_EQ (recorder.mapCount.load(), 0);

    recorder.prepare (2, rate);
    EXPECT_FALSE (recorder.write (juce::AudioBuffer<float> (0, 16), 16, 0.0, 120.0)) << "no input channel";
    // The count of 17 is more than the buffer's 16 samples; like the zero-channel buffer it is
    // refused before anything is counted.
    EXPECT_FALSE (recorder.write (markedBlock (2, 16, 0), 17, 0.0, 120.0)) << "longer than the buffer";
    EXPECT_EQ (recorder.recordedSamples.load(), 0);
    EXPECT_EQ (recorder.mapCount.load(), 0);
}

TEST (TakeRecorder, ChunksThatCannotBeAllocatedAreNeverCounted)
{
    if (! AllocationCounter::isCounting())
        GTEST_SKIP() << "allocations cannot be made to fail under a sanitizer";

    TakeRecorder recorder;
    // From here, allocations from one chunk's size on fail, so prepare gets no row.
    AllocationCounter::failAllocationsFrom (TakeRecorder::chunkLength * sizeof (float));
    const bool firstFailure = recorder.prepare (2, rate);
    const bool failedAgain = recorder.allocateAhead();
    AllocationCounter::failAllocationsFrom (0);

    // prepare reports the failure and the second attempt in the same recording stays quiet, so the
    // failure is reported once.
    EXPECT_TRUE (firstFailure);
    EXPECT_FALSE (failedAgain) << "reported once per recording";
    EXPECT_EQ (recorder.rowsAllocated.load(), 0);
    // With no row allocated, the write is refused.
    EXPECT_FALSE (recorder.write (markedBlock (2, 512, 0), 512, 0.0, 120.0));

    // Once memory is back, the next attempt fills the rows.
    EXPECT_FALSE (recorder.allocateAhead());
    EXPECT_EQ (recorder.rowsAllocated.load(), TakeRecorder::rowsAhead);
    EXPECT_TRUE (recorder.write (markedBlock (2, 512, 0), 512, 0.0, 120.0));
}

TEST (TakeRecorder, AllocatesFourRowsFromTheWritePosition)
{
    TakeRecorder recorder;
    recorder.prepare (1, rate);
    // With one channel, each whole-chunk write fills exactly one row.
    const auto block = markedBlock (1, TakeRecorder::chunkLength, 0);
    double beat = 0.0;

    for (int row = 0; row < 3; ++row)
    {
        ASSERT_TRUE (recorder.write (block, TakeRecorder::chunkLength, beat, 120.0));
        beat += TakeRecorder::chunkLength * 2.0 / rate;
        recorder.allocateAhead();
        // Allocation stays rowsAhead rows past the rows written: after the first write it is 1 +
        // rowsAhead.
        EXPECT_EQ (recorder.rowsAllocated.load(), row + 1 + TakeRecorder::rowsAhead);
        // The slot just past the allocated rows is still empty, so no row beyond that window was
        // allocated.
        EXPECT_EQ (recorder.chunks[(size_t) recorder.rowsAllocated.load()], nullptr);
    }
}
