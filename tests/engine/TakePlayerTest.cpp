#include "TakePlayer.h"
#include "RenderModePrint.h"
#include "TakeSignals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace vellora;
using namespace vellora::test;

// Copying at the recorded tempo, the crossfade of a mode change and blocks that cannot be placed
// are tested through the processor, in PlaybackTest.

namespace
{
// A parabola with its vertex at sample `centre`: Catmull-Rom reproduces it exactly between samples,
// while a copy from the nearest sample or a straight line through two samples does not.
std::function<float (int, int)> parabola (double centre)
{
    return [=] (int, int i) { return (float) (((i - centre) / 20.0) * ((i - centre) / 20.0)); };
}

juce::AudioBuffer<float> liveBlock (int channels, int n)
{
    juce::AudioBuffer<float> io (channels, n);
    for (int c = 0; c < channels; ++c)
        juce::FloatVectorOperations::fill (io.getWritePointer (c), live, n);
    return io;
}

// Leaves the player as blocks through the vocoders do: one block of a playable take 10 % fast.
void playThroughTheVocoders (TakePlayer& player, int channels)
{
    const auto take = makeTake (channels, 48000, 48000.0, 0.0, 120.0, noise());
    auto io = liveBlock (channels, 512);
    player.render (*take, io, 512, 0.5, 132.0);
    ASSERT_EQ (player.getLastMode(), RenderMode::vocoder);
    ASSERT_TRUE (player.isPrimed());
}
} // namespace

TEST (TakePlayer, InterpolatesBetweenSamplesAndCopiesNearWholeOnes)
{
    struct Case { double fraction; bool copies; };
    const Case cases[] = { { 0.5, false }, { 0.25, false }, { 0.75, false }, { 0.0004, true }, { 0.9996, true } };
    constexpr double centre = 5000.0;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.fraction);
        TakePlayer player;
        player.prepare (48000.0, 512, 1);
        const auto take = makeTake (1, 10000, 48000.0, 0.0, 120.0, parabola (centre));
        const double pos = centre - 16.0 + c.fraction;

        auto io = liveBlock (1, 32);
        player.render (*take, io, 32, beatAtSample (*take, pos), 120.0);
        EXPECT_EQ (player.getLastMode(), RenderMode::copy);

        for (int j = 0; j < 32; ++j)
        {
            const double x = c.copies ? std::round (pos) + j : pos + j;
            const double expected = ((x - centre) / 20.0) * ((x - centre) / 20.0);
            ASSERT_NEAR (io.getSample (0, j), expected, 2.0e-6) << "sample " << j;
        }
    }
}

TEST (TakePlayer, ChoosesModeFromRatesAndTempo)
{
    struct Case { double takeRate, hostRate, bpm; RenderMode mode; };
    const Case cases[] = {
        { 48000.0, 48000.0, 120.0, RenderMode::copy },
        { 44100.0, 48000.0, 120.0, RenderMode::resample },            // h = 0.91875, g = 1
        { 44100.0, 44100.0, 120.0 * 1.00005, RenderMode::resample },  // speed within 1e-4 of recorded
        { 48000.0, 48000.0, 132.0, RenderMode::vocoder },
        { 44100.0, 48000.0, 108.0, RenderMode::vocoder },
    };
    constexpr double centre = 20000.0;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.takeRate << " on " << c.hostRate << " at " << c.bpm);
        TakePlayer player;
        player.prepare (c.hostRate, 512, 1);
        const auto take = makeTake (1, 40000, c.takeRate, 0.0, 120.0, parabola (centre));
        const double pos = centre - 10.3;

        auto io = liveBlock (1, 24);
        player.render (*take, io, 24, beatAtSample (*take, pos), c.bpm);
        EXPECT_EQ (player.getLastMode(), c.mode);

        if (c.mode == RenderMode::vocoder)
            continue;  // the vocoder's output is checked by its pitch elsewhere

        const double h = take->sampleRate / c.hostRate * c.bpm / 120.0;
        for (int j = 0; j < 24; ++j)
        {
            const double x = pos + j * h;
            ASSERT_NEAR (io.getSample (0, j), ((x - centre) / 20.0) * ((x - centre) / 20.0), 2.0e-5) << "sample " << j;
        }
    }
}

TEST (TakePlayer, FasterTempoKeepsRecordedPitch)
{
    TakePlayer player;
    player.prepare (48000.0, 512, 1);
    const auto take = makeTake (1, 4 * 48000, 48000.0, 0.0, 120.0, sine (440.0, 48000.0));

    std::vector<float> output;
    double beat = 1.0;
    for (int block = 0; block < 200; ++block)
    {
        auto io = liveBlock (1, 512);
        io.clear();
        player.render (*take, io, 512, beat, 132.0);
        ASSERT_EQ (player.getLastMode(), RenderMode::vocoder);
        output.insert (output.end(), io.getReadPointer (0), io.getReadPointer (0) + 512);
        beat += 512.0 / 48000.0 * 132.0 / 60.0;
    }

    // Played 10 % fast without pitch correction the sine would sound 165 cents sharp.
    const double f = zeroCrossingFrequency (output.data() + 4800, 80000, 48000.0);
    EXPECT_NEAR (centsBetween (f, 440.0), 0.0, 5.0) << f << " Hz";
}

