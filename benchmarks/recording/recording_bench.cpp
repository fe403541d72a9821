// Records ten minutes of stereo 48 kHz audio through processBlock as fast as the machine allows,
// then collects the take, and prints what it cost: the audio thread's time per block, the peak
// memory over the size of the audio, and the collection (finish plus FLAC encoding) next to the
// flac command-line encoder at its default level on the same 24-bit audio.

#include "TestPlayHead.h"
#include "TakeFlac.h"
#include "VelloraProcessor.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <time.h>

using namespace vellora;

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 512;
constexpr int64_t totalSamples = 10 * 60 * 48000;
constexpr double bpm = 120.0;

using Clock = std::chrono::steady_clock;

double secondsSince (Clock::time_point start)
{
    return std::chrono::duration<double> (Clock::now() - start).count();
}

// CPU seconds used so far by this process, and by its finished children: figures that the load
// of other programs on the machine does not inflate as it does wall-clock time.
double processCpuSeconds()
{
    timespec t {};
    clock_gettime (CLOCK_PROCESS_CPUTIME_ID, &t);
    return (double) t.tv_sec + (double) t.tv_nsec * 1e-9;
}

double childrenCpuSeconds()
{
    rusage usage {};
    getrusage (RUSAGE_CHILDREN, &usage);
    return (double) usage.ru_utime.tv_sec + (double) usage.ru_utime.tv_usec * 1e-6
         + (double) usage.ru_stime.tv_sec + (double) usage.ru_stime.tv_usec * 1e-6;
}

struct Cost
{
    double wall = 0.0, cpu = 0.0;
};

// A kilobyte figure ("VmRSS", "VmHWM") of this process from /proc.
double procStatusMiB (const std::string& key)
{
    std::ifstream status ("/proc/self/status");
    std::string line;

    while (std::getline (status, line))
        if (line.rfind (key + ":", 0) == 0)
            return std::stod (line.substr (key.size() + 1)) / 1024.0;

    return 0.0;
}

// Music-like input: two drifting partials and a little noise, different in each channel.
struct Signal
{
    void fill (juce::AudioBuffer<float>& block)
    {
        for (int i = 0; i < block.getNumSamples(); ++i, ++position)
        {
            const double t = (double) position / sampleRate;
            noise = noise * 1664525u + 1013904223u;
            const double n = ((double) (noise >> 8) / 16777216.0 - 0.5) * 0.01;
            block.setSample (0, i, (float) (0.4 * std::sin (2 * M_PI * 220.0 * t + std::sin (t)) + 0.2 * std::sin (2 * M_PI * 331.0 * t) + n));
            block.setSample (1, i, (float) (0.35 * std::sin (2 * M_PI * 221.0 * t) + 0.25 * std::sin (2 * M_PI * 660.0 * t + std::cos (t)) - n));
        }
    }

    int64_t position = 0;
    uint32_t noise = 1;
};

double percentile (std::vector<double> values, double p)
{
    std::sort (values.begin(), values.end());
    return values[(size_t) std::min<double> ((double) values.size() - 1, p * (double) values.size())];
}

// What the flac command-line encoder costs for the audio as a 24-bit WAV file; a negative wall
// time when it cannot be run.
Cost timeFlacCommand (const juce::AudioBuffer<float>& audio)
{
    const juce::TemporaryFile wav (".wav"), flac (".flac");

    {
        juce::WavAudioFormat format;
        std::unique_ptr<juce::AudioFormatWriter> writer (
            format.createWriterFor (new juce::FileOutputStream (wav.getFile()), sampleRate,
                                    (unsigned int) audio.getNumChannels(), 24, {}, 0));
        if (writer == nullptr)
            return { -1.0, -1.0 };

        writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
    }

    juce::ChildProcess flacProcess;
    const auto start = Clock::now();
    const double cpuStart = childrenCpuSeconds();

    if (! flacProcess.start (juce::StringArray { "flac", "--silent", "--force", "-o",
                                                 flac.getFile().getFullPathName(), wav.getFile().getFullPathName() }))
        return { -1.0, -1.0 };

    flacProcess.waitForProcessToFinish (-1);
    const Cost cost { secondsSince (start), childrenCpuSeconds() - cpuStart };
    std::printf ("flac command:        %.0f MiB FLAC, exit code %u\n",
                 (double) flac.getFile().getSize() / 1048576.0, flacProcess.getExitCode());

    if (flacProcess.getExitCode() != 0)
        return { -1.0, -1.0 };

    return cost;
}
} // namespace

