/*
 * Tests decodePageMessage and the scanners behind its refusals, jsonNestingDepth and
 * scanJsonShape. A message is a header line with an event name, a line with a result id, and a
 * JSON body. It decodes as a call when the name is __juce__invoke, as an event for any other name,
 * or as refused with a problem text. A refused call keeps its result id whenever the header's id
 * could be read. Whatever the scanners pass goes on to JUCE's JSON parser, so they must read
 * brackets, strings, minus signs and numbers the same way that parser does, including on the
 * reader thread's stack size.
 */
#include "PageMessage.h"
#include "SizedThread.h"
#include "ViewProtocol.h"

#include <gtest/gtest.h>

using namespace vellora::web;
using Kind = PageMessage::Kind;

namespace
{

PageMessage decode (const std::string& text, uint64_t fullSize = 0)
{
    // fullSize is the length of the message before any cut, and 0 means the text is whole; this
    // lets the first refusal case claim a size above the limit while passing only a prefix.
    return decodePageMessage (text.data(), text.size(), fullSize == 0 ? text.size() : fullSize);
}

std::string nested (int depth)
{
    // For example, nested (2) gives "[[]]".
    return std::string ((size_t) depth, '[') + std::string ((size_t) depth, ']');
}

TEST (PageMessage, CallsAndEventsAreDecoded)
{
    // The body carries name, params and resultId, and the header repeats the id on its second
    // line.
    const auto call = decode ("__juce__invoke\n7\n{\"name\":\"kq_save\",\"params\":[3,\"s\"],\"resultId\":7}");
    ASSERT_EQ (call.kind, Kind::call) << call.problem;
    EXPECT_EQ (call.functionName, "kq_save");
    ASSERT_EQ (call.params.size(), 2);
    EXPECT_EQ ((int) call.params[0], 3);
    EXPECT_EQ (call.params[1].toString(), "s");
    EXPECT_EQ ((int) call.resultId, 7);

    const auto withoutParams = decode ("__juce__invoke\n1\n{\"name\":\"kq_hello\",\"resultId\":1}");
    EXPECT_EQ (withoutParams.kind, Kind::call);
    EXPECT_TRUE (withoutParams.params.isEmpty());

    // An event leaves the id line empty and may carry any JSON value as its payload.
    const auto event = decode ("pageEvent\n\n{\"a\":[1,2]}");
    EXPECT_EQ (event.kind, Kind::event);
    EXPECT_EQ (event.eventId, "pageEvent");
    EXPECT_EQ ((int) event.payload["a"][1], 2);
}

TEST (PageMessage, BadMessagesAreRefusedAndKeepTheCallsResultId)
{
    struct Case { const char* what; std::string text; uint64_t fullSize; bool keepsResultId; };
    // keepsResultId is true only for call headers whose id was read; those cases are refused for
    // their body, and the id 12 must remain.
    const Case cases[] = {
        { "above the size limit", "__juce__invoke\n12\n{\"name\":\"kq_edits\",\"params\":[\"", uint64_t (vellora::view::maxPageMessageBytes) + 1, true },
        { "a prefix only", "__juce__invoke\n12\n{\"name\"", 1000, true },
        { "too deep", "__juce__invoke\n12\n{\"name\":\"kq_edits\",\"params\":" + nested (maxPageMessageDepth) + "}", 0, true },
        { "not JSON", "__juce__invoke\n12\n{\"name\":", 0, true },
        { "ends in a minus sign", "__juce__invoke\n12\n{\"name\":\"kq_log\",\"params\":[- \t", 0, true },
        { "event name not UTF-8", "\xc0\xa2\n\n[]", 0, false },
        { "result id ending in a minus sign", "__juce__invoke\n-\n{", 0, false },
        { "no header", "{\"name\":\"kq_hello\"}", 0, false },
        { "event name too long", std::string (300, 'e') + "\n\n1", 0, false },
        { "result id of an event is ignored", "other\n12\n{", 0, false },
        { "result id that is not a number", "__juce__invoke\nabc\n{", 0, false },
    };

    for (const auto& c : cases)
    {
        const auto message = decode (c.text, c.fullSize);
        EXPECT_EQ (message.kind, Kind::refused) << c.what;
        EXPECT_FALSE (message.problem.isEmpty()) << c.what;
        EXPECT_EQ (message.resultId.isVoid(), ! c.keepsResultId) << c.what;

        if (c.keepsResultId)
        {
            EXPECT_EQ ((int) message.resultId, 12) << c.what;
        }
    }
}

TEST (PageMessage, DepthCountsOnlyBracketsOutsideStrings)
{
    // The limit is inclusive: maxPageMessageDepth levels decode, and one more level is refused.
    EXPECT_EQ (decode ("e\n\n" + nested (maxPageMessageDepth)).kind, Kind::event);
    EXPECT_EQ (decode ("e\n\n" + nested (maxPageMessageDepth + 1)).kind, Kind::refused);
    // 50,000 nested arrays: refused before any parsing.
    EXPECT_EQ (decode ("__juce__invoke\n1\n" + nested (50000)).kind, Kind::refused);

    struct Case { std::string text; int depth; };
    const Case cases[] = {
        { "\"[[[[{{{{\\\"[[[[\"", 0 },
        { "[{\"a\":\"]]]\"},[[]]]", 3 },
        { "['[[[', '\\'[[', \"'[[\"]", 1 },            // single quotes, with escapes, and inside double quotes
        { "[-\"1, [[]], \"]", 3 },                      // the minus sign takes the quote as its digit
        { "[- \t\"1, [[]], \"]", 3 },                   // also after white space
        { "[-], [-], [-], [[]]", 5 },                    // a minus sign takes a closing bracket
        { "[1.5e-3, -2]", 1 },
        { "[[]]" + std::string (1, '\0') + "[[[[", 2 }, // the parser ends at a zero byte
        { "['\\", 1 },
    };

    for (const auto& c : cases)
        EXPECT_EQ (jsonNestingDepth (c.text.data(), c.text.size(), 64), c.depth) << c.text;

}

// Texts JUCE's parser must not read: it would read past their end, take a character as a digit
// that only some locales call white space, or overflow its integers (undefined behaviour).
TEST (PageMessage, TextsTheParserMustNotReadAreFound)
{
    // 9223372036854775808 is one past the largest int64, while 9223372036854775807 below passes.
    // Exponents of a billion or more are caught, whereas 1e999999999 passes, as do minus signs
    // hidden behind non-ASCII spaces.
    for (const std::string& unsafe : std::vector<std::string> { "[-", "[1, - \n", "{\"a\":-", std::string ("[-\0]", 4),
                                      "[-\xc2\xa0" "1]", "[- \xe2\x80\x83\"1, [[]], \"]", "[-\xe3\x80\x80]",
                                      "[9223372036854775808]", "[55555555555555555555.5]", "[-\"9999999999999999999]",
                                      "[-\xf4\x8f\xbf\xbf" "9999999999999]", "[1e1000000000]", "[1.5E-1000000000]",
                                      "[--1e1000000000]", "[-.5e+1000000000]",
                                      "[-,1e080000001666666]", "{\"a\":- ,\"b\":1E1000000000}" })
        EXPECT_NE (scanJsonShape (unsafe.data(), unsafe.size(), 64).unsafe, nullptr) << unsafe;

    // A lone minus before a bracket, digits inside strings and an exponent with no digits are all
    // accepted.
    for (const std::string& safe : std::vector<std::string> { "[-1]", "[\"-\"]", "['-']", "[-]", "[-\xc3\xa9]", "[9223372036854775807]",
                                    "[-9223372036854775807]", "[123456789012345678.5]", "[1e999999999]",
                                    "[0.5e-000000000000000000001]", "[1e-]", "[\"99999999999999999999\"]" })
        EXPECT_EQ (scanJsonShape (safe.data(), safe.size(), 64).unsafe, nullptr) << safe;

    // As the decoder sees them: refused, with the call's result id kept.
    const auto refused = decode ("__juce__invoke\n4\n{\"name\":\"kq_log\",\"params\":[99999999999999999999]}");
    EXPECT_EQ (refused.kind, Kind::refused);
    EXPECT_EQ ((int) refused.resultId, 4);
    // A result id too large to read is not kept at all, so the decoded id is void.
    EXPECT_TRUE (decode ("__juce__invoke\n99999999999999999999\n{}").resultId.isVoid());
}

std::string repeated (const std::string& part, int times)
{
    // Builds the long inputs below by concatenation.
    std::string text;
    for (int i = 0; i < times; ++i)
        text += part;
    return text;
}

// Decodes on a thread with the stack the view channel's reader has, as the program does.
PageMessage decodeOnReaderStack (const std::string& text)
{
    PageMessage message;
    // The thread's stack is pageMessageThreadStackBytes, and join waits for the decode, so message
    // is filled before it is returned.
    SizedThread reader (pageMessageThreadStackBytes, [&] { message = decode (text); });
    reader.join();
    return message;
}

// Each message nests 60,000 levels deep for JUCE's parser, which would overflow the reader's
// stack, but hides that from a check that knows only double-quoted strings, or no escapes in
// single-quoted ones, or no minus sign, or reads bytes rather than JUCE's characters.
TEST (PageMessage, NestingHiddenFromALesserCheckIsRefused)
{
    const auto deep = nested (60000);
    const std::string head = "{\"name\":\"kq_log\",\"params\":";
    struct Case { const char* what; std::string json; };
    const Case cases[] = {
        { "a double quote in single quotes", head + "['\"', " + deep + ", '\"']}" },
        { "an escaped single quote, then a double quote", head + "['\\'\"', " + deep + ", '\\'\"']}" },
        { "a minus sign taking a quote", head + "[-\"1, " + deep + ", \"]}" },
        { "a minus sign taking a quote after white space", head + "[- \n\"1, " + deep + ", \"]}" },
        { "minus signs taking closing brackets", head + "[" + repeated ("-],[", 60000) + std::string (60001, ']') + "}" },
        { "brackets in overlong UTF-8", head + repeated ("\xc1\x9b", 60000) + repeated ("\xc1\x9d", 60000) + "}" },
        { "quotes in overlong UTF-8", head + "[\xc0\xa2, " + deep + ", \xc0\xa2]}" },
    };

    for (const auto& c : cases)
    {
        // Each case must be refused and still carry result id 9.
        const auto message = decodeOnReaderStack ("__juce__invoke\n9\n" + c.json);
        EXPECT_EQ (message.kind, Kind::refused) << c.what;
        EXPECT_EQ ((int) message.resultId, 9) << c.what;
    }

    // What these messages use is harmless on its own.
    const auto fine = decodeOnReaderStack ("__juce__invoke\n3\n" + head + "['\"', '\\'\"', -1, - 2.5e-1, \"[[[\"], \"resultId\":3}");
    ASSERT_EQ (fine.kind, Kind::call) << fine.problem;
    ASSERT_EQ (fine.params.size(), 5);
    EXPECT_EQ (fine.params[0].toString(), "\"");
    EXPECT_EQ (fine.params[1].toString(), "'\"");
    EXPECT_EQ ((int) fine.params[2], -1);
    EXPECT_DOUBLE_EQ ((double) fine.params[3], -0.25);
    EXPECT_EQ (fine.params[4].toString(), "[[[");
}

// The page's texts arrive as JSON.stringify writes them; a hostile page may send any bytes.
TEST (PageMessage, TextsAreValidUnicodeOnceDecoded)
{
    struct Case { const char* what; std::string json; std::string text; };
    const Case cases[] = {
        { "plain CJK and emoji", "\"\xe6\xbc\xa2\xe5\xad\x97\xf0\x9f\x98\x80\"", "\xe6\xbc\xa2\xe5\xad\x97\xf0\x9f\x98\x80" },
        { "an escaped surrogate pair", "\"a\\ud83d\\ude00b\"", "a\xf0\x9f\x98\x80" "b" },
        { "a lone escaped surrogate", "\"a\\ud800b\"", "a\xef\xbf\xbd" "b" },
        { "a lone low surrogate, upper-case hex", "\"a\\uDC00\"", "a\xef\xbf\xbd" },
        { "a pair in the wrong order", "\"\\ude00\\ud83d\"", "\xef\xbf\xbd\xef\xbf\xbd" },
        { "a surrogate in raw bytes", "\"a\xed\xa0\x80\"", "a\xef\xbf\xbd" },
        { "a stray byte", "\"a\xff\"", "a\xef\xbf\xbd" },
        { "a sequence cut short", "\"a\xe6\xbc\"", "a\xef\xbf\xbd" },
        { "an overlong quote is no quote", "\"a\xc0\xa2\"", "a\xef\xbf\xbd\xef\xbf\xbd" },
        { "U+0000, which a JUCE string cannot hold", "\"a\\u0000b\"", "a\xef\xbf\xbd" "b" },
        { "an escaped backslash before u0000", "\"a\\\\u0000\"", "a\\u0000" },
        { "control characters", "\"\\u0001\\u0007\\b\\u001f\x7f\"", "\x01\x07\x08\x1f\x7f" },
    };

    for (const auto& c : cases)
    {
        // Each raw JSON string is placed in a call's params, and the decoded text must equal the
        // expected UTF-8; lone or misordered surrogates, bad bytes and U+0000 become replacement
        // characters, while escaped control characters stay as they are.
        const auto message = decode ("__juce__invoke\n1\n{\"name\":\"kq_save\",\"params\":[" + c.json + "],\"resultId\":1}");
        ASSERT_EQ (message.kind, Kind::call) << c.what << ": " << message.problem;
        EXPECT_EQ (message.params[0].toString().toStdString(), c.text) << c.what;
    }

    // Object keys get the same repair: both keys and the string in the array decode to the
    // replacement character.
    const auto keys = decode ("e\n\n{\"\\ud800\":{\"\xff\":[\"\\udfff\"]}}");
    ASSERT_EQ (keys.kind, Kind::event) << keys.problem;
    auto* outer = keys.payload.getDynamicObject();
    ASSERT_NE (outer, nullptr);
    const auto replacement = juce::String::fromUTF8 ("\xef\xbf\xbd");
    EXPECT_EQ (outer->getProperties().getName (0).toString(), replacement);
    EXPECT_EQ (outer->getProperties().getValueAt (0)[juce::Identifier (replacement)][0].toString(), replacement);
}

} // namespace
