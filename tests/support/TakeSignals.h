#pragma once

#include "FrequencyEstimate.h"
#include "Playable.h"

#include <cmath>
#include <functional>
#include <memory>
#include <cstdint>
#include <vector>

namespace vellora::test
{

// Samples that differ at every index and in every channel: 0.25 sin (0.01 i + c).
inline std::function<float (int, int)> distinctSamples()
{
    return [] (int c, int i) { return 0.25f * std::sin (0.01f * (float) i + (float) c); };
}

// A take of `samples` samples per channel, filled by sample (channel, index), with the two-point
// map a recorder makes at a steady tempo: sample 0 at startBeat and the closing point just after
// the last sample.
inline std::shared_ptr<Playable> makeTake (int channels, int samples, double rate = 48000.0, double startBeat = 0.0,
                                           double bpm = 120.0,
                                           const std::function<float (int, int)>& sample = distinctSamples())
{
    auto p = std::make_shared<Playable>();
    p->sampleRate = rate;
    p->audio.setSize (channels, samples);

    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < samples; ++i)
            p->audio.setSample (c, i, sample (c, i));

    p->mapSamples = { 0.0, (double) samples };
    p->mapBeats = { startBeat, startBeat + samples / rate * bpm / 60.0 };
    return p;
}

// Input sample i of a recording on channel c: distinct per sample and channel, so a take shows
// exactly which input it holds.
inline float inputMark (std::int64_t i, int c)
{
    return (float) (i % 1000000) * (float) (c + 1) / 1048576.0f;
}

// The input position a sample of channel 0 carries (see inputMark).
inline std::int64_t markedPosition (float value)
{
    return (std::int64_t) std::lround ((double) value * 1048576.0);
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

} // namespace vellora::test
