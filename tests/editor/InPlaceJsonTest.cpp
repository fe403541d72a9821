/*
 * Checks parseJsonInPlace against juce::JSON::parse on a list of texts, comparing whether each
 * succeeds, the value each produces written back as JSON, and whether it stays void. A second test
 * checks how escaped surrogate halves and an escaped zero are decoded, and that a failure reports
 * the byte where parsing stopped.
 */
#include "InPlaceJson.h"

#include <gtest/gtest.h>

#include <string>

using vellora::web::parseJsonInPlace;

namespace
{

// The text is taken by value because the parser rewrites the buffer it is given; the copy keeps
// the literals intact, and data() ends with a null.
juce::Result parseCopy (std::string text, juce::var& value)
{
    return parseJsonInPlace (text.data(), value);
}

// Whatever JUCE's parser reads, the in-place reader reads to the same value, and what JUCE
// refuses it refuses too: its quirks included, and strings whose escapes shorten the text before
// more values follow.
TEST (InPlaceJson, ReadsAsJucesParserDoes)
{
    // Texts before the "refused by both" marker exercise accepted input and quirks, such as
    // trailing commas, duplicate keys, trailing text and empty input. Those after it must fail in
    // both parsers.
    const char* texts[] = {
        "{\"a\":1,\"b\":[true,false,null],\"c\":{\"d\":\"e\"}}",
        "[1, -2, 3.5, -0.25e1, 2147483647, 2147483648, -9223372036854775807, 1E3, 0.5]",
        "[\"\\n\\t\\\"\\\\\\/\\b\\f\\r\\a\", \"after\", 7]",
        "[\"\\u00e9\\u4e2d\\u0041\", \"\\x\\q\\'\", '\\u00e9\\'quoted\\'', 'single \"']",
        "{\"k\\n\\u00e9y\":\"v\", \"z\":[\"\\\\\\\\\", {\"\\\"\":\"\\u0020\"}]}",
        "[- 1, -\t2.5, -\"1, [[]], \"]",
        "[1,]",
        "{\"a\":1,}",
        "{\"a\":1,\"a\":2}",
        "  [ ]  trailing text",
        "",
        "   ",
        "[\"\xe6\xbc\xa2\xe5\xad\x97\xf0\x9f\x98\x80\", \"\\u00e9\xc3\xa9\"]",
        // refused by both
        "{\"\":1}",
        "{'a':1}",
        "{\"a\" 1}",
        "{\"a\":1 \"b\":2}",
        "[1 2]",
        "[1x]",
        "[tru]",
        "[\"open",
        "[\"\\",
        "[\"\\u12\"]",
        "[\"\\u12",
        "[\"\\u\xc3\xa9\xc3\xa9\"]",
        "{\"a\":",
        "[",
        "1",
        "\"text\"",
    };

    for (const std::string text : texts)
    {
        juce::var theirs, ours;
        // The exact byte length is passed so multi-byte UTF-8 input reaches JUCE unchanged.
        const auto theirResult = juce::JSON::parse (juce::String::fromUTF8 (text.data(), (int) text.size()), theirs);
        const auto ourResult = parseCopy (text, ours);

        EXPECT_EQ (ourResult.wasOk(), theirResult.wasOk()) << text << ": " << ourResult.getErrorMessage();
        // Comparing the serialised form compares the whole value tree, key order included.
        EXPECT_EQ (juce::JSON::toString (ours, true), juce::JSON::toString (theirs, true)) << text;
        EXPECT_EQ (ours.isVoid(), theirs.isVoid()) << text;
    }
}

TEST (InPlaceJson, EscapedSurrogatesAndZeroBecomeValidText)
{
    struct Case { const char* json; const char* text; };
    // A high half followed by its low half becomes one four-byte character. Each unpaired or
    // reversed half, and the escaped zero, becomes the same three-byte sequence, while the text
    // around it is kept.
    const Case cases[] = {
        { "[\"a\\ud83d\\ude00b\"]", "a\xf0\x9f\x98\x80" "b" },
        { "[\"\\ud83d\"]", "\xef\xbf\xbd" },
        { "[\"\\ud83d\\u0041\"]", "\xef\xbf\xbd" "A" },
        { "[\"\\ud83d\\ud83d\\ude00\"]", "\xef\xbf\xbd\xf0\x9f\x98\x80" },
        { "[\"\\ude00\\ud83d\"]", "\xef\xbf\xbd\xef\xbf\xbd" },
        { "[\"x\\u0000y\"]", "x\xef\xbf\xbdy" },
    };

    for (const auto& c : cases)
    {
        juce::var value;
        ASSERT_TRUE (parseCopy (c.json, value).wasOk()) << c.json;
        EXPECT_EQ (value[0].toString().toStdString(), c.text) << c.json;
    }

    // A failure names the byte where the text went wrong.
    juce::var value;
    // In "[1, 2 x]" the unexpected x sits at zero-based byte 6, after '[', '1', ',', ' ', '2' and
    // ' '.
    EXPECT_TRUE (parseCopy ("[1, 2 x]", value).getErrorMessage().startsWith ("at byte 6: ")) << parseCopy ("[1, 2 x]", value).getErrorMessage();
}

} // namespace
