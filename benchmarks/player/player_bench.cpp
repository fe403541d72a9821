// Prints what one processBlock costs while the processor plays a take on a stereo output at 48 kHz in
// 512-sample blocks, as a fraction of the block's real-time duration: the mean over many blocks, the
// 99th percentile and the worst block, for each of the take player's modes, for a mono take through
// the vocoder, for blocks that change mode and for tempo steps inside the vocoder's mode.

#include "TakeSignals.h"
#include "TestPlayHead.h"
#include "VelloraProcessor.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <numeric>
#include <random>
#include <time.h>
#include <vector>

using namespace vellora;

namespace
{
constexpr double hostRate = 48000.0;
constexpr int blockSize = 512;
constexpr int warmUpBlocks = 50;
constexpr int measuredBlocks = 3000;

// A take of `seconds` at `rate`, recorded at 120 bpm from beat 0: two detuned tones and a little
// noise, so the vocoder has real spectra to work on.
std::shared_ptr<Playable> makeTake (double rate, double seconds, int channels = 2)
{
    std::minstd_rand random (7);
    std::uniform_real_distribution<float> noise (-0.02f, 0.02f);

    return test::makeTake (channels, (int) (rate * seconds), rate, 0.0, 120.0, [&] (int c, int i)
    {
        return 0.3f * (float) std::sin (2.0 * M_PI * (220.0 + c) * i / rate)
               + 0.2f * (float) std::sin (2.0 * M_PI * 663.0 * i / rate) + noise (random);
    });
}

// Seconds of CPU time the calling thread has used: unlike the wall clock, it leaves out the time
// the thread spent preempted on a busy machine.
double threadCpuSeconds()
{
    timespec t {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
    return (double) t.tv_sec + (double) t.tv_nsec * 1.0e-9;
}

struct Figures
{
    double mean = 0.0;
    double p99 = 0.0;
    double worst = 0.0;
};

Figures summarise (std::vector<double>& costs)
{
    std::sort (costs.begin(), costs.end());
    return { std::accumulate (costs.begin(), costs.end(), 0.0) / (double) costs.size(),
             costs[(size_t) (0.99 * (double) (costs.size() - 1))],
             costs.back() };
}

struct Result
{
    Figures cpu, wall;
};

// Runs the blocks with tempoOfBlock(b) as the host's tempo and returns the cost of the blocks for
// which counts(b) holds, as fractions of a block's duration.
template <typename Tempo, typename Counts>
Result measure (const std::shared_ptr<Playable>& take, Tempo tempoOfBlock, Counts counts)
{
    VelloraProcessor processor;
    vellora::test::TestPlayHead head;
    head.playing = true;
    processor.setPlayHead (&head);
    processor.setRateAndBufferSizeDetails (hostRate, blockSize);
    processor.prepareToPlay (hostRate, blockSize);
    processor.installTake (take);

    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer midi;
    const double blockSeconds = blockSize / hostRate;
    std::vector<double> cpu, wall;
    cpu.reserve (measuredBlocks);
    wall.reserve (measuredBlocks);
    head.beat = 1.0;

    for (int b = 0; b < warmUpBlocks + measuredBlocks; ++b)
    {
        head.bpm = tempoOfBlock (b);
        buffer.clear();

        const double cpuStart = threadCpuSeconds();
        const auto wallStart = std::chrono::steady_clock::now();
        processor.processBlock (buffer, midi);
        const double wallSeconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - wallStart).count();
        const double cpuSeconds = threadCpuSeconds() - cpuStart;

        if (b >= warmUpBlocks && counts (b))
        {
            cpu.push_back (cpuSeconds / blockSeconds);
            wall.push_back (wallSeconds / blockSeconds);
        }

        head.beat += blockSeconds * head.bpm / 60.0;
    }

    processor.releaseResources();
    return { summarise (cpu), summarise (wall) };
}

void print (const char* name, const Result& r)
{
    std::printf ("%-42s %8.4f %8.4f %8.4f   %8.4f %8.4f %8.4f\n", name,
                 r.cpu.mean, r.cpu.p99, r.cpu.worst, r.wall.mean, r.wall.p99, r.wall.worst);
}
} // namespace

int main()
{
    const juce::ScopedJuceInitialiser_GUI juce;
    const auto atHostRate = makeTake (hostRate, 40.0);
    const auto at441 = makeTake (44100.0, 40.0);
    const auto mono = makeTake (hostRate, 40.0, 1);
    const auto always = [] (int) { return true; };
    const auto steady = [] (double bpm) { return [bpm] (int) { return bpm; }; };
    // Tempo switches every 8 blocks; the change blocks crossfade and, going into the vocoder's mode,
    // prime.
    const auto switching = [] (int b) { return (b / 8) % 2 == 0 ? 120.0 : 132.0; };
    const auto changeBlocks = [] (int b) { return b % 8 == 0; };
    // Tempo steps of 6 % every 8 blocks without leaving the vocoder's mode.
    const auto stepping = [] (int b) { return (b / 8) % 2 == 0 ? 132.0 : 140.0; };

    std::printf ("stereo output, %.0f Hz host, %d-sample blocks, %d blocks each; cost / block duration\n",
                 hostRate, blockSize, measuredBlocks);
    std::printf ("%-42s %26s   %26s\n", "", "thread CPU time", "wall clock");
    std::printf ("%-42s %8s %8s %8s   %8s %8s %8s\n", "case", "mean", "99 %", "worst", "mean", "99 %", "worst");
    print ("mode 1: 48 kHz take at its tempo (copy)", measure (atHostRate, steady (120.0), always));
    print ("mode 2: 44.1 kHz take at its tempo", measure (at441, steady (120.0), always));
    print ("mode 3: stereo 48 kHz take 10 % faster", measure (atHostRate, steady (132.0), always));
    print ("mode 3: mono take 10 % faster", measure (mono, steady (132.0), always));
    print ("tempo steps 132 <-> 140 in mode 3", measure (atHostRate, stepping, always));
    print ("mode change 1 <-> 3, change blocks only", measure (atHostRate, switching, changeBlocks));
    print ("mode change 1 <-> 3, all blocks", measure (atHostRate, switching, always));
    return 0;
}
