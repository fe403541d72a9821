/*
 * Tests the page's free helpers with tables of inputs, many of them malformed or out of range:
 * mimeTypeFor, readDecimalInt, intArgument, textArgument and decodePcm16. Each case is compared
 * with one exact expected value.
 */
#include "Pcm16.h"
#include "PageFunctions.h"
#include "PageResources.h"
#include "VarConversions.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>

namespace vellora
{
namespace
{

TEST (PageHelpers, ContentTypeFollowsTheCaseSensitiveEnding)
{
    // Only the six lowercase endings listed map to a type; upper case, .htm, .json, .svg, .mjs and
    // a bare "html" without a dot all give octet-stream.
    const std::pair<const char*, const char*> cases[] = {
        { "index.html", "text/html" },
        { "sub/app.js", "text/javascript" },
        { "dsp.wasm", "application/wasm" },
        { "look.css", "text/css" },
        { "font.woff2", "font/woff2" },
        { "notes.txt", "text/plain; charset=utf-8" },
        { "APP.JS", "application/octet-stream" },
        { "page.htm", "application/octet-stream" },
        { "data.json", "application/octet-stream" },
        { "icon.svg", "application/octet-stream" },
        { "mod.mjs", "application/octet-stream" },
        { "html", "application/octet-stream" },
    };

    for (const auto& [name, type] : cases)
        EXPECT_EQ (mimeTypeFor (name), juce::String (type)) << name;
}

TEST (PageHelpers, DecimalNumbersReadLikeTheCLibraryAndSaturate)
{
    // Leading spaces and one sign are skipped and reading stops at the first non-digit. No digits
    // give 0, and values beyond the int range clamp to INT_MAX or INT_MIN instead of wrapping.
    const std::pair<const char*, int> cases[] = {
        { "2", 2 },      { "  +7x", 7 },  { "-3", -3 },      { "12?a=1", 12 },
        { "abc", 0 },    { "", 0 },       { "+", 0 },        { "0042", 42 },
        { "2147483647", 2147483647 },     { "2147483648", 2147483647 },
        { "-2147483648", -2147483647 - 1 }, { "-99999999999999999999999", -2147483647 - 1 },
        { "99999999999999999999999", 2147483647 },
    };

    for (const auto& [text, expected] : cases)
        EXPECT_EQ (readDecimalInt (text), expected) << text;
}

TEST (PageHelpers, IntArgumentsNeverOverflow)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    juce::Array<juce::var> args { 3, 2.9, -2.9, nan, inf, -inf, 1.0e300, "-2147483648", "77 apples",
                                  juce::var (juce::Array<juce::var> { 5 }), true, juce::var ((juce::int64) 1 << 40) };
    // Doubles truncate toward zero and NaN gives 0. Infinities, 1e300 and 2^40 clamp to the
    // limits. Text reads like readDecimalInt, an array gives 0 and true gives 1.
    const int expected[] = { 3, 2, -2, 0, INT_MAX, INT_MIN, INT_MAX, INT_MIN, 77, 0, 1, INT_MAX };

    for (int i = 0; i < args.size(); ++i)
        EXPECT_EQ (intArgument (args, i), expected[i]) << i;

    EXPECT_EQ (intArgument (args, args.size()), 0);  // past the end reads as void
}

TEST (PageHelpers, TextArgumentsReadNaNWithoutUndefinedBehaviour)
{
    const juce::Array<juce::var> args { std::numeric_limits<double>::quiet_NaN(), 2.5, "text", 7 };
    // NaN becomes the text "NaN", and an index past the end gives an empty string.
    EXPECT_EQ (textArgument (args, 0), "NaN");
    EXPECT_EQ (textArgument (args, 1), "2.5");
    EXPECT_EQ (textArgument (args, 2), "text");
    EXPECT_EQ (textArgument (args, 3), "7");
    EXPECT_EQ (textArgument (args, 4), "");
}

TEST (PageHelpers, AuditionSamplesAreLittleEndianPcmOver32767)
{
    // 0x7fff, 0x8000, 0x0001, 0xffff, then one odd byte.
    const unsigned char raw[] = { 0xff, 0x7f, 0x00, 0x80, 0x01, 0x00, 0xff, 0xff, 0x42 };
    const auto text = juce::Base64::toBase64 (raw, sizeof (raw));

    // Each byte pair is a little-endian int16 divided by 32767, so -32768 lands just below -1; the
    // odd trailing byte is dropped.
    const auto samples = decodePcm16 (text, 1.0);
    ASSERT_EQ (samples.size(), 4u);
    EXPECT_EQ (samples[0], 1.0f);
    EXPECT_EQ (samples[1], (float) (-32768.0 / 32767.0));
    EXPECT_LT (samples[1], -1.0f);
    EXPECT_EQ (samples[2], 1.0f / 32767.0f);
    EXPECT_EQ (samples[3], -1.0f / 32767.0f);

    const auto halved = decodePcm16 (text, 0.5);
    EXPECT_EQ (halved[0], 32767.0f * (0.5f / 32767.0f));
}

TEST (PageHelpers, AuditionDecodingUsesTheBytesBeforeTheFirstBadCharacter)
{
    // Only whole four-character groups before the first non-Base64 character are decoded, then
    // only whole byte pairs become samples; for example "AAAAAAA=" gives five bytes, hence 2
    // samples.
    const struct { const char* text; size_t samples; } cases[] = {
        { "", 0 },
        { "AAAAAAA=", 2 },           // five bytes: the odd one is ignored
        { "AA==", 0 },               // one byte
        { "AAAA AAAA", 1 },          // a space stops the decoder after the first group
        { "AAAA=AAA", 1 },           // "=" first in a group stops it too
        { "AAAAAA", 1 },             // an incomplete last group is dropped
        { "\xc3\xa9\xc3\xa9", 0 },   // non-ASCII text
    };

    for (const auto& c : cases)
        EXPECT_EQ (decodePcm16 (juce::CharPointer_UTF8 (c.text), 1.0).size(), c.samples) << c.text;
}

TEST (PageHelpers, AScaleWithoutFiniteFactorGivesSilence)
{
    const auto text = juce::Base64::toBase64 ("\x10\x20\x30\x40", 4);

    // A NaN, infinite or 1e300 scale keeps one sample per byte pair but sets each sample to 0.
    for (double scale : { std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), 1.0e300 })
    {
        const auto samples = decodePcm16 (text, scale);
        ASSERT_EQ (samples.size(), 2u);
        EXPECT_EQ (samples[0], 0.0f);
        EXPECT_EQ (samples[1], 0.0f);
    }
}

} // namespace
} // namespace vellora
