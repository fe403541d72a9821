// Numbers and flags read from text in values from the page or a saved state.

#include "VarConversions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace vellora;

// Texts JUCE reads without trouble and without losing digits read as JUCE reads them.
TEST (VarConversions, DecimalTextReadsAsJuceReadsIt)
{
    for (const char* text : { "0", "-0", "12.5", "  +3.25e2x", "-.5", "1e-3", "1E+3", "7.", ".", "e5", "-e5", "abc", "",
                              "inf", "-INF", "123456789012345678901234567890", "1e-400",
                              "1e400", "2.5e", "2.5e+", "0x10", "-0X1p4", "1,5", "\t\n 42" })
    {
        const double juces = juce::String (text).getDoubleValue();
        const double ours = readDecimalDouble (text);
        EXPECT_TRUE (ours == juces || (std::isnan (ours) && std::isnan (juces))) << text << ": " << ours << " vs " << juces;
    }

    EXPECT_TRUE (std::isnan (readDecimalDouble ("nan")));
}

// Exponents too long for JUCE's int read as the double they name; JUCE's own reading of them is
// undefined behaviour.
TEST (VarConversions, LongExponentsGiveInfinityOrZero)
{
    const double inf = std::numeric_limits<double>::infinity();
    const std::pair<const char*, double> cases[] {
        { "1e080000001666666", inf },   { "-1E999999999999", -inf }, { "1e-99999999999", 0.0 },
        { "0e99999999999", 0.0 },       { "5e0000000000000000000000001", 50.0 },
    };

    for (const auto& [text, expected] : cases)
        EXPECT_EQ (readDecimalDouble (text), expected) << text;
}

TEST (VarConversions, ValuesOtherThanTextConvertAsJuceConvertsThem)
{
    const juce::var values[] { 3, juce::var ((juce::int64) 1 << 40), 2.75, true, false, juce::var(),
                               juce::var (juce::Array<juce::var> { 5 }) };

    for (const auto& v : values)
    {
        EXPECT_EQ (toDouble (v), (double) v) << v.toString();
        EXPECT_EQ (toBool (v), (bool) v) << v.toString();
    }

    const std::pair<const char*, bool> flags[] {
        { "1", true }, { " -3", true }, { "0", false }, { "true", true }, { " True ", true }, { "false", false },
        { "-2147483648", true }, { "yes", false }, { "", false },
    };

    for (const auto& [text, expected] : flags)
        EXPECT_EQ (toBool (text), expected) << text;
}
