#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstddef>
#include <vector>

namespace vellora
{

// One playable take: audio, its rate, and the map that ties its sample positions to the host's
// beats. Shared by pointer and never changed once it has been published or stored as a take.
struct Playable
{
    double sampleRate = 44100.0;
    std::vector<double> mapSamples;  // sample position of each map point, from the take's sample 0
    std::vector<double> mapBeats;    // beat of each map point, in quarter notes
    juce::AudioBuffer<float> audio;

    bool hasMap() const noexcept { return mapSamples.size() >= 2 && mapBeats.size() == mapSamples.size(); }
};

// Piecewise-linear lookups through a beat map. Each needs at least two points (callers check
// hasMap first); positions outside the map extrapolate along the first or last segment. They
// allocate nothing and cost one binary search, so the audio thread may call them.

// Index i of the segment from point i - 1 to point i that serves x on a sorted axis of n >= 2 values.
std::size_t segmentIndex (const std::vector<double>& values, double x) noexcept;

// The value of ys at x, piecewise linear through the parallel vectors xs and ys.
double interpolateMap (const std::vector<double>& xs, const std::vector<double>& ys, double x) noexcept;

double beatAtSample (const Playable& p, double sample) noexcept;
double sampleAtBeat (const Playable& p, double beat) noexcept;
double samplesPerBeatAt (const Playable& p, double beat) noexcept;

} // namespace vellora
