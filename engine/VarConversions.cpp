/*
 * Reads values from the page or a saved state as ints, doubles, bools and text. Strings go through
 * readDecimalInt and readDecimalDouble, which parse with the C library, the latter in the C
 * locale; numbers are clamped before they are narrowed, so no out-of-range value or NaN reaches a
 * conversion to int.
 */
#include "VarConversions.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>

namespace vellora
{

namespace
{

bool isAsciiWhiteSpace (char c)
{
    // Tab through carriage return are the C locale's other white-space characters.
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The C locale, made once; null when it can't be made, and then the C library's own is used.
locale_t cLocale()
{
    static const locale_t locale = newlocale (LC_ALL_MASK, "C", (locale_t) nullptr);
    return locale;
}

} // namespace

int readDecimalInt (const juce::String& text)
{
    const long long value = std::strtoll (text.toRawUTF8(), nullptr, 10);
    // strtoll stops at its own limits on overflow, and the clamp brings anything beyond 32 bits to
    // the nearest limit: "3000000000" gives 2147483647.
    return (int) std::clamp<long long> (value, INT_MIN, INT_MAX);
}

double readDecimalDouble (const juce::String& text)
{
    const char* start = text.toRawUTF8();

    while (isAsciiWhiteSpace (*start))
        ++start;

    // JUCE reads no hexadecimal: "0x10" is the 0 before the x.
    const char* digits = start + (*start == '+' || *start == '-' ? 1 : 0);

    // The sign is kept: "-0x10" gives -0.0.
    if (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
        return *start == '-' ? -0.0 : 0.0;

    const auto locale = cLocale();
    // strtod_l ignores the program's locale, so "1.5" reads as 1.5 even where the locale's decimal
    // point is a comma.
    return locale != nullptr ? strtod_l (start, nullptr, locale) : std::strtod (start, nullptr);
}

int32_t toInt32 (const juce::var& value)
{
    constexpr auto lowest = std::numeric_limits<int32_t>::min();
    constexpr auto highest = std::numeric_limits<int32_t>::max();

    if (value.isString())
        return readDecimalInt (value.toString());

    if (value.isDouble())
    {
        const double d = value;
        // NaN is tested first because it has no place in the clamp's ordering; finite values are
        // clamped and the cast cuts toward zero: 3.9 gives 3 and 1e12 gives 2147483647.
        return std::isnan (d) ? 0 : (int32_t) std::clamp (d, (double) lowest, (double) highest);
    }

    if (value.isInt64())
        return (int32_t) std::clamp<juce::int64> (value, lowest, highest);

    return (int32_t) (int) value;
}

double toDouble (const juce::var& value)
{
    return value.isString() ? readDecimalDouble (value.toString()) : (double) value;
}

bool toBool (const juce::var& value)
{
    if (! value.isString())
        return (bool) value;

    const auto text = value.toString();
    // " 2" is true through the integer, "True " through the trimmed text, and "0.5" is false
    // because the integer read stops at the point.
    return readDecimalInt (text) != 0 || text.trim().equalsIgnoreCase ("true");
}

juce::String toText (const juce::var& value)
{
    if (value.isDouble() && std::isnan ((double) value))
        return "NaN";

    return value.toString();
}

} // namespace vellora
