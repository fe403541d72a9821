// Playback through the vocoder while the host's tempo steps or its beat jumps a little: the take
// must keep its pitch and level in every 10 ms and come back onto the host's beat.

#include "TestHost.h"
#include "RenderModePrint.h"
#include "TakeSignals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace vellora;
using namespace vellora::test;

namespace
{
constexpr double rate = 48000.0;  // the host's
constexpr double takeBpm = 120.0;
constexpr float amplitude = 0.5f;
constexpr int window = 480;  // 10 ms

void publish (VelloraProcessor& p, std::shared_ptr<Playable> take)
{
    p.installTake (std::move (take));
}

// What the host did: it played about 1 s at bpmBefore, then its beat jumped by jumpSeconds of take
// time and it played on at bpmAfter for about 1.3 s, in blocks of blockSize; the take was recorded
// at takeRate.
struct Change
{
    double bpmBefore, bpmAfter, jumpSeconds;
    double takeRate = 48000.0;
    int blockSize = 512;
};

struct Played
{
    std::vector<float> left;
    std::vector<double> expected;  // the take position the host's beat asks for at each output sample
    int changeAt = 0;              // output sample of the change
};

Played play (const std::shared_ptr<Playable>& take, const Change& c)
{
    const int blockSize = c.blockSize;
    const int blocksBefore = (int) (1.0 * rate / blockSize);
    const int blocksAfter = (int) (1.3 * rate / blockSize);
    TestHost host (rate, blockSize);
    publish (host.processor, take);
    Played r;
    double beat = 1.0;

    for (int b = 0; b < blocksBefore + blocksAfter; ++b)
    {
        const bool after = b >= blocksBefore;
        const double bpm = after ? c.bpmAfter : c.bpmBefore;

        if (b == blocksBefore)
        {
            beat += c.jumpSeconds * takeBpm / 60.0;
            r.changeAt = (int) r.left.size();
        }

        host.playHead.playing = true;
        host.playHead.beat = beat;
        host.playHead.bpm = bpm;
        host.buffer.clear();
        host.process();
        EXPECT_EQ (host.processor.getPlayer().getLastMode(), RenderMode::vocoder) << "block " << b;

        const auto* l = host.buffer.getReadPointer (0);
        r.left.insert (r.left.end(), l, l + blockSize);

        for (int i = 0; i < blockSize; ++i)
            r.expected.push_back (sampleAtBeat (*take, beat + i / rate * bpm / 60.0));

        beat += blockSize / rate * bpm / 60.0;
    }

    return r;
}

double rmsDb (const float* x, int count)
{
    double sum = 0.0;
    for (int i = 0; i < count; ++i)
        sum += (double) x[i] * x[i];
    return 10.0 * std::log10 (sum / count + 1.0e-30);
}

struct Worst
{
    double centsLow = 0.0, centsHigh = 0.0, dbLow = 0.0, dbHigh = 0.0;
};

// Pitch and level of every 10 ms window from 0.3 s before the change to the end.
Worst pitchAndLevel (const Played& r)
{
    const double reference = 20.0 * std::log10 (amplitude / std::sqrt (2.0));
    Worst w;
    for (int start = r.changeAt - (int) (0.3 * rate); start + window <= (int) r.left.size(); start += window)
    {
        const double cents = centsBetween (zeroCrossingFrequency (r.left.data() + start, window, rate), 440.0);
        const double db = rmsDb (r.left.data() + start, window) - reference;
        w.centsLow = std::min (w.centsLow, cents);
        w.centsHigh = std::max (w.centsHigh, cents);
        w.dbLow = std::min (w.dbLow, db);
        w.dbHigh = std::max (w.dbHigh, db);
    }
    return w;
}

// A 440 Hz tone in bursts: on for 150 ms, off for 100 ms of take time.
constexpr double burstPeriod = 0.25, burstOn = 0.15;

std::function<float (int, int)> bursts (double takeRate)
{
    return [=] (int, int i)
    {
        const double t = i / takeRate;
        const double inPeriod = t - burstPeriod * std::floor (t / burstPeriod);
        return inPeriod < burstOn ? amplitude * (float) std::sin (2.0 * M_PI * 440.0 * t) : 0.0f;
    };
}

struct Alignment
{
    double time;   // seconds after the change (negative before it)
    double error;  // seconds the burst's onset sounds late (negative: early)
};

// The onset of every burst: where the level over one period of the tone first reaches half the
// burst's level, against where the host's beat says the burst starts.
std::vector<Alignment> onsets (const Played& r, double takeRate)
{
    const int period = (int) std::lround (rate / 440.0);
    const double half = 0.5 * amplitude / std::sqrt (2.0);
    std::vector<Alignment> found;

    for (int k = 1;; ++k)
    {
        const double onset = k * burstPeriod * takeRate;  // take sample
        const auto at = std::lower_bound (r.expected.begin(), r.expected.end(), onset);
        if (at == r.expected.end())
            break;
        const int due = (int) (at - r.expected.begin());
        if (due < (int) (0.2 * rate) || due + (int) (0.1 * rate) > (int) r.left.size())
            continue;

        // Search from 40 ms before the onset is due.
        double energy = 0.0;
        const int from = due - (int) (0.04 * rate);
        for (int i = from - period; i < from; ++i)
            energy += (double) r.left[(size_t) i] * r.left[(size_t) i];

        for (int i = from; i < due + (int) (0.06 * rate); ++i)
        {
            energy += (double) r.left[(size_t) i] * r.left[(size_t) i] - (double) r.left[(size_t) (i - period)] * r.left[(size_t) (i - period)];
            if (std::sqrt (std::max (0.0, energy) / period) >= half)
            {
                // The level over the period that ends at i: its middle is the onset's moment.
                found.push_back ({ (due - r.changeAt) / rate, (i - period / 2 - due) / rate });
                break;
            }
        }
    }

    return found;
}

// Plays the change on a steady sine and on tone bursts: every 10 ms from 0.3 s before the change on
// stays within 25 cents of the recorded pitch and 1.5 dB of the recorded level, and from 0.5 s after
// the change on every burst starts within 5 ms of the host's beat.
void expectSmooth (const Change& c)
{
    const auto sineTake = makeTake (1, (int) (8 * c.takeRate), c.takeRate, 0.0, takeBpm, sine (440.0, c.takeRate, amplitude));
    const auto w = pitchAndLevel (play (sineTake, c));
    EXPECT_GT (w.centsLow, -25.0);
    EXPECT_LT (w.centsHigh, 25.0);
    EXPECT_GT (w.dbLow, -1.5);
    EXPECT_LT (w.dbHigh, 1.5);

    const auto burstTake = makeTake (1, (int) (8 * c.takeRate), c.takeRate, 0.0, takeBpm, bursts (c.takeRate));
    int checked = 0;
    for (const auto& o : onsets (play (burstTake, c), c.takeRate))
        if (o.time >= 0.5)
        {
            EXPECT_LT (std::abs (o.error), 0.005) << "burst " << o.time << " s after the change";
            ++checked;
        }
    EXPECT_GE (checked, 2);
}
} // namespace

