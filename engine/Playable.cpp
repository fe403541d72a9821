/*
 * Converts between sample positions and beats along a Playable's map with one binary search for
 * the segment and a linear interpolation across it.
 */
#include "Playable.h"

#include <algorithm>

namespace vellora
{

std::size_t segmentIndex (const std::vector<double>& values, double x) noexcept
{
    const auto n = values.size();
    auto i = static_cast<std::size_t> (std::upper_bound (values.begin(), values.end(), x) - values.begin());
    // An x below the first point clamps to segment 1 and one past the last to n - 1, so both ends
    // extrapolate; xs {0, 10, 20} with x = 25 gives 3, clamped to 2.
    return std::clamp<std::size_t> (i, 1, n - 1);
}

double interpolateMap (const std::vector<double>& xs, const std::vector<double>& ys, double x) noexcept
{
    const auto i = segmentIndex (xs, x);
    return ((ys[i] - ys[i - 1]) * (x - xs[i - 1])) / (xs[i] - xs[i - 1]) + ys[i - 1];
}

double beatAtSample (const Playable& p, double sample) noexcept
{
    return interpolateMap (p.mapSamples, p.mapBeats, sample);
}

double sampleAtBeat (const Playable& p, double beat) noexcept
{
    return interpolateMap (p.mapBeats, p.mapSamples, beat);
}

double samplesPerBeatAt (const Playable& p, double beat) noexcept
{
    const auto i = segmentIndex (p.mapBeats, beat);
    return (p.mapSamples[i] - p.mapSamples[i - 1]) / (p.mapBeats[i] - p.mapBeats[i - 1]);
}

} // namespace vellora
