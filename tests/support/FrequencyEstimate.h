#pragma once

// Pitch measurements shared by the engine's and the vocoder's tests. Plain C++ with no JUCE, so
// the vocoder's tests stay free of it.

#include <cmath>

namespace vellora::test
{

// Mean frequency from the rising zero crossings of x (linearly interpolated), in Hz; 0 when
// fewer than two crossings are found.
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
