// The frame layouts between the program and its view: what one side writes the other reads back
// whole, and a payload cut short anywhere is read as nothing instead of past its end.

#include "ViewProtocol.h"

#include <gtest/gtest.h>

#include <functional>

using namespace vellora::view;

namespace
{

TEST (ViewProtocol, EveryLayoutReadsBackWhatWasWritten)
{
    // The readers point into the payload, which must outlive what they return.
    const auto requestPayload = encodeIdAndText (0xfedcba98, "/take/2?v=3");
    const auto request = decodeIdAndText (requestPayload);
    ASSERT_TRUE (request.has_value());
    EXPECT_EQ (request->id, 0xfedcba98u);
    EXPECT_EQ (request->text, "/take/2?v=3");

    EXPECT_EQ (decodeId (encodeId (7)), 7u);
    EXPECT_EQ (decodePlugId (encodePlugId (0x1122334455667788ull)), 0x1122334455667788ull);

    const auto withBody = encodeResourceHead (42, true, "audio/x-vellora") + "BODY";
    const auto resource = decodeResourceHead (withBody);
    ASSERT_TRUE (resource.has_value());
    EXPECT_EQ (resource->id, 42u);
    EXPECT_TRUE (resource->found);
    EXPECT_EQ (resource->contentType, "audio/x-vellora");
    EXPECT_EQ (withBody.substr (resource->bodyStart), "BODY");

    const auto notFoundPayload = encodeResourceHead (43, false, {});
    const auto notFound = decodeResourceHead (notFoundPayload);
    ASSERT_TRUE (notFound.has_value());
    EXPECT_FALSE (notFound->found);
    EXPECT_EQ (notFound->bodyStart, notFoundPayload.size());

    const auto sharedPayload = encodeSharedBodyHead (9, "text/plain", 230000000000ull);
    const auto shared = decodeSharedBodyHead (sharedPayload);
    ASSERT_TRUE (shared.has_value());
    EXPECT_EQ (shared->id, 9u);
    EXPECT_EQ (shared->contentType, "text/plain");
    EXPECT_EQ (shared->size, 230000000000ull);

    for (const bool allow : { false, true })
    {
        const auto decision = decodeDecision (encodeDecision (5, allow));
        ASSERT_TRUE (decision.has_value());
        EXPECT_EQ (decision->id, 5u);
        EXPECT_EQ (decision->allow, allow);
    }

    const auto head = encodePageMessageHead (0x0102030405060708ull);
    EXPECT_EQ (readU64 (head.data()), 0x0102030405060708ull);
    EXPECT_EQ (head.size(), 8u);
}

// Each layout (with nothing after it) cut at every length short of whole, and with a content type
// length that runs past the payload.
TEST (ViewProtocol, PayloadsCutShortOrLyingAboutTheirLengthsReadAsNothing)
{
    const std::vector<std::pair<std::string, std::function<bool (std::string_view)>>> layouts {
        { encodeIdAndText (1, ""), [] (std::string_view p) { return decodeIdAndText (p).has_value(); } },
        { encodeId (1), [] (std::string_view p) { return decodeId (p).has_value(); } },
        { encodePlugId (1), [] (std::string_view p) { return decodePlugId (p).has_value(); } },
        { encodeResourceHead (1, true, "text/html"), [] (std::string_view p) { return decodeResourceHead (p).has_value(); } },
        { encodeSharedBodyHead (1, "text/html", 3), [] (std::string_view p) { return decodeSharedBodyHead (p).has_value(); } },
        { encodeDecision (1, true), [] (std::string_view p) { return decodeDecision (p).has_value(); } },
    };

    for (const auto& [whole, reads] : layouts)
    {
        EXPECT_TRUE (reads (whole)) << whole.size();

        for (size_t length = 0; length < whole.size(); ++length)
            EXPECT_FALSE (reads (std::string_view (whole).substr (0, length))) << whole.size() << " cut to " << length;
    }

    std::string lying;
    appendU32 (lying, 1);
    lying.push_back (1);
    appendU32 (lying, 0xffffffff);
    EXPECT_FALSE (decodeResourceHead (lying + "text").has_value());

    std::string lyingShared;
    appendU32 (lyingShared, 1);
    appendU32 (lyingShared, 4);
    lyingShared += "text";
    EXPECT_FALSE (decodeSharedBodyHead (lyingShared + "1234567").has_value());   // one byte short of its size
    appendU32 (lyingShared, 0);
    appendU32 (lyingShared, 0);
    EXPECT_TRUE (decodeSharedBodyHead (lyingShared).has_value());
}

} // namespace
