// What a page cannot do: frames of other origins reach nothing, a flood of refused messages
// fills no log, and a request no frame can carry fails alone.

#include "EditorWindowFixture.h"


using namespace vellora;
using namespace vellora::test;

namespace
{

// Frames of other origins inside the page reach nothing: not the bridge, not the page's own
// functions, not the page's document; what they post to the handler they can see is refused and
// logged. A frame of the page's own origin calls through the page as before.
TEST_F (EditorWindow, OnlyThePageAndItsOwnOriginsFramesReachTheFunctions)
{
    const auto editor = std::unique_ptr<juce::AudioProcessorEditor> (host.processor.createEditor());
    ASSERT_TRUE (pumpUntil ([&] { return pageReady (host.processor); }, 30000));

    EditorPage::existing (host.processor)->web.emitEvent ("test_do", "frames");
    ASSERT_TRUE (pumpUntil ([&] { return pageReports (host.processor, "frame ").size() == 3
                                         && pageReports (host.processor, "same-origin frame").size() == 1; }, 30000));

    std::set<std::string> kinds;
    for (const auto& report : pageReports (host.processor, "frame "))
    {
        const auto kind = report.upToFirstOccurrenceOf (" ", false, false);
        const auto tries = juce::JSON::parse (report.fromFirstOccurrenceOf (" ", false, false));
        kinds.insert (kind.toStdString());

        EXPECT_EQ (tries["direct"].toString(), "ok") << report;         // reaches only the refusing handler
        EXPECT_EQ (tries["bridge"].toString(), "TypeError") << report;  // not there for the frame at all
        EXPECT_EQ (tries["parent"].toString(), "SecurityError") << report;
        EXPECT_EQ (tries["document"].toString(), "SecurityError") << report;
    }

    EXPECT_EQ (kinds, (std::set<std::string> { "srcdoc", "data", "blob" }));
    EXPECT_TRUE (pageReports (host.processor, "foreign ").isEmpty());
    EXPECT_EQ (logLinesStartingWith ("web: refused a message posted outside the page's bridge (").size(), 3);

    // The page itself still calls as before.
    VelloraProcessor::tracksChanged();
    const auto version = juce::String (VelloraProcessor::getTracksVersion());
    EXPECT_TRUE (pumpUntil ([&] { return pageReports (host.processor, "tracks ").contains (version); }, 10000));
}

// A frame that floods the handler it can see fills no log: at most ten lines a second, and the
// rest only as a count.
TEST_F (EditorWindow, AFloodOfRefusedMessagesIsLoggedAsACount)
{
    const auto editor = std::unique_ptr<juce::AudioProcessorEditor> (host.processor.createEditor());
    ASSERT_TRUE (pumpUntil ([&] { return pageReady (host.processor); }, 30000));

    const auto logged = [] { return logLinesStartingWith ("web: refused a message posted outside the page's bridge (1 bytes)").size(); };
    const auto counted = []
    {
        int sum = 0;
        for (const auto& line : logLinesStartingWith ("web: refused "))
            if (line.endsWith (" more messages that were not logged one by one"))
                sum += line.getIntValue();
        return sum;
    };

    EditorPage::existing (host.processor)->web.emitEvent ("test_do", "flood");
    ASSERT_TRUE (pumpUntil ([&] { return logged() + counted() == 1000; }, 30000)) << logged() << " + " << counted();
    EXPECT_GE (logged(), 10);
    EXPECT_LE (logged(), 10 * (1 + logLinesStartingWith ("web: refused ").size() - logged()));
    EXPECT_TRUE (pageReports (host.processor, "foreign ").isEmpty());
}

// A request whose path no frame can carry fails in the page; the channel stays, and the next
// request is answered.
TEST_F (EditorWindow, ARequestPathTooLongForTheChannelFailsItsFetchAndTheNextOneWorks)
{
    const auto editor = std::unique_ptr<juce::AudioProcessorEditor> (host.processor.createEditor());
    ASSERT_TRUE (pumpUntil ([&] { return pageReady (host.processor); }, 30000));
    const int view = pageViewProcess (host.processor);

    EditorPage::existing (host.processor)->web.emitEvent ("test_do", "longPath");
    ASSERT_TRUE (pumpUntil ([&] { return pageReports (host.processor, "take ").size() == 1; }, 30000));

    EXPECT_EQ (pageReports (host.processor, "longpath "), juce::StringArray ("failed TypeError"));
    EXPECT_EQ (pageReports (host.processor, "take "), juce::StringArray ("ok 200"));
    EXPECT_EQ (logLinesStartingWith ("web: refused a request with a path of "),
               juce::StringArray ("1048587 bytes (the limit is 1048572)"));
    EXPECT_TRUE (logLinesStartingWith ("web: the view process ended").isEmpty());
    EXPECT_EQ (pageViewProcess (host.processor), view);
}

} // namespace
