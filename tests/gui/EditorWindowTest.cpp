// The editor window and its page with a real embedded browser: needs a display (run under Xvfb).
// No window of this process is put on the screen; the browser runs in its own child process.
#include "EditorPage.h"
#include "VelloraEditor.h"
#include "TestHost.h"

#include <httplib.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

using namespace vellora;
using vellora::test::pumpUntil;

namespace
{

juce::StringArray logLinesStartingWith (const juce::String& prefix)
{
    juce::StringArray lines, matching;
    lines.addLines (getLogFile().loadFileAsString());

    for (const auto& line : lines)
        if (line.fromFirstOccurrenceOf ("  ", false, false).startsWith (prefix))
            matching.add (line);

    return matching;
}

// Reads a page's event stream, as the page's own script does, and keeps the data lines.
struct EventStream
{
    explicit EventStream (const juce::String& root)
    {
        const auto hostAndPort = root.fromFirstOccurrenceOf ("http://", false, false).upToFirstOccurrenceOf ("/", false, false);
        const auto path = root.fromFirstOccurrenceOf (hostAndPort, false, false) + "__bridge__/events";
        http = std::make_unique<httplib::Client> (hostAndPort.upToFirstOccurrenceOf (":", false, false).toStdString(),
                                                  hostAndPort.fromFirstOccurrenceOf (":", false, false).getIntValue());
        reader = std::thread ([this, path = path.toStdString()]
        {
            http->Get (path.c_str(), [this] (const char* data, size_t length)
            {
                const std::lock_guard<std::mutex> hold (lock);
                received.append (data, length);
                return ! stopping;
            });
        });
    }

    ~EventStream()
    {
        stopping = true;
        http->stop();
        reader.join();
    }

    // The payload of the latest event with that name, or void.
    juce::var latest (const juce::String& eventId)
    {
        juce::StringArray lines;
        {
            const std::lock_guard<std::mutex> hold (lock);
            lines.addLines (juce::String (received));
        }

        for (int i = lines.size(); --i >= 0;)
            if (lines[i].startsWith ("data: "))
                if (const auto event = juce::JSON::parse (lines[i].substring (6)); event["eventId"] == eventId)
                    return event["payload"];

        return {};
    }

    std::unique_ptr<httplib::Client> http;
    std::mutex lock;
    std::string received;
    std::atomic<bool> stopping { false };
    std::thread reader;
};

struct EditorWindow : ::testing::Test
{
    void SetUp() override { getLogFile().deleteFile(); }

    test::TestHost host;
};

TEST_F (EditorWindow, KeepsOnePageAndItsSizeAcrossOpenings)
{
    auto editor = std::unique_ptr<juce::AudioProcessorEditor> (host.processor.createEditor());
    EXPECT_EQ (editor->getWidth(), 1280);
    EXPECT_EQ (editor->getHeight(), 780);

    auto* constrainer = editor->getConstrainer();
    ASSERT_NE (constrainer, nullptr);
    EXPECT_EQ (constrainer->getMinimumWidth(), 720);
    EXPECT_EQ (constrainer->getMinimumHeight(), 420);
    EXPECT_EQ (constrainer->getMaximumWidth(), 4000);
    EXPECT_EQ (constrainer->getMaximumHeight(), 3000);

    auto* web = &host.processor.getExistingPage()->web;
    EXPECT_EQ (web->getParentComponent(), editor.get());
    editor->setSize (1000, 600);
    EXPECT_EQ (web->getBounds(), juce::Rectangle<int> (0, 0, 1000, 600));

    editor.reset();
    EXPECT_EQ (web->getParentComponent(), nullptr);
    EXPECT_TRUE (web->isVisible());

    editor.reset (host.processor.createEditor());
    EXPECT_EQ (editor->getWidth(), 1000);
    EXPECT_EQ (editor->getHeight(), 600);
    EXPECT_EQ (&host.processor.getExistingPage()->web, web);
    editor.reset();

    EXPECT_EQ (logLinesStartingWith ("web: page made, files in ").size(), 1);
    EXPECT_EQ (logLinesStartingWith ("web: window opened").size(), 2);
}

TEST_F (EditorWindow, PageLoadsAndItsLogLinesHideTheToken)
{
    const auto editor = std::unique_ptr<juce::AudioProcessorEditor> (host.processor.createEditor());
    const auto root = host.processor.getExistingPage()->web.getResourceProviderRoot();
    const auto token = root.fromLastOccurrenceOf (":", false, false).fromFirstOccurrenceOf ("/", false, false).upToFirstOccurrenceOf ("/", false, false);

    ASSERT_TRUE (pumpUntil ([] { return ! logLinesStartingWith ("web: served index.html (").isEmpty(); }, 30000));
    ASSERT_TRUE (pumpUntil ([] { return ! logLinesStartingWith ("web: loaded http://127.0.0.1:").isEmpty(); }, 30000));

    ASSERT_EQ (token.length(), 32);
    EXPECT_FALSE (getLogFile().loadFileAsString().contains (token));
    EXPECT_TRUE (logLinesStartingWith ("web: loaded http://127.0.0.1:")[0].endsWith ("/TOKEN/"));
    EXPECT_TRUE (logLinesStartingWith ("web: page made, files in ")[0].endsWith (", options supported: yes"));
}

TEST_F (EditorWindow, StatusEventWhileOpenAndTracksEventAlsoWhenClosed)
{
    auto editor = std::unique_ptr<juce::AudioProcessorEditor> (host.processor.createEditor());
    EventStream page (host.processor.getExistingPage()->web.getResourceProviderRoot());

    ASSERT_TRUE (pumpUntil ([&] { return page.latest ("kq_status").isObject(); }, 10000));
    const auto status = page.latest ("kq_status");
    const auto* properties = &status.getDynamicObject()->getProperties();
    const char* keys[] = { "transfer", "take", "playing", "preview", "t", "bpm", "takeBpm", "recorded", "rev" };

    ASSERT_EQ (properties->size(), 9);
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ (properties->getName (i).toString(), keys[i]);

    EXPECT_EQ ((int) status["transfer"], 0);
    EXPECT_EQ ((int) status["take"], 0);
    EXPECT_FALSE ((bool) status["playing"]);
    EXPECT_TRUE (status["t"].isVoid());
    EXPECT_EQ ((double) status["takeBpm"], 0.0);
    EXPECT_EQ ((int) status["rev"], VelloraProcessor::getTracksVersion());

    editor.reset();
    VelloraProcessor::tracksChanged();
    const auto version = VelloraProcessor::getTracksVersion();
    EXPECT_TRUE (pumpUntil ([&] { return (int) page.latest ("kq_tracks") == version; }, 10000));
}

} // namespace
