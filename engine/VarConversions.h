#pragma once

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace vellora
{

// A value from the page or a saved state as a 32-bit int. Whole numbers in range convert as JUCE
// converts them; a NaN reads as 0 and a double beyond the range (infinities included) saturates,
// so no value reaches an undefined float-to-integer conversion.
inline int32_t toInt32 (const juce::var& value)
{
    if (! value.isDouble())
        return (int32_t) (int) value;

    const double d = value;

    if (std::isnan (d))
        return 0;

    constexpr auto lowest = (double) std::numeric_limits<int32_t>::min();
    constexpr auto highest = (double) std::numeric_limits<int32_t>::max();
    return (int32_t) std::clamp (d, lowest, highest);
}

// A value from the page or a saved state as text, as JUCE converts it, except a double NaN, which
// JUCE turns into text through an undefined float-to-int conversion: it reads as "NaN".
inline juce::String toText (const juce::var& value)
{
    if (value.isDouble() && std::isnan ((double) value))
        return "NaN";

    return value.toString();
}

} // namespace vellora
