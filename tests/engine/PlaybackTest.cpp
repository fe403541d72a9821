/*
 * Tests the processor's playback of a published take by driving a TestHost one block at a time:
 * each test builds a take with makeTake, installs it, sets the play head's playing flag, beat and
 * tempo, and then checks the player's last render mode, whether it is primed, and the output
 * samples. The helpers fill the buffer with the live signal, run one block, and gather channel 0
 * over consecutive blocks while moving the beat on by one block's length. Several tests feed a
 * twin or fresh processor the same blocks, so exact sample equality shows whether a vocoder stream
 * was kept, restarted or crossfaded. Others measure pitch by zero crossings, check that the live
 * input passes through, and check that no block allocates, frees or locks.
 */
#include "TestHost.h"
#include "AllocationCounter.h"
#include "RenderModePrint.h"
#include "TakeSignals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <set>

using namespace vellora;
using namespace vellora::test;

namespace
{
// Installs the take in the processor through installTake. Callers keep their own shared pointer so
// they can read take->audio as the reference samples.
void publish (VelloraProcessor& p, std::shared_ptr<Playable> take)
{
    p.installTake (std::move (take));
}

// Writes the same value into every sample of every channel. The default is the live marker that
// passesLive looks for.
void fillLive (juce::AudioBuffer<float>& b, float value = live)
{
    for (int c = 0; c < b.getNumChannels(); ++c)
        juce::FloatVectorOperations::fill (b.getWritePointer (c), value, b.getNumSamples());
}

// True only if every sample on every channel equals the live marker exactly, so one rendered,
// faded or silenced sample fails it. A buffer with no channels or no samples passes.
bool passesLive (const juce::AudioBuffer<float>& b)
{
    for (int c = 0; c < b.getNumChannels(); ++c)
        for (int i = 0; i < b.getNumSamples(); ++i)
            if (b.getSample (c, i) != live)
                return false;
    return true;
}

// Runs one block at the given transport over the live signal.
void block (TestHost& host, bool playing, double beat, double bpm, float input = live)
{
    // The transport is set before the buffer is refilled and processed, so the block sees the new
    // beat and tempo together with fresh input.
    host.playHead.playing = playing;
    host.playHead.beat = beat;
    host.playHead.bpm = bpm;
    fillLive (host.buffer, input);
    host.process();
}

// Plays `blocks` blocks from `beat` at `bpm` over a silent input; returns channel 0. Each block
// must render in `mode`.
std::vector<float> playFrom (TestHost& host, double beat, double bpm, int blocks, RenderMode mode)
{
    // The block length is read from the buffer, so a test that resized the buffer advances by that
    // size.
    const int n = host.buffer.getNumSamples();
    std::vector<float> output;

    for (int b = 0; b < blocks; ++b)
    {
        block (host, true, beat, bpm, 0.0f);
        // EXPECT rather than ASSERT, so a wrong mode is reported with its block index and the rest
        // of the output is still gathered.
        EXPECT_EQ (host.processor.getPlayer().getLastMode(), mode) << "block " << b;
        output.insert (output.end(), host.buffer.getReadPointer (0), host.buffer.getReadPointer (0) + n);
        // Moves on by one block in beats: samples over host rate times beats per second. For
        // example, 512 / 48000 × 132 / 60 ≈ 0.0235 beats.
        beat += n / host.processor.getHostSampleRate() * bpm / 60.0;
    }

    return output;
}

void expectEqualBlocks (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    for (int c = 0; c < a.getNumChannels(); ++c)
        for (int i = 0; i < a.getNumSamples(); ++i)
            ASSERT_EQ (a.getSample (c, i), b.getSample (c, i)) << "channel " << c << " sample " << i;
}
} // namespace

// With a 48 kHz take played at its recorded 120 bpm on a 48 kHz host, the player must copy, so
// each output sample equals the take sample at the same position.
TEST (Playback, CopiesTheTakeSampleForSampleAtItsRecordedTempo)
{
    struct Case { double startBeat, firstSample; int blocks; };
    // Four blocks from sample 30000 of a take starting at beat 8, and one block from sample 20000
    // of a take starting at beat 4.
    const Case cases[] = { { 8.0, 30000.0, 4 }, { 4.0, 20000.0, 1 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "take from beat " << c.startBeat << ", from sample " << c.firstSample);
        TestHost host (48000.0, 512);
        const auto take = makeTake (2, 96000, 48000.0, c.startBeat, 120.0, noise());
        publish (host.processor, take);
        const auto first = (int) c.firstSample;

        for (int b = 0; b < c.blocks; ++b)
        {
            // Each block's beat is the host beat of the take sample it should start on, so block b
            // must begin at firstSample + 512 × b.
            block (host, true, beatAtSample (*take, c.firstSample + 512 * b), 120.0);
            ASSERT_EQ (host.processor.getPlayer().getLastMode(), RenderMode::copy);

            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < 512; ++i)
                    ASSERT_EQ (host.buffer.getSample (ch, i), take->audio.getSample (ch, first + 512 * b + i))
                        << "block " << b << " channel " << ch << " sample " << i;
        }
    }
}

