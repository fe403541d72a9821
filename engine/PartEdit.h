#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace vellora
{

// One part the page edited: its finished samples, added from take sample start on to every
// channel of the take times that channel's gain (a channel without a gain uses 1.0). Every sample
// and gain is a finite float: whatever is stored from the page or a saved state goes through
// finiteFloat or keepFinite first.
struct PartEdit
{
    int32_t start = 0;
    std::vector<float> data;
    std::vector<float> gains;
};

// The largest magnitude a sample of an edited take reaches: after each part is added, the mix is
// held within plus and minus this (120 dB above full scale), so that no sum of parts, however
// loud, overflows to infinity, and what plays it (interpolation, the phase vocoder's transforms)
// stays finite too. Audio within it is left bit for bit as it was mixed.
constexpr float maxMixedSample = 1.0e6f;

// A number from the page as a stored sample or gain: rounded to a float, or 0 when it is no
// finite float (a NaN, an infinity, or beyond the float range), never an infinity.
inline float finiteFloat (double value) noexcept
{
    return std::abs (value) <= (double) std::numeric_limits<float>::max() ? (float) value : 0.0f;
}

// Makes every value that is not finite 0 and leaves the finite ones as they are.
inline void keepFinite (std::vector<float>& values) noexcept
{
    for (auto& v : values)
        if (! std::isfinite (v))
            v = 0.0f;
}

} // namespace vellora