TEST (TempoFollow, TempoStepsKeepPitchLevelAndBeat)
{
    const Change steps[] = {
        { 132.0, 132.0 * 1.06, 0.0 }, { 132.0, 132.0 * 0.94, 0.0 }, { 132.0, 132.0 * 1.1, 0.0 }, { 132.0, 132.0 * 0.9, 0.0 },
        { 132.0, 140.0, 0.0 },        { 140.0, 132.0, 0.0 },        { 100.0, 110.0, 0.0 },      { 110.0, 100.0, 0.0 },
        // A 44.1 kHz take on the 48 kHz host, and other block sizes.
        { 132.0, 140.0, 0.0, 44100.0 }, { 132.0, 132.0 * 1.1, 0.0, 48000.0, 128 }, { 132.0, 132.0 * 0.9, 0.0, 48000.0, 2048 },
    };

    for (const auto& c : steps)
    {
        SCOPED_TRACE (testing::Message() << c.bpmBefore << " -> " << c.bpmAfter << " bpm, " << c.takeRate << " Hz take, blocks of " << c.blockSize);
        expectSmooth (c);
    }
}

TEST (TempoFollow, SmallJumpsOfTheBeatAreTakenBackWithoutAChirp)
{
    const Change jumps[] = { { 132.0, 132.0, 0.02 }, { 132.0, 132.0, -0.02 }, { 132.0, 132.0, 0.02, 44100.0, 1000 } };

    for (const auto& c : jumps)
    {
        SCOPED_TRACE (testing::Message() << "jump of " << c.jumpSeconds << " s, " << c.takeRate << " Hz take, blocks of " << c.blockSize);
        expectSmooth (c);
    }
}