TEST (Playback, KeepsTheRecordedPitchInEveryMode)
{
    struct Case { double takeRate, bpm; RenderMode mode; };
    const Case cases[] = {
        { 48000.0, 120.0, RenderMode::copy },
        { 44100.0, 120.0, RenderMode::resample },  // 44.1 kHz take on the 48 kHz host at its recorded tempo
        { 48000.0, 132.0, RenderMode::vocoder },   // 10 % faster: the vocoder at ratio 1 / 1.1
        { 44100.0, 96.0, RenderMode::vocoder },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.takeRate << " Hz take at " << c.bpm << " bpm");
        TestHost host (48000.0, 512);
        // Six seconds of a 440 Hz sine at the take's own rate, recorded at 120 bpm from beat 0.
        publish (host.processor, makeTake (2, (int) (6 * c.takeRate), c.takeRate, 0.0, 120.0, sine (440.0, c.takeRate)));

        // 150 blocks of 512 give 76800 output samples. The window measured below runs from 4800 to
        // 67200, skipping the first 0.1 s and staying inside the output.
        const auto output = playFrom (host, 1.0, c.bpm, 150, c.mode);
        const double f = zeroCrossingFrequency (output.data() + 4800, 62400, 48000.0);
        EXPECT_NEAR (centsBetween (f, 440.0), 0.0, 5.0) << f << " Hz";
    }
}

