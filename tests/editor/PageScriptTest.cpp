#include "PageScript.h"

#include <gtest/gtest.h>

using namespace vellora::web;

namespace
{

// The text between the first occurrence of `from` and the next `to` after it.
std::string between (const std::string& text, const std::string& from, const std::string& to)
{
    const auto start = text.find (from);
    const auto end = start == std::string::npos ? std::string::npos : text.find (to, start + from.size());
    return end == std::string::npos ? std::string() : text.substr (start + from.size(), end - start - from.size());
}

TEST (PageScript, CarriesTheInitialisationDataAsJuceFrontendsExpectIt)
{
    const juce::StringArray names { "kq_hello", "quote\" and \\ and \n line", "</script>" };
    const auto script = makePageScript (names);
    const auto data = juce::JSON::parse (juce::String (between (script, "initialisationData: ", ", backend: backend")));

    ASSERT_TRUE (data.isObject()) << script;
    const auto* functions = data["__juce__functions"].getArray();
    ASSERT_NE (functions, nullptr);
    ASSERT_EQ (functions->size(), names.size());

    for (int i = 0; i < names.size(); ++i)
        EXPECT_EQ ((*functions)[i].toString(), names[i]);

    EXPECT_EQ (juce::JSON::toString (data["__juce__platform"], true), R"(["linux"])");
    // The page speaks through the event the view's bridge listens for, never to a handler directly.
    EXPECT_NE (script.find (R"(new Message("vellora-page-message", { detail: text }))"), std::string::npos);
    EXPECT_EQ (script.find ("messageHandlers"), std::string::npos);
    // A document at another address gets nothing: the check comes before anything is defined.
    EXPECT_LT (script.find (R"(if (!location.href.startsWith("juce://juce.backend/")) return;)"), script.find ("var "));
    // Events come only from the bridge's event on the document, never through a function of window.__JUCE__.
    EXPECT_NE (script.find (R"(doc.addEventListener("vellora-program-event", )"), std::string::npos);
    EXPECT_EQ (script.find ("emitByBackend"), std::string::npos);
}

TEST (PageScript, EventScriptsCarryNameAndValueIntact)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("text", "a\"b\\c\nd</script>\xe2\x80\xa8");
    object->setProperty ("n", 1.5);
    object->setProperty ("none", juce::var());
    const juce::var payload (object);

    const auto script = makeEventScript ("kq_\"status\n", payload);
    const std::string prefix = "velloraDeliver(", suffix = ");";
    ASSERT_EQ (script.rfind (prefix, 0), 0u);
    ASSERT_EQ (script.substr (script.size() - suffix.size()), suffix);

    // The argument is one JSON string literal holding the JSON text of [eventId, payload].
    const auto argument = juce::JSON::parse ("[" + juce::String (script.substr (prefix.size(), script.size() - prefix.size() - suffix.size())) + "]");
    ASSERT_TRUE (argument.isArray()) << script;
    ASSERT_EQ (argument.size(), 1) << script;
    const auto event = juce::JSON::parse (argument[0].toString());
    ASSERT_TRUE (event.isArray()) << script;
    ASSERT_EQ (event.size(), 2) << script;
    EXPECT_EQ (event[0].toString(), "kq_\"status\n");
    EXPECT_EQ (juce::JSON::toString (event[1], true), juce::JSON::toString (payload, true));
}

} // namespace
