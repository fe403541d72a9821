// The page's fetch of its take answers as WebKit's own fetch of the same address does: each row
// of the table (tests/gui/page/fetch-table.js) runs through the wrapped fetch of the page and
// through WebKit's fetch in a frame of the page's origin, and both outcomes must be the same.

#include "EditorWindowFixture.h"

using namespace vellora;
using namespace vellora::test;

namespace
{

// A take of a few hundred bytes, so every row is quick.
void giveSmallTake (VelloraProcessor& p)
{
    auto take = std::make_shared<Playable>();
    take->sampleRate = 44100.0;
    take->audio.setSize (2, 48);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < take->audio.getNumSamples(); ++i)
            take->audio.setSample (c, i, (float) (i - 20 * c) / 32.0f);
    take->mapSamples = { 0.0, 44100.0 };
    take->mapBeats = { 0.0, 2.0 };
    p.installTake (std::move (take));
}

// One row of the page's table: what the page reports for it, run through both fetches.
struct FetchRow
{
    const char* name;
    const char* field;     // a field of the row's outcome (names joined by '.')
    juce::String expected; // its value, the same in both outcomes
};

juce::var fieldOf (juce::var outcome, const juce::String& path)
{
    for (const auto& name : juce::StringArray::fromTokens (path, ".", {}))
        outcome = outcome[juce::Identifier (name)];

    return outcome;
}

// Runs the row on the page of `p` and checks that both fetches saw the same and what it should be.
void checkRow (VelloraProcessor& p, const FetchRow& row)
{
    SCOPED_TRACE (row.name);
    const auto prefix = juce::String ("row ") + row.name + " ";
    const int before = pageReports (p, prefix).size();
    EditorPage::existing (p)->web.emitEvent ("test_fetch_row", juce::String (row.name));
    ASSERT_TRUE (pumpUntil ([&] { return pageReports (p, prefix).size() > before; }, 30000));

    const auto outcomes = juce::JSON::parse (pageReports (p, prefix)[before]);
    const auto wrapped = juce::JSON::toString (outcomes["wrapped"], true);
    EXPECT_EQ (wrapped, juce::JSON::toString (outcomes["webkit"], true));
    EXPECT_EQ (fieldOf (outcomes["wrapped"], row.field).toString(), row.expected) << wrapped;
}

// Status, ok, url, a clone's url, headers and bytes; the arguments fetch refuses; aborts before,
// during and after the response; and a page whose Response and ReadableStream (and more) are
// throwing stand-ins, whose fetch must settle within 5 s (the page reports "unsettled").
TEST_F (EditorWindow, TheTakesFetchAnswersAsWebKitsOwnFetch)
{
    auto editor = std::unique_ptr<juce::AudioProcessorEditor> (host.processor.createEditor());
    ASSERT_TRUE (pumpUntil ([&] { return pageReports (host.processor, "table ready").size() == 1; }, 30000));

    // With no take yet the body is empty (the outcomes' equality compares the bytes).
    checkRow (host.processor, { "plain", "cloneUrl", "juce://juce.backend/take" });
    checkRow (host.processor, { "clone", "url", "juce://juce.backend/take" });

    giveSmallTake (host.processor);
    const auto takeAudio = host.processor.getTakeAudio();
    const auto take = juce::String::toHexString (takeAudio.getData(), (int) takeAudio.getSize(), 0);

    const FetchRow rows[] = {
        { "plain", "body.bytes", take },
        { "query and fragment", "url", "juce://juce.backend/take?q" },
        { "whole address", "cloneUrl", "juce://juce.backend/take?a=1" },
        { "Request object", "cloneUrl", "juce://juce.backend/take?r" },
        { "Request and init", "status", "200" },
        { "Request with a body to GET", "error", "TypeError" },
        { "lower-case get", "ok", "1" },
        { "clone", "url", "juce://juce.backend/take" },
        { "clone after reading", "clone.error", "TypeError" },
        { "read twice", "second.error", "TypeError" },
        { "text and blob", "blob", juce::String (takeAudio.getSize()) },
        { "page file", "status", "200" },
        { "missing page file", "error", "TypeError" },
        { "POST to the take", "body.bytes", take },
        { "GET with a body", "error", "TypeError" },
        { "HEAD with a body", "error", "TypeError" },
        { "invalid header name", "error", "TypeError" },
        { "invalid header value", "error", "TypeError" },
        { "forbidden method", "error", "TypeError" },
        { "invalid method", "error", "TypeError" },
        { "navigate mode", "error", "TypeError" },
        { "only-if-cached across origins", "error", "TypeError" },
        { "no arguments", "error", "TypeError" },
        { "invalid address", "error", "TypeError" },
        { "wrong integrity", "error", "TypeError" },
        { "right integrity", "status", "200" },
        { "right integrity among others", "status", "200" },
        { "weaker integrity wrong", "status", "200" },
        { "stronger integrity wrong", "error", "TypeError" },
        { "unknown integrity", "status", "200" },
        { "aborted before", "error", "AbortError" },
        { "aborted before with a reason", "error", "RangeError" },
        { "aborted at once", "error", "AbortError" },
        { "aborted at once with a reason", "error", "AbortError" },
        { "aborted after the response", "read.error", "AbortError" },
        { "aborted after the response, then read as text", "text.error", "AbortError" },
        { "aborted after the response with a reason", "read.error", "AbortError" },
        { "aborted after the response, then cloned", "copy.error", "AbortError" },
        { "cloned, then aborted", "copy.bytes", take },
        { "cloned, then aborted", "original.error", "AbortError" },
        { "aborted after reading", "again.error", "AbortError" },
        { "aborted after the reader's first piece", "next", "1" },
        { "stand-ins", "body.bytes", take },
        { "more stand-ins", "url", "juce://juce.backend/take?mocked" },
    };

    for (const auto& row : rows)
        checkRow (host.processor, row);
}

} // namespace