// Each case leaves no take sound for the second block, and the live input must come out unchanged.
// Only an armed transfer or an oversized block keeps the vocoder mode and stream from the first
// block.
TEST (Playback, LiveInputPassesWhereNoTakeSounds)
{
    struct Case
    {
        const char* name;
        bool playing;
        double takePosition;  // where the block's beat lies in the take
        bool published;
        bool armed;           // the page armed a transfer before the block
        int blockSize;
        bool keepsModeMemory; // else the player forgets its mode and its vocoder stream
    };

    const Case cases[] = {
        { "host stopped, no preview", false, 30000.0, true, false, 512, false },
        { "nothing published", true, 30000.0, false, false, 512, false },
        { "well before the take", true, -10000.0, true, false, 512, false },
        { "well after the take", true, 110000.0, true, false, 512, false },
        { "transfer armed", true, 30000.0, true, true, 512, true },
        { "block larger than announced", true, 30000.0, true, false, 1024, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TestHost host (48000.0, 512);
        const auto take = makeTake (2, 96000, 48000.0, 0.0, 120.0, noise());
        publish (host.processor, take);
        // At 132 bpm the 120 bpm take goes through the vocoder, so the player starts this case
        // primed and in vocoder mode. The second block then shows whether that state is kept or
        // forgotten.
        block (host, true, beatAtSample (*take, 20000.0), 132.0);
        ASSERT_EQ (host.processor.getPlayer().getLastMode(), RenderMode::vocoder);

        if (! c.published)
            host.processor.clearPublished();

        if (c.armed)
            host.processor.toggleTransfer();
        // Larger than the 512 the TestHost announced when the case asks for 1024.
        host.buffer.setSize (2, c.blockSize);
        block (host, c.playing, beatAtSample (*take, c.takePosition), 132.0);

        EXPECT_TRUE (passesLive (host.buffer));
        // Every other case resets the player to none and unprimed.
        EXPECT_EQ (host.processor.getPlayer().getLastMode(), c.keepsModeMemory ? RenderMode::vocoder : RenderMode::none);
        EXPECT_EQ (host.processor.getPlayer().isPrimed(), c.keepsModeMemory);
    }
}

TEST (Playback, VoicesFollowTheOutputChannels)
{
    struct Case { int takeChannels, outputs; };
    const Case cases[] = { { 1, 2 }, { 2, 1 }, { 2, 2 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.takeChannels << " channel take on " << c.outputs << " outputs");
        TestHost host (48000.0, 512, c.outputs);
        // The voice count follows the host's outputs, not the take's channels.
        EXPECT_EQ (host.processor.getPlayer().getVoices(), c.outputs);
        const auto take = makeTake (c.takeChannels, 96000, 48000.0, 0.0, 120.0, noise());
        publish (host.processor, take);

        block (host, true, beatAtSample (*take, 40000.0), 120.0);

        for (int out = 0; out < c.outputs; ++out)
            for (int i = 0; i < 512; ++i)
                ASSERT_EQ (host.buffer.getSample (out, i), take->audio.getSample (std::min (out, c.takeChannels - 1), 40000 + i))
                    << "output " << out << " sample " << i;
    }
}

TEST (Playback, MonoTakeSoundsTheSameOnBothOutputsInEveryMode)
{
    // One take channel on two outputs: in every mode, through the vocoder too, both outputs carry
    // the same samples, so the image stays centred and a mono fold-down loses nothing.
    struct Case { double takeRate, bpm; RenderMode mode; };
    const Case cases[] = { { 48000.0, 120.0, RenderMode::copy }, { 44100.0, 120.0, RenderMode::resample },
                           { 48000.0, 132.0, RenderMode::vocoder }, { 48000.0, 100.0, RenderMode::vocoder },
                           { 44100.0, 140.0, RenderMode::vocoder } };
    // Each case runs with a sine and with noise, so both a tonal signal and a broadband one go
    // through each mode.
    const std::pair<const char*, std::function<float (int, int)>> signals[] = {
        { "sine", sine (440.0, 48000.0) }, { "noise", noise() } };

    for (const auto& c : cases)
        for (const auto& [name, signal] : signals)
        {
            SCOPED_TRACE (testing::Message() << name << ", " << c.takeRate << " Hz take at " << c.bpm << " bpm");
            TestHost host (48000.0, 512);
            publish (host.processor, makeTake (1, (int) (4 * c.takeRate), c.takeRate, 0.0, 120.0, signal));

            // lr, ll and rr accumulate the cross and self products of the two outputs for their
            // normalised correlation.
            double beat = 1.0, lr = 0.0, ll = 0.0, rr = 0.0;
            int differing = 0;
            // The beat moves by one 512-sample block at the case's tempo after every block.
            for (int b = 0; b < 40; ++b, beat += 512.0 / 48000.0 * c.bpm / 60.0)
            {
                block (host, true, beat, c.bpm, 0.0f);
                ASSERT_EQ (host.processor.getPlayer().getLastMode(), c.mode);
                for (int i = 0; i < 512; ++i)
                {
                    const double l = host.buffer.getSample (0, i), r = host.buffer.getSample (1, i);
                    differing += l != r;
                    lr += l * r;
                    ll += l * l;
                    rr += r * r;
                }
            }

            // Nonzero left energy rules out silent output, which would make the correlation 0 / 0
            // and would trivially have no differing samples.
            ASSERT_GT (ll, 0.0);
            EXPECT_EQ (differing, 0);
            // The correlation is exactly 1 only when the two outputs are proportional; together
            // with no differing samples, they are identical.
            EXPECT_DOUBLE_EQ (lr / std::sqrt (ll * rr), 1.0);
        }
}

TEST (Playback, StereoTakeKeepsItsTwoChannelsThroughTheVocoder)
{
    // Different tones left and right: each output keeps its own channel's pitch.
    TestHost host (48000.0, 512);
    // Channel 0 carries 440 Hz and channel 1 carries 660 Hz, so a voice that read the wrong
    // channel would show up as a wrong frequency.
    publish (host.processor, makeTake (2, 4 * 48000, 48000.0, 0.0, 120.0, [] (int c, int i)
                                       { return 0.5f * (float) std::sin (2.0 * M_PI * (c == 0 ? 440.0 : 660.0) * i / 48000.0); }));
    // Collects 150 blocks per channel so each channel's pitch can be measured over the same window
    // used for the mono pitch test.
    juce::AudioBuffer<float> output (2, 150 * 512);
    double beat = 1.0;
    for (int b = 0; b < 150; ++b, beat += 512.0 / 48000.0 * 132.0 / 60.0)
    {
        block (host, true, beat, 132.0, 0.0f);
        ASSERT_EQ (host.processor.getPlayer().getLastMode(), RenderMode::vocoder);
        for (int c = 0; c < 2; ++c)
            output.copyFrom (c, b * 512, host.buffer, c, 0, 512);
    }

    EXPECT_NEAR (centsBetween (zeroCrossingFrequency (output.getReadPointer (0, 4800), 62400, 48000.0), 440.0), 0.0, 5.0);
    EXPECT_NEAR (centsBetween (zeroCrossingFrequency (output.getReadPointer (1, 4800), 62400, 48000.0), 660.0), 0.0, 5.0);
}

TEST (Playback, ModeChangesCrossfadeOverOneBlockIntoAndOutOfTheVocoder)
{
    // On a 48 kHz host at 120 bpm a 48 kHz take is copied and a 44.1 kHz take resampled; at
    // 132 bpm either plays through the vocoder. In the block of the change the old mode, rendered
    // on by a twin that played the same blocks, fades out under the new one as a processor that
    // starts there plays it; the next block is the new mode alone, on the same stream as that
    // processor's. Through a sine no sample steps further than the tone itself does, and its pitch
    // holds on either side of the change.
    struct Case { double takeRate, bpmBefore, bpmAfter; RenderMode before, after; };
    // Each case switches tempo after 30 blocks. The rates and tempos pick the mode on either side,
    // following the comment above.
    const Case cases[] = { { 48000.0, 120.0, 132.0, RenderMode::copy, RenderMode::vocoder },
                           { 44100.0, 120.0, 132.0, RenderMode::resample, RenderMode::vocoder },
                           { 48000.0, 132.0, 120.0, RenderMode::vocoder, RenderMode::copy },
                           { 44100.0, 132.0, 120.0, RenderMode::vocoder, RenderMode::resample } };
    constexpr float amplitude = 0.5f;
    constexpr int n = 512;

    for (const auto& c : cases)
        for (const bool isSine : { true, false })
        {
            SCOPED_TRACE (testing::Message() << (isSine ? "sine" : "noise") << ", mode " << (int) c.before << " into " << (int) c.after);
            const auto take = makeTake (2, (int) (4 * c.takeRate), c.takeRate, 0.0, 120.0,
                                        isSine ? sine (440.0, c.takeRate, amplitude) : noise());
            // host goes through the change. twin plays only the old blocks, so it can render the
            // old mode once more as a reference. fresh starts at the change and gives the new
            // mode's reference.
            TestHost host (48000.0, n), twin (48000.0, n), fresh (48000.0, n);
            for (auto* h : { &host, &twin, &fresh })
                publish (h->processor, take);

            const auto before = playFrom (host, 1.0, c.bpmBefore, 30, c.before);
            playFrom (twin, 1.0, c.bpmBefore, 30, c.before);
            // The beat just after the 30 blocks played at the old tempo.
            double beat = 1.0 + 30 * n / 48000.0 * c.bpmBefore / 60.0;

            block (host, true, beat, c.bpmAfter, 0.0f);
            block (fresh, true, beat, c.bpmAfter, 0.0f);
            EXPECT_EQ (host.processor.getPlayer().getLastMode(), c.after);
            // The player is primed after the change only when it changed into the vocoder.
            EXPECT_EQ (host.processor.getPlayer().isPrimed(), c.after == RenderMode::vocoder);
            // Take samples per output sample: take samples per beat times beats per second over
            // the host rate. For a 48 kHz take at 24000 samples per beat played at 132 bpm, this
            // is 24000 × 2.2 / 48000 = 1.1.
            const double h = samplesPerBeatAt (*take, beat) * c.bpmAfter / 60.0 / 48000.0;
            juce::AudioBuffer<float> oldMode (2, n);
            // Renders the old mode for this block from the same take position and step. The last
            // argument is takeRate / (48000 × h), for example 48000 / (48000 × 1.1) = 1 / 1.1.
            twin.processor.getPlayer().renderMode (c.before, *take, oldMode, n, sampleAtBeat (*take, beat), h,
                                              (float) (c.takeRate / (48000.0 * h)));
            // Both references must be audible, or the crossfade equation below would hold
            // trivially on silence.
            EXPECT_GT (oldMode.getMagnitude (0, n), 0.1f);
            EXPECT_GT (fresh.buffer.getMagnitude (0, n), 0.1f);
            for (int ch = 0; ch < 2; ++ch)
                for (int j = 0; j < n; ++j)
                {
                    // The weight climbs from 1/n to exactly 1, so the block's last sample is the
                    // new mode alone.
                    const float w = (float) (j + 1) / (float) n;
                    ASSERT_FLOAT_EQ (host.buffer.getSample (ch, j), (1.0f - w) * oldMode.getSample (ch, j) + w * fresh.buffer.getSample (ch, j))
                        << "channel " << ch << " sample " << j;
                }
            std::vector<float> output (before);
            output.insert (output.end(), host.buffer.getReadPointer (0), host.buffer.getReadPointer (0) + n);

            beat += n / 48000.0 * c.bpmAfter / 60.0;
            block (host, true, beat, c.bpmAfter, 0.0f);
            block (fresh, true, beat, c.bpmAfter, 0.0f);
            // Exact equality with fresh shows that after the fade block the new mode runs on the
            // same stream a processor started at the change would use.
            expectEqualBlocks (host.buffer, fresh.buffer);
            output.insert (output.end(), host.buffer.getReadPointer (0), host.buffer.getReadPointer (0) + n);

            // Noise only checks the crossfade arithmetic. The step and pitch checks need the sine.
            if (! isSine)
                continue;

            // Starts one block after the second post-change block and adds 29 more blocks, making
            // 61 blocks of output in all.
            const auto after = playFrom (host, beat + n / 48000.0 * c.bpmAfter / 60.0, c.bpmAfter, 29, c.after);
            output.insert (output.end(), after.begin(), after.end());

            // Largest step of the sine: amplitude x 2 pi x 440 / 48000 = 0.029.
            float largest = 0.0f;
            // Skips the first 20 blocks and checks every step from there through the change and
            // beyond.
            for (size_t i = 20 * n; i < output.size(); ++i)
                largest = std::max (largest, std::abs (output[i] - output[i - 1]));
            EXPECT_LT (largest, 0.035f);

            // Pitch from blocks 10 to 30 before the change, and from the first 20 blocks after the
            // two change blocks.
            const double f1 = zeroCrossingFrequency (before.data() + 10 * n, 20 * n, 48000.0);
            const double f2 = zeroCrossingFrequency (after.data(), 20 * n, 48000.0);
            EXPECT_NEAR (centsBetween (f1, 440.0), 0.0, 5.0);
            EXPECT_NEAR (centsBetween (f2, 440.0), 0.0, 5.0);
        }
}

TEST (Playback, JumpTooLargeToSteerBackReprimesTheVocoders)
{
    // A jumped player must sound exactly like one that starts at the new beat; one that only
    // drifted keeps its stream and steers it back, and does not. At 132 bpm a take recorded at 120
    // plays 1.1 times as fast, so 0.03 s of take time is 27 ms of output, beyond the 25 ms that
    // are steered back.
    struct Case { const char* name; double jumpSeconds; bool reprimes; };
    const Case cases[] = {
        { "jump of 0.1 s", 0.1, true },
        { "jump back of 0.06 s", -0.06, true },
        { "jump of 0.03 s", 0.03, true },
        { "jump back of 0.03 s", -0.03, true },
        { "jump of 0.02 s", 0.02, false },
        { "jump back of 0.02 s", -0.02, false },
        { "jump of 0.01 s", 0.01, false },
    };

    // Ten seconds of noise, so every jump stays inside the take.
    const auto take = makeTake (2, 480000, 48000.0, 0.0, 120.0, noise());
    // One 512-sample block in beats at 132 bpm.
    const double step = 512.0 / 48000.0 * 132.0 / 60.0;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TestHost jumped (48000.0, 512), fresh (48000.0, 512);
        publish (jumped.processor, take);
        publish (fresh.processor, take);

        // Two blocks prime the vocoder and set up a running stream before the jump.
        block (jumped, true, 4.0, 132.0);
        block (jumped, true, 4.0 + step, 132.0);
        const double target = 4.0 + 2.0 * step + c.jumpSeconds * 2.0;  // 2 beats per second of take
        block (jumped, true, target, 132.0);
        block (fresh, true, target, 132.0);

        EXPECT_EQ (jumped.processor.getPlayer().getLastMode(), RenderMode::vocoder);
        EXPECT_TRUE (jumped.processor.getPlayer().isPrimed());

        bool same = true;
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 512; ++i)
                same = same && jumped.buffer.getSample (ch, i) == fresh.buffer.getSample (ch, i);
        // Identical output means the player reprimed. The jumps of 0.02 s and 0.01 s are 18 ms and
        // 9 ms of output at 1.1 speed, within the 25 ms steered back, so there the output must
        // differ.
        EXPECT_EQ (same, c.reprimes);
    }
}

