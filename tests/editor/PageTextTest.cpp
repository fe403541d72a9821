// Texts that the page saves reach every later answer as valid JSON and valid UTF-8: each text
// goes in as the page sends it (a message whose JSON JSON.stringify wrote), is stored by kq_save,
// comes back in the JSON of kq_hello and kq_tracks, and survives saving and loading the state.
#include "PageFunctions.h"
#include "PageJson.h"
#include "PageMessage.h"
#include "TestHost.h"
#include "UnicodeText.h"
#include "TakeFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>

using namespace vellora;
using namespace vellora::test;

namespace
{

using Args = juce::Array<juce::var>;

// Gives the UTF-8 the program is expected to keep: U+0000 and each surrogate code point become
// U+FFFD, bytes EF BF BD, and every other code point its own encoding, so U"a\0b" gives
// "a\xef\xbf\xbdb".
std::string utf8Of (const std::u32string& text)
{
    std::string out;

    for (const auto c : text)
    {
        if (c == 0 || (c >= 0xd800 && c <= 0xdfff))
        {
            out += "\xef\xbf\xbd";  // what the program keeps of U+0000 and of a lone surrogate
            continue;
        }

        juce::juce_wchar w = (juce::juce_wchar) c;
        out += juce::String::charToString (w).toStdString();
    }

    return out;
}

// The text as JSON.stringify writes it in the page.
std::string stringified (const std::u32string& text)
{
    static const std::map<char32_t, std::string> named { { '"', "\\\"" }, { '\\', "\\\\" }, { '\b', "\\b" }, { '\f', "\\f" },
                                                         { '\n', "\\n" }, { '\r', "\\r" }, { '\t', "\\t" } };
    std::string out = "\"";

    for (const auto c : text)
    {
        if (const auto escape = named.find (c); escape != named.end())
            out += escape->second;
        else if (c < 0x20 || (c >= 0xd800 && c <= 0xdfff))
            out += "\\u" + juce::String::toHexString ((int) c).paddedLeft ('0', 4).toStdString();
        else
            out += juce::String::charToString ((juce::juce_wchar) c).toStdString();
    }

    return out + "\"";
}

// What JSON.parse refuses in strings: raw control characters and escapes other than
// \" \\ \/ \b \f \n \r \t \uXXXX. Also checks that the text is valid UTF-8.
::testing::AssertionResult parsesInThePage (const std::string& json)
{
    if (! isValidUtf8 (json.data(), json.size()))
        return ::testing::AssertionFailure() << "not valid UTF-8: " << json;

    // A quote outside a string opens one and the next unescaped quote closes it; keys are checked
    // the same way as values.
    bool inString = false;

    for (size_t i = 0; i < json.size(); ++i)
    {
        const auto c = (unsigned char) json[i];

        if (! inString)
        {
            inString = c == '"';
            continue;
        }

        if (c < 0x20)
            return ::testing::AssertionFailure() << "raw control character " << (int) c << " in " << json;

        if (c == '"')
        {
            inString = false;
        }
        else if (c == '\\')
        {
            const char next = i + 1 < json.size() ? json[i + 1] : 0;

            if (std::string ("\"\\/bfnrt").find (next) == std::string::npos && next != 'u')
                return ::testing::AssertionFailure() << "escape \\" << next << " in " << json;

            if (next == 'u' && (i + 5 >= json.size() || ! std::all_of (json.begin() + (long) i + 2, json.begin() + (long) i + 6, ::isxdigit)))
                return ::testing::AssertionFailure() << "short \\u escape in " << json;

            ++i;
        }
    }

    return ::testing::AssertionSuccess();
}

struct Page
{
    explicit Page (VelloraProcessor& p)
    {
        for (auto& [name, function] : makePageFunctions (p, browser))
            byName[name.toString()] = function;
    }

    // Calls the function and returns the JSON of its result, as the page receives it.
    std::string call (const juce::String& name, const Args& args = {})
    {
        std::string json;
        // json is read as soon as the function returns, so only a result completed during the call
        // is captured.
        byName.at (name) (args, [&] (juce::var result) { json = web::toPageJson (result); });
        return json;
    }

    juce::Component browser;
    std::map<juce::String, PageFunction> byName;
};

std::string sessionIn (const std::string& helloJson)
{
    return juce::JSON::parse (juce::String::fromUTF8 (helloJson.data(), (int) helloJson.size()))["session"].toString().toStdString();
}

std::string ownSessionIn (const std::string& tracksJson)
{
    const auto tracks = juce::JSON::parse (juce::String::fromUTF8 (tracksJson.data(), (int) tracksJson.size()));

    // kq_tracks is expected to answer with an array; the track marked self holds this processor's
    // own session.
    for (const auto& track : *tracks.getArray())
        if ((bool) track["self"])
            return track["session"].toString().toStdString();

    return "(no own track)";
}

TEST (PageText, EveryCharacterRoundTripsThroughSaveHelloTracksAndTheSavedState)
{
    std::vector<std::u32string> texts;

    // Each control character between "a" and "b", U+0000 included.
    for (char32_t c = 0; c < 0x20; ++c)
        texts.push_back (std::u32string (U"a") + c + U"b");

    texts.push_back (U"a\x7f" U"b");
    texts.push_back (U"\U0001F600 \u6F22\u5B57 \u00e9 \u2028\u2029");
    texts.push_back (U"lone \xd800 high, lone \xdfff low");
    texts.push_back (U"quote \" backslash \\ slash / brackets [[{{ '");

    std::u32string everything;
    for (const auto& text : texts)
        everything += text;
    // All texts joined into one, so the characters are also tested side by side.
    texts.push_back (everything);

    for (const auto& text : texts)
    {
        const auto expected = utf8Of (text);
        TestHost host;
        giveTake (host.processor, makeTake (1, 1000));
        Page page (host.processor);

        const auto id = host.processor.getInstanceId();
        // The call is built as the page would send it, with the text escaped as JSON.stringify
        // writes it, and then decoded like a real page message.
        const auto json = "{\"name\":\"kq_save\",\"params\":[" + std::to_string (id) + "," + stringified (text) + "],\"resultId\":5}";
        const auto message = "__juce__invoke\n5\n" + json;
        const auto decoded = web::decodePageMessage (message.data(), message.size(), message.size());
        ASSERT_EQ (decoded.kind, web::PageMessage::Kind::call) << json << ": " << decoded.problem;
        EXPECT_EQ (page.call ("kq_save", decoded.params), "true");
        EXPECT_EQ (host.processor.getSession().toStdString(), expected) << json;

        const auto hello = page.call ("kq_hello");
        const auto tracks = page.call ("kq_tracks");
        EXPECT_TRUE (parsesInThePage (hello));
        EXPECT_TRUE (parsesInThePage (tracks));
        EXPECT_EQ (sessionIn (hello), expected) << hello;
        EXPECT_EQ (ownSessionIn (tracks), expected) << tracks;

        // The state is saved and loaded into a new host, so the stored text must survive
        // serialisation as well.
        juce::MemoryBlock state;
        host.processor.getStateInformation (state);
        TestHost restored;
        restored.processor.setStateInformation (state.getData(), (int) state.getSize());
        Page restoredPage (restored.processor);
        const auto helloAfterLoad = restoredPage.call ("kq_hello");
        EXPECT_TRUE (parsesInThePage (helloAfterLoad));
        EXPECT_EQ (sessionIn (helloAfterLoad), expected) << helloAfterLoad;
        EXPECT_TRUE (waitForRenders (restored.processor));
    }
}

} // namespace
