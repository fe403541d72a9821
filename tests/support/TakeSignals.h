#pragma once

#include "Playable.h"

#include <cmath>
#include <functional>
#include <memory>
#include <cstdint>
#include <vector>

namespace vellora::test
{

// A take of `length` samples per channel, filled by sample (channel, index), with the two-point map
// a recorder makes at a steady tempo: sample 0 at startBeat and the closing point just after the
// last sample.
inline std::shared_ptr<Playable> makeTake (double rate, int channels, int length, double bpm, double startBeat,
                                           const std::function<float (int, int)>& sample)
{
    auto p = std::make_shared<Playable>();
    p->sampleRate = rate;
    p->audio.setSize (channels, length);

    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < length; ++i)
            p->audio.setSample (c, i, sample (c, i));

    p->mapSamples = { 0.0, (double) length };
    p->mapBeats = { startBeat, startBeat + length / rate * bpm / 60.0 };
    return p;
}

// The level of the live input that tests feed the processor, so its passing can be seen.
constexpr float live = 0.25f;

// Repeatable white noise in -1..1 for channel c and sample i: a 64-bit mix of the pair, so that
// neighbouring samples and the two channels are unrelated.
inline std::function<float (int, int)> noise()
{
    return [] (int c, int i)
    {
        std::uint64_t x = ((std::uint64_t) i * 2 + (std::uint64_t) c + 1) * 0x9e3779b97f4a7c15ull;
        x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
        x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
        x ^= x >> 31;
        return (float) ((double) (x >> 11) / 9007199254740992.0 * 2.0 - 1.0);
    };
}

inline std::function<float (int, int)> sine (double frequency, double rate, float amplitude = 0.5f)
{
    return [=] (int, int i) { return amplitude * (float) std::sin (2.0 * M_PI * frequency * i / rate); };
}

// Mean frequency from the rising zero crossings of x (linearly interpolated), in Hz.
inline double zeroCrossingFrequency (const float* x, int count, double rate)
{
    double first = -1.0, last = -1.0;
    int crossings = 0;

    for (int i = 1; i < count; ++i)
    {
        if (x[i - 1] < 0.0f && x[i] >= 0.0f)
        {
            const double t = (i - 1) + x[i - 1] / (double) (x[i - 1] - x[i]);
            if (crossings == 0)
                first = t;
            last = t;
            ++crossings;
        }
    }

    return crossings < 2 ? 0.0 : (crossings - 1) / (last - first) * rate;
}

inline double centsBetween (double frequency, double reference)
{
    return 1200.0 * std::log2 (frequency / reference);
}

} // namespace vellora::test