TEST (Playback, PreviewPlaysTheTakeFromItsStartBeatOverSilence)
{
    TestHost host (48000.0, 512);
    auto& p = host.processor;
    const auto take = makeTake (2, 96000, 48000.0, 2.0, 120.0, noise());
    publish (p, take);

    // Starts the preview at the host beat of take sample 30000.
    p.startPreview (beatAtSample (*take, 30000.0));

    for (int b = 0; b < 3; ++b)
    {
        // The host is stopped and its beat of 0 is ignored. The preview moves itself on by one
        // block each time, so block b copies from sample 30000 + 512 × b.
        block (host, false, 0.0, 120.0);
        ASSERT_EQ (p.getPlayer().getLastMode(), RenderMode::copy);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 512; ++i)
                ASSERT_EQ (host.buffer.getSample (c, i), take->audio.getSample (c, 30000 + 512 * b + i));
    }

    // Past the take's end the preview is silent, not the live input.
    p.startPreview (beatAtSample (*take, 200000.0));
    // Sample 200000 lies beyond the 96000-sample take.
    block (host, false, 0.0, 120.0);
    EXPECT_EQ (host.buffer.getMagnitude (0, 512), 0.0f);
    EXPECT_EQ (p.getPlayer().getLastMode(), RenderMode::none);

    // Host playback ends the preview and plays at the host's beat.
    block (host, true, beatAtSample (*take, 50000.0), 120.0);
    // Sample 7 of channel 1 matches the take at 50007, so the block was placed at the host beat,
    // not at the preview's position.
    EXPECT_FALSE (p.isPreviewing());
    EXPECT_EQ (host.buffer.getSample (1, 7), take->audio.getSample (1, 50007));
}

