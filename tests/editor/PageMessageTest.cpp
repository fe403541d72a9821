#include "PageMessage.h"
#include "ViewProtocol.h"

#include <gtest/gtest.h>

using namespace vellora::web;
using Kind = PageMessage::Kind;

namespace
{

PageMessage decode (const std::string& text, uint64_t fullSize = 0)
{
    return decodePageMessage (text.data(), text.size(), fullSize == 0 ? text.size() : fullSize);
}

std::string nested (int depth)
{
    return std::string ((size_t) depth, '[') + std::string ((size_t) depth, ']');
}

TEST (PageMessage, CallsAndEventsAreDecoded)
{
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

    const auto event = decode ("pageEvent\n\n{\"a\":[1,2]}");
    EXPECT_EQ (event.kind, Kind::event);
    EXPECT_EQ (event.eventId, "pageEvent");
    EXPECT_EQ ((int) event.payload["a"][1], 2);
}

TEST (PageMessage, BadMessagesAreRefusedAndKeepTheCallsResultId)
{
    struct Case { const char* what; std::string text; uint64_t fullSize; bool keepsResultId; };
    const Case cases[] = {
        { "above the size limit", "__juce__invoke\n12\n{\"name\":\"kq_edits\",\"params\":[\"", uint64_t (vellora::view::maxPageMessageBytes) + 1, true },
        { "a prefix only", "__juce__invoke\n12\n{\"name\"", 1000, true },
        { "too deep", "__juce__invoke\n12\n{\"name\":\"kq_edits\",\"params\":" + nested (maxPageMessageDepth) + "}", 0, true },
        { "not JSON", "__juce__invoke\n12\n{\"name\":", 0, true },
        { "not UTF-8", "__juce__invoke\n12\n{\"name\":\"\xff\xfe\"}", 0, true },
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
    EXPECT_EQ (decode ("e\n\n" + nested (maxPageMessageDepth)).kind, Kind::event);
    EXPECT_EQ (decode ("e\n\n" + nested (maxPageMessageDepth + 1)).kind, Kind::refused);
    // 50,000 nested arrays: refused before any parsing.
    EXPECT_EQ (decode ("__juce__invoke\n1\n" + nested (50000)).kind, Kind::refused);

    const std::string brackets = "\"[[[[{{{{\\\"[[[[\"";
    EXPECT_EQ (jsonNestingDepth (brackets.data(), brackets.size(), 64), 0);
    const std::string mixed = "[{\"a\":\"]]]\"},[[]]]";
    EXPECT_EQ (jsonNestingDepth (mixed.data(), mixed.size(), 64), 3);
}

} // namespace
