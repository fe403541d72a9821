#include "PageJson.h"
#include "PageScript.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace vellora::web;

namespace
{

juce::String utf8 (const char* bytes)
{
    return juce::String::fromUTF8 (bytes);
}

// A JUCE string that keeps bytes that are not UTF-8, as a saved state or a host can give it.
juce::String rawBytes (const char* bytes)
{
    // The end pointer comes from strlen, so the text stops at the first zero byte.
    return juce::String (juce::CharPointer_UTF8 (bytes), juce::CharPointer_UTF8 (bytes + std::strlen (bytes)));
}

TEST (PageJson, TextsAreEscapedAsJsonParseReadsThem)
{
    struct Case { juce::String text; std::string json; };
    std::vector<Case> cases = {
        { "plain", "\"plain\"" },
        { "quote \" backslash \\ slash /", "\"quote \\\" backslash \\\\ slash /\"" },
        { utf8 ("\xe6\xbc\xa2\xe5\xad\x97 \xf0\x9f\x98\x80 \xc3\xa9"), "\"\xe6\xbc\xa2\xe5\xad\x97 \xf0\x9f\x98\x80 \xc3\xa9\"" },
        { utf8 ("a\xe2\x80\xa8" "b\xe2\x80\xa9"), "\"a\\u2028b\\u2029\"" },
        { rawBytes ("a\xff" "b"), "\"a\xef\xbf\xbd" "b\"" },
        { rawBytes ("a\xed\xa0\x80"), "\"a\xef\xbf\xbd\"" },
        { rawBytes ("a\xed\xa0\xbd\xed\xb8\x80"), "\"a\xf0\x9f\x98\x80\"" },
        { rawBytes ("\x80" "a"), "\"\xef\xbf\xbd" "a\"" },
    };

    // Every control character, U+007F too, as \uXXXX: JUCE's own writer gives "\a" for U+0007,
    // which JSON.parse refuses.
    for (int c = 1; c < 0x20; ++c)
        cases.push_back ({ juce::String::charToString ((juce::juce_wchar) c), "\"\\u00" + juce::String::toHexString (c).paddedLeft ('0', 2).toStdString() + "\"" });

    cases.push_back ({ juce::String::charToString (0x7f), "\"\\u007f\"" });

    for (const auto& c : cases)
        EXPECT_EQ (toPageJson (c.text), c.json) << c.text;
}

TEST (PageJson, ValuesWithoutAJsonFormBecomeNull)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("nan", std::numeric_limits<double>::quiet_NaN());
    object->setProperty ("inf", -std::numeric_limits<double>::infinity());
    object->setProperty ("none", juce::var());
    object->setProperty ("undefined", juce::var::undefined());
    object->setProperty ("binary", juce::var (juce::MemoryBlock (3, true)));
    object->setProperty ("key \"\x01", true);
    // 2^40 keeps its full integer form, -0.0 is written as -0 and 1e300 as 1e+300; the key holding
    // a quote and a control character is escaped like any other text.
    object->setProperty ("list", juce::Array<juce::var> { 1, (juce::int64) 1 << 40, 0.1, -0.0, 1.0e300, false, "x" });

    EXPECT_EQ (toPageJson (juce::var (object)),
               "{\"nan\":null,\"inf\":null,\"none\":null,\"undefined\":null,\"binary\":null,\"key \\\"\\u0001\":true,"
               "\"list\":[1,1099511627776,0.1,-0,1e+300,false,\"x\"]}");
}

TEST (PageJson, EventScriptsAndInitialisationDataUseIt)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("session", "x\ay");
    const auto script = makeEventScript ("kq_status", juce::var (object));
    // The event name and payload form one JSON array, which is escaped again as a string literal
    // for velloraDeliver; that is why the bell character shows with a doubled backslash.
    EXPECT_EQ (script, R"(velloraDeliver("[\"kq_status\",{\"session\":\"x\\u0007y\"}]");)");

    // Function names in the initialisation data go through the same escaping.
    const auto page = makePageScript ({ "kq_\ahello" });
    EXPECT_NE (page.find ("\"__juce__functions\":[\"kq_\\u0007hello\"]"), std::string::npos) << page;
}

} // namespace