TEST (Playback, NewPreviewStartBeatStartsAFreshStream)
{
    const auto take = makeTake (2, 480000, 48000.0, 0.0, 120.0, noise());
    // moved restarts its preview mid-stream, while fresh starts directly at the new beat. Equal
    // output shows the restart discards the old stream.
    TestHost moved (48000.0, 512), fresh (48000.0, 512);
    publish (moved.processor, take);
    publish (fresh.processor, take);

    // The preview plays at the host tempo of 132 bpm, so the 120 bpm take goes through the
    // vocoder.
    moved.processor.startPreview (3.0);
    for (int b = 0; b < 3; ++b)
        block (moved, false, 0.0, 132.0);
    ASSERT_EQ (moved.processor.getPlayer().getLastMode(), RenderMode::vocoder);

    // A start 20 ms after where the preview stands: without the reset the stream would only drift.
    const double restart = moved.processor.getPreviewBeat() + 0.04;
    moved.processor.startPreview (restart);
    fresh.processor.startPreview (restart);
    block (moved, false, 0.0, 132.0);
    block (fresh, false, 0.0, 132.0);

    expectEqualBlocks (moved.buffer, fresh.buffer);
}

TEST (Playback, PreviewPausesWhileTransferArmedOrBlockTooLarge)
{
    struct Case { const char* name; bool armed; int blockSize; };
    const Case cases[] = { { "transfer armed", true, 512 }, { "block larger than announced", false, 2048 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TestHost host (48000.0, 512);
        auto& p = host.processor;
        publish (p, makeTake (2, 96000, 48000.0, 0.0, 120.0, noise()));
        // One block at the first start fixes a standing preview beat. The second start request
        // must then wait unconsumed while the block is ineligible.
        p.startPreview (0.5);
        block (host, false, 0.0, 120.0);
        const double standing = p.getPreviewBeat();

        p.startPreview (1.0);
        if (c.armed)
            p.toggleTransfer();
        // 2048 exceeds the 512 announced when the case asks for it.
        host.buffer.setSize (2, c.blockSize);
        block (host, false, 0.0, 120.0);

        EXPECT_TRUE (passesLive (host.buffer));
        // The ineligible block neither advances the preview nor takes up the new start.
        EXPECT_EQ (p.getPreviewBeat(), standing);
        EXPECT_EQ (p.getPreviewSeek(), 1.0);  // still waiting for an eligible block
        EXPECT_TRUE (p.isPreviewing());
    }
}

TEST (Playback, BlockThatCannotBePlacedPassesTheInput)
{
    // A host's beat, tempo or rate, or a take's rate or map, that leaves no place in the take for
    // the block: the live input passes, and the player forgets its mode and its vocoder stream.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();

    struct Case
    {
        const char* name;
        double beat = 1.0;
        double bpm = 120.0;
        double hostRate = 48000.0;
        // By default the take is left as makeTake built it.
        std::function<void (Playable&)> spoil = [] (Playable&) {};
    };

    // Fields are given in order, so a case sets only its leading fields: beat, then tempo, then
    // host rate, then a change to the take.
    const Case cases[] = {
        { "beat NaN", nan },
        { "beat infinite", inf },
        { "beat minus infinite", -inf },
        { "beat huge", 1.0e300 },
        { "beat huge negative", -1.0e300 },
        { "tempo NaN", 1.0, nan },
        { "tempo infinite", 1.0, inf },
        { "tempo zero", 1.0, 0.0 },
        { "tempo negative", 1.0, -120.0 },
        { "tempo huge", 1.0, 1.0e300 },
        { "host rate zero", 1.0, 120.0, 0.0 },
        { "host rate negative", 1.0, 120.0, -48000.0 },
        { "host rate NaN", 1.0, 120.0, nan },
        { "take rate zero", 1.0, 120.0, 48000.0, [] (Playable& p) { p.sampleRate = 0.0; } },
        { "take rate negative", 1.0, 120.0, 48000.0, [] (Playable& p) { p.sampleRate = -48000.0; } },
        { "take rate NaN", 1.0, 120.0, 48000.0, [=] (Playable& p) { p.sampleRate = nan; } },
        { "take rate infinite", 1.0, 120.0, 48000.0, [=] (Playable& p) { p.sampleRate = inf; } },
        { "map sample NaN", 1.0, 120.0, 48000.0, [=] (Playable& p) { p.mapSamples[1] = nan; } },
        { "map beat NaN", 1.0, 120.0, 48000.0, [=] (Playable& p) { p.mapBeats[0] = nan; } },
        { "map beat infinite", 1.0, 120.0, 48000.0, [=] (Playable& p) { p.mapBeats[1] = inf; } },
        { "map beats repeated", 1.0, 120.0, 48000.0, [] (Playable& p) { p.mapBeats[1] = p.mapBeats[0]; } },
        { "map samples repeated", 1.0, 120.0, 48000.0, [] (Playable& p) { p.mapSamples[1] = p.mapSamples[0]; } },
        { "map running backwards", 1.0, 120.0, 48000.0, [] (Playable& p) { p.mapBeats = { 2.0, 0.0 }; } },
        { "map samples huge", 0.0, 120.0, 48000.0, [] (Playable& p) { p.mapSamples[1] = 1.0e300; } },
        { "map beats tiny", 0.0, 120.0, 48000.0, [] (Playable& p) { p.mapBeats[1] = 1.0e-300; } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TestHost host (c.hostRate, 512);
        auto take = makeTake (2, 96000, 48000.0, 0.0, 120.0, noise());
        // The take is changed before it is published, so the processor only ever sees the changed
        // take.
        c.spoil (*take);
        publish (host.processor, take);

        // As blocks through the vocoders leave it (on some of these host rates no block renders).
        host.processor.getPlayer().setModeMemory (RenderMode::vocoder, true);

        block (host, true, c.beat, c.bpm);
        EXPECT_TRUE (passesLive (host.buffer));
        EXPECT_EQ (host.processor.getPlayer().getLastMode(), RenderMode::none);
        EXPECT_FALSE (host.processor.getPlayer().isPrimed());
    }
}

TEST (Playback, PreviewHoldsItsPlaceThroughATempoWithoutAStep)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    TestHost host (48000.0, 512);
    auto& p = host.processor;
    publish (p, makeTake (2, 96000, 48000.0, 0.0, 120.0, noise()));
    // Preview at 0.5 with one block at 120 bpm gives a standing position to compare against.
    p.startPreview (0.5);
    block (host, false, 0.0, 120.0);
    const double standing = p.getPreviewBeat();

    // With a NaN tempo the stopped host gives no step, so the block is silent, neither live input
    // nor take, and the preview beat stays where it stood.
    block (host, false, 0.0, nan);
    EXPECT_EQ (host.buffer.getMagnitude (0, 512), 0.0f);
    EXPECT_EQ (p.getPreviewBeat(), standing);

    // A valid tempo resumes the preview in copy mode from the same place.
    block (host, false, 0.0, 120.0);
    EXPECT_GT (host.buffer.getMagnitude (0, 512), 0.0f);
    EXPECT_EQ (p.getPlayer().getLastMode(), RenderMode::copy);
}

TEST (Playback, NoAllocationOrLockInAnyModePreviewOrModeChange)
{
    if (! AllocationCounter::isCounting())
        GTEST_SKIP() << "allocation counting is off under sanitizers";

    TestHost host (48000.0, 512);
    auto& p = host.processor;
    const auto atRate = makeTake (2, 480000, 48000.0, 0.0, 120.0, sine (440.0, 48000.0));
    const auto otherRate = makeTake (2, 441000, 44100.0, 0.0, 120.0, sine (440.0, 44100.0));

    struct Step { double bpm; bool playing; double jump; };
    // Copy and vocoder modes with changes both ways and a jump, then the preview from a new start
    // through the vocoder.
    const Step steps[] = { { 120.0, true, 0.0 }, { 132.0, true, 0.0 }, { 120.0, true, 0.0 }, { 132.0, true, 1.0 },
                           { 132.0, false, 0.0 } };

    std::int64_t allocations = 0, frees = 0, locks = 0;
    // The counter is created only after the buffer and play head are set, so the counts read back
    // cover the processing of the block.
    auto counted = [&] (bool playing, double beat, double bpm)
    {
        fillLive (host.buffer);
        host.playHead.playing = playing;
        host.playHead.beat = beat;
        host.playHead.bpm = bpm;
        const AllocationCounter counter;
        host.process();
        allocations += counter.allocations();
        frees += counter.frees();
        locks += counter.locks();
    };

    publish (p, atRate);
    std::set<RenderMode> modes;
    double beat = 1.0;
    for (const auto& s : steps)
    {
        // The jump is added before the step's blocks, so the first block at 132 lands a full beat
        // ahead of the running stream.
        beat += s.jump;
        if (! s.playing)
        {
            // The preview must be started outside the counted block.
            p.startPreview (beat);
        }
        for (int b = 0; b < 8; ++b, beat += 512.0 / 48000.0 * s.bpm / 60.0)
        {
            counted (s.playing, beat, s.bpm);
            modes.insert (p.getPlayer().getLastMode());
        }
    }

    // A 44.1 kHz take covers the resample mode and its changes into and out of the vocoder.
    publish (p, otherRate);
    for (double bpm : { 120.0, 132.0, 120.0 })
        for (int b = 0; b < 8; ++b, beat += 512.0 / 48000.0 * bpm / 60.0)
        {
            counted (true, beat, bpm);
            modes.insert (p.getPlayer().getLastMode());
        }

    // All three modes must actually have run, so zero counts cannot come from paths that were
    // never taken.
    EXPECT_EQ (modes, (std::set<RenderMode> { RenderMode::copy, RenderMode::resample, RenderMode::vocoder }));
    EXPECT_EQ (allocations, 0);
    EXPECT_EQ (frees, 0);
    EXPECT_EQ (locks, 0);
}

TEST (Playback, TakeRecordedAt120KeepsPitchAndBeatAt132)
{
    // The input: silence, then a 440 Hz sine from beat 2 to beat 8, then silence to beat 9.
    constexpr double rate = 48000.0;
    constexpr int n = 512;
    // The sine's phase is taken from the absolute sample index, so it runs on without a jump
    // across block boundaries.
    auto input = [] (double beat, int sampleIndex)
    {
        return beat >= 2.0 && beat < 8.0 ? 0.5f * (float) std::sin (2.0 * M_PI * 440.0 * sampleIndex / rate) : 0.0f;
    };

    TestHost host (rate, n);
    auto& p = host.processor;
    // Arms the transfer, so the blocks that follow are recorded into a take.
    p.toggleTransfer();
    ASSERT_EQ (p.getTransferState(), TransferState::armed);

    // Nine beats at 120 bpm is 4.5 s, or 216000 samples, which is 421.875 blocks, rounded up to
    // 422.
    const int recordedBlocks = (int) std::ceil (9.0 * 0.5 * rate / n);
    for (int b = 0; b < recordedBlocks; ++b)
    {
        host.playHead.playing = true;
        // At 120 bpm each second is 2 beats, so block b starts at b × 512 / 48000 × 2 beats.
        host.playHead.beat = b * n / rate * 2.0;
        for (int i = 0; i < n; ++i)
        {
            const int index = b * n + i;
            for (int c = 0; c < 2; ++c)
                host.buffer.setSample (c, i, input (index / rate * 2.0, index));
        }
        host.process();
    }
    // A stopped block after the recording; the test then waits for the take to appear as version
    // 1.
    block (host, false, 0.0, 120.0);
    ASSERT_TRUE (pumpUntil ([&] { return p.getTakeVersion() == 1; }));

    // Played back 10 % faster from beat 0.
    const double bpm = 132.0;
    // Nine beats at 132 bpm is about 4.09 s, or 196364 samples, which gives 383 whole blocks.
    const int blocks = (int) (9.0 * 60.0 / bpm * rate / n);
    const auto output = playFrom (host, 0.0, bpm, blocks, RenderMode::vocoder);
    const double samplesPerBeat = rate * 60.0 / bpm;

    // Measures from beat 3 for 4 beats, inside the span where the sine sounds (beats 2 to 8), at
    // 132 bpm.
    const double f = zeroCrossingFrequency (output.data() + (int) (3.0 * samplesPerBeat), (int) (4.0 * samplesPerBeat), rate);
    EXPECT_NEAR (centsBetween (f, 440.0), 0.0, 5.0) << f << " Hz";

    // The sine starts and stops on the host's beats 2 and 8 (half its level crossed within 5 ms).
    const auto loud = [] (float x) { return std::abs (x) > 0.25f; };
    // first is the index of the first loud sample. last is one past the last loud sample.
    const auto first = std::find_if (output.begin(), output.end(), loud) - output.begin();
    const auto last = std::find_if (output.rbegin(), output.rend(), loud).base() - output.begin();
    // Both edges must land on host beats 2 and 8 at 132 bpm, within 5 ms.
    EXPECT_NEAR (first / rate, 2.0 * samplesPerBeat / rate, 0.005);
    EXPECT_NEAR (last / rate, 8.0 * samplesPerBeat / rate, 0.005);
}