int main()
{
    const juce::ScopedJuceInitialiser_GUI juce;

    VelloraProcessor processor;
    vellora::test::TestPlayHead playHead;
    playHead.bpm = bpm;
    processor.setPlayHead (&playHead);
    processor.setRateAndBufferSizeDetails (sampleRate, blockSize);
    processor.prepareToPlay (sampleRate, blockSize);

    juce::AudioBuffer<float> block (2, blockSize);
    juce::MidiBuffer midi;
    Signal signal;
    const double audioMiB = (double) totalSamples * 2 * sizeof (float) / 1048576.0;

    const double baselineMiB = procStatusMiB ("VmRSS");
    processor.toggleTransfer();
    playHead.playing = true;

    std::vector<double> blockSeconds;
    blockSeconds.reserve ((size_t) (totalSamples / blockSize));
    const auto wallStart = Clock::now();

    for (int64_t done = 0; done < totalSamples; done += blockSize)
    {
        // The timer keeps the chunks ahead; let it run (untimed) before the recording reaches them.
        const auto& recorder = processor.getTransfer().getRecorder();
        while (recorder.rowsAllocated.load() * (int64_t) TakeRecorder::chunkLength < recorder.recordedSamples.load() + 2 * TakeRecorder::chunkLength)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);

        signal.fill (block);
        const auto start = Clock::now();
        processor.processBlock (block, midi);
        blockSeconds.push_back (secondsSince (start));
        playHead.beat += blockSize / sampleRate * bpm / 60.0;
    }

    const double wallSeconds = secondsSince (wallStart);
    const int64_t recorded = processor.getTransfer().getRecorder().recordedSamples.load();
    playHead.playing = false;
    processor.processBlock (block, midi);  // the host stops: the transfer ends

    // The timer's collection, timed in its two parts: the recording becomes a Playable, then FLAC.
    processor.getTransfer().takeFinished();
    auto start = Clock::now();
    double cpuStart = processCpuSeconds();
    const auto take = processor.getTransfer().finishRecording();
    const Cost finish { secondsSince (start), processCpuSeconds() - cpuStart };

    if (take == nullptr)
    {
        std::printf ("no take was recorded\n");
        return 1;
    }

    start = Clock::now();
    cpuStart = processCpuSeconds();
    const auto bytes = encodeFlac (take->audio, take->sampleRate);
    const Cost encode { secondsSince (start), processCpuSeconds() - cpuStart };
    const Cost collection { finish.wall + encode.wall, finish.cpu + encode.cpu };
    const double peakMiB = procStatusMiB ("VmHWM");

    double total = 0.0;
    for (const auto s : blockSeconds)
        total += s;

    const double budget = blockSize / sampleRate;
    std::printf ("recorded:            %lld samples x %d channels (%.1f min, %.1f MiB of audio) in %.2f s wall\n",
                 (long long) recorded, take->audio.getNumChannels(), (double) recorded / sampleRate / 60.0, audioMiB, wallSeconds);
    std::printf ("audio thread/block:  mean %.2f us, median %.2f us, p99 %.2f us, max %.2f us (mean %.4f %% of the %.2f ms block)\n",
                 total / (double) blockSeconds.size() * 1e6, percentile (blockSeconds, 0.5) * 1e6,
                 percentile (blockSeconds, 0.99) * 1e6, percentile (blockSeconds, 1.0) * 1e6,
                 total / (double) blockSeconds.size() / budget * 100.0, budget * 1e3);
    std::printf ("peak memory:         %.1f MiB above the %.1f MiB before arming = %.2f x the audio\n",
                 peakMiB - baselineMiB, baselineMiB, (peakMiB - baselineMiB) / audioMiB);
    std::printf ("collection:          %.3f s wall, %.3f s CPU (finish %.3f / %.3f s, FLAC encoding %.3f / %.3f s), %.0f MiB FLAC\n",
                 collection.wall, collection.cpu, finish.wall, finish.cpu, encode.wall, encode.cpu,
                 (double) bytes.getSize() / 1048576.0);

    const auto flac = timeFlacCommand (take->audio);

    if (flac.wall < 0.0)
    {
        std::printf ("flac command:        could not be run (Debian package flac)\n");
        return 0;
    }

    std::printf ("flac command:        %.3f s wall, %.3f s CPU at its default level\n", flac.wall, flac.cpu);
    std::printf ("collection / flac:   %.2f wall, %.2f CPU\n", collection.wall / flac.wall, collection.cpu / flac.cpu);
    return 0;
}
