// Speed of the edit render job and of the saved state for a 10-minute stereo 48 kHz take.
//
// Render: the job that mixes 100 parts of 2 s each into a copy of the take, timed from
// rebuildEdited until the job has published. Save: getStateInformation. Load:
// setStateInformation into an instance without a take (tree check, parse and FLAC decode; the
// render job it queues is waited for outside the timing). Each is printed next to a plain copy
// of the take's float audio timed in the same run, the floor that any of them must copy at least
// once, and as the ratio of the two. Edit lists: one setEdits call (the page's kq_edits) with
// 1,000 to 16,000 short parts on an instance that already holds them, the time the message
// thread holds the processor's lock for a list. Every figure is the median of five runs.

#include "TakeFlac.h"
#include "TakeSignals.h"
#include "VelloraProcessor.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

using namespace vellora;

namespace
{

constexpr double rate = 48000.0;
constexpr int channels = 2;
constexpr int takeSamples = 10 * 60 * 48000;
constexpr int numParts = 100;
constexpr int partSamples = 2 * 48000;
constexpr int runs = 5;

double secondsOf (const std::function<void()>& work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
}

double median (const std::function<double()>& measure)
{
    std::vector<double> times;

    for (int i = 0; i < runs; ++i)
        times.push_back (measure());

    std::sort (times.begin(), times.end());
    return times[runs / 2];
}

void waitForRenders (VelloraProcessor& p)
{
    while (p.getRenderPool().getNumJobs() > 0)
        std::this_thread::sleep_for (std::chrono::microseconds (100));
}

// Something like music for the encoder: a few partials with a slow swell and a little noise.
std::shared_ptr<Playable> makeTake()
{
    juce::Random random (1);

    return test::makeTake (channels, takeSamples, rate, 0.0, 120.0, [&random] (int c, int i)
    {
        const double t = i / rate;
        const double swell = 0.5 + 0.5 * std::sin (0.7 * t + c);
        return (float) (swell * (0.3 * std::sin (2.0 * M_PI * 220.0 * t) + 0.15 * std::sin (2.0 * M_PI * 331.0 * t + c))
                        + 0.01 * (random.nextFloat() - 0.5f));
    });
}

// The page's edit list of numParts parts spread over the take, each one level (about 0.01 * (k % 7))
// in 16-bit samples, gains 0.8 and 1.2.
juce::var partList()
{
    juce::Array<juce::var> list;

    for (int k = 0; k < numParts; ++k)
    {
        const auto level = (int16_t) (327 * (k % 7));
        std::vector<char> pcm;
        for (int i = 0; i < partSamples; ++i)
        {
            pcm.push_back ((char) (level & 0xff));
            pcm.push_back ((char) ((level >> 8) & 0xff));
        }

        auto edit = std::make_unique<juce::DynamicObject>();
        edit->setProperty ("id", "part-" + juce::String (k).paddedLeft ('0', 3));
        edit->setProperty ("pcm", juce::Base64::toBase64 (pcm.data(), pcm.size()));
        edit->setProperty ("scale", 1.0 / 32767.0);
        edit->setProperty ("start", (int) ((int64_t) k * (takeSamples - partSamples) / (numParts - 1)));
        edit->setProperty ("gains", juce::Array<juce::var> { 0.8, 1.2 });
        list.add (juce::var (edit.release()));
    }

    return list;
}

// A list of n edit objects with distinct ids, each with 16 samples of "pcm".
juce::var editList (int n)
{
    juce::Array<juce::var> list;
    const auto pcm = juce::Base64::toBase64 (std::vector<char> (32, 1).data(), 32);

    for (int k = 0; k < n; ++k)
    {
        auto edit = std::make_unique<juce::DynamicObject>();
        edit->setProperty ("id", "part-" + juce::String (k).paddedLeft ('0', 5));
        edit->setProperty ("pcm", pcm);
        edit->setProperty ("scale", 0.5);
        edit->setProperty ("start", k * 16);
        list.add (juce::var (edit.release()));
    }

    return list;
}

void printRow (const char* what, double seconds, double floor)
{
    std::printf ("%-26s %10.1f ms %16.1f ms %8.2f\n", what, 1000.0 * seconds, 1000.0 * floor, seconds / floor);
}

} // namespace

int main()
{
    const juce::ScopedJuceInitialiser_GUI juceRunning;

    std::printf ("Take: %d min stereo at %.0f Hz (%.0f MB of floats), %d parts of %d samples\n",
                 takeSamples / 48000 / 60, rate, channels * (double) takeSamples * 4 / 1.0e6, numParts, partSamples);

    const auto take = makeTake();
    VelloraProcessor source;
    const double encodeSeconds = secondsOf ([&] { source.installTake (take); });
    source.setEdits (partList(), true);
    waitForRenders (source);

    // The floor: one plain copy of the same audio, as the render job's copy of the take makes it.
    const auto copyFloor = median ([&]
    {
        juce::AudioBuffer<float> copy;
        return secondsOf ([&] { copy = take->audio; });
    });

    const auto render = median ([&]
    {
        return secondsOf ([&] { source.rebuildEdited(); waitForRenders (source); });
    });

    juce::MemoryBlock state;
    const auto save = median ([&] { return secondsOf ([&] { source.getStateInformation (state); }); });

    const auto load = median ([&]
    {
        VelloraProcessor fresh;
        const auto seconds = secondsOf ([&] { fresh.setStateInformation (state.getData(), (int) state.getSize()); });
        waitForRenders (fresh);
        return seconds;
    });

    std::printf ("FLAC bytes: %.1f MB (encoded once at recording, %.0f ms); state: %.1f MB\n\n",
                 source.getTakeFlac().getSize() / 1.0e6, 1000.0 * encodeSeconds, state.getSize() / 1.0e6);
    std::printf ("%-26s %13s %19s %8s\n", "operation", "time", "plain copy", "ratio");
    printRow ("render job, 100 parts", render, copyFloor);
    printRow ("save state", save, copyFloor);
    printRow ("load state", load, copyFloor);

    std::printf ("\n%-26s %13s\n", "edit list (setEdits)", "time");

    for (const int n : { 1000, 4000, 16000 })
    {
        const auto list = editList (n);
        VelloraProcessor page;
        page.setEdits (list, true);  // the parts are stored once; every timed call replaces them
        const auto seconds = median ([&] { return secondsOf ([&] { page.setEdits (list, true); }); });
        std::printf ("%6d parts %26.2f ms\n", n, 1000.0 * seconds);
    }
    return 0;
}