TEST (TakePlayer, FadesOverFiveMillisecondsOfTakeTimeAtBothEnds)
{
    // A take of ones over a silent live signal: the output is the edge weight itself.
    struct Case { double hostRate; bool atEnd; };
    const Case cases[] = { { 44100.0, false }, { 48000.0, false }, { 44100.0, true }, { 48000.0, true } };
    constexpr int length = 44100;
    constexpr double fade = 220.5;  // 5 ms at 44.1 kHz

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.hostRate << (c.atEnd ? " end" : " start"));
        TakePlayer player;
        player.prepare (c.hostRate, 512, 1);
        const auto take = makeTake (1, length, 44100.0, 0.0, 120.0, [] (int, int) { return 1.0f; });
        const double h = 44100.0 / c.hostRate;
        // Start one sample in, or end three samples before the last (clear of the interpolation's
        // fade into the silence past the take).
        const double pos = c.atEnd ? length - 3.0 - 511 * h : 1.0;

        auto io = liveBlock (1, 512);
        io.clear();
        player.render (*take, io, 512, beatAtSample (*take, pos), 120.0);

        for (int j = 0; j < 512; ++j)
        {
            const double a = pos + j * h;
            const double weight = std::min (1.0, std::min (a, length - a) / fade);
            ASSERT_NEAR (io.getSample (0, j), weight, 1.0e-5) << "sample " << j;
        }

        if (! c.atEnd)
        {
            EXPECT_FLOAT_EQ (io.getSample (0, 0), (float) (1.0 / fade));
        }
    }
}

TEST (TakePlayer, LeavesInputUntouchedOutsideTheTake)
{
    // The outside test allows margin = (n + latency) h + 1 take samples beyond either end; within
    // it the player renders, but the edge weight is 0 off the take, so the input still passes.
    struct Case { const char* name; double pos; bool renders; };
    TakePlayer probe;
    probe.prepare (48000.0, 512, 2);
    const double margin = (512.0 + probe.getLatency()) + 1.0;
    constexpr int length = 48000;

    const Case cases[] = {
        { "well before", -margin - 512.0 - 1000.0, false },
        { "just past the margin before", -margin - 512.0 - 0.5, false },
        { "just inside the margin before", -margin - 512.0 + 0.5, true },
        { "just inside the margin after", length + margin - 0.5, true },
        { "just past the margin after", length + margin + 0.5, false },
        { "well after", length + 5.0 * margin, false },
    };

    const auto take = makeTake (2, length, 48000.0, 0.0, 120.0, noise());

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TakePlayer player;
        player.prepare (48000.0, 512, 2);
        ASSERT_NO_FATAL_FAILURE (playThroughTheVocoders (player, 2));

        auto io = liveBlock (2, 512);
        player.render (*take, io, 512, beatAtSample (*take, c.pos), 120.0);

        EXPECT_EQ (player.getLastMode(), c.renders ? RenderMode::copy : RenderMode::none);
        EXPECT_FALSE (player.isPrimed());
        for (int ch = 0; ch < 2; ++ch)
            for (int j = 0; j < 512; ++j)
                ASSERT_EQ (io.getSample (ch, j), live) << "channel " << ch << " sample " << j;
    }
}

TEST (TakePlayer, TakeWithoutMapOrAudioChangesNothing)
{
    auto noMap = makeTake (2, 48000, 48000.0, 0.0, 120.0, noise());
    noMap->mapSamples.resize (1);
    noMap->mapBeats.resize (1);
    auto noAudio = makeTake (2, 48000, 48000.0, 0.0, 120.0, noise());
    noAudio->audio.setSize (2, 0);

    for (const auto& take : { noMap, noAudio })
    {
        TakePlayer player;
        player.prepare (48000.0, 512, 2);
        ASSERT_NO_FATAL_FAILURE (playThroughTheVocoders (player, 2));

        auto io = liveBlock (2, 512);
        player.render (*take, io, 512, 0.5, 120.0);

        EXPECT_EQ (player.getLastMode(), RenderMode::vocoder);
        EXPECT_TRUE (player.isPrimed());
        for (int ch = 0; ch < 2; ++ch)
            for (int j = 0; j < 512; ++j)
                ASSERT_EQ (io.getSample (ch, j), live);
    }
}
