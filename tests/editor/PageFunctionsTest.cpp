/*
 * Tests the functions that makePageFunctions builds for one processor. Page calls each one the way
 * the browser layer does, then the tests check the value given to the completion callback and the
 * effect on one or more TestHost processors. Page keeps the returned list in order for the
 * registration test and a map by name for calls, and each call checks that its completion ran
 * exactly once. Several tests create more than one TestHost so that functions taking an instance
 * id, or acting on every instance, can be seen to reach other processors and leave the rest alone.
 * The log tests read Vellora.log from the folder of the PageLog fixture's PrivateLog.
 */
#include "PrivateLog.h"
#include "PageFunctions.h"
#include "TestHost.h"
#include "TakeFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>

using namespace vellora;
using namespace vellora::test;

namespace
{

using Args = juce::Array<juce::var>;

// The page's functions of one processor, called the way the browser layer calls them.
struct Page
{
    // Members are built in declaration order, so browser exists before makePageFunctions receives
    // it; moving functions above browser would pass an unconstructed component.
    explicit Page (VelloraProcessor& p) : functions (makePageFunctions (p, browser))
    {
        // Copies each function into byName for lookup by text; a repeated name would keep only the
        // last entry.
        for (auto& [name, function] : functions)
            byName[name.toString()] = function;
    }

    // Calls a function and checks that it completed exactly once before returning.
    juce::var call (const juce::String& name, const Args& args = {})
    {
        int completions = 0;
        juce::var result;
        // at throws for a name that was never registered, so a misspelt name fails the test
        // instead of calling nothing.
        byName.at (name) (args, [&] (juce::var v) { ++completions; result = v; });
        EXPECT_EQ (completions, 1) << name;
        return result;
    }

    juce::Component browser;  // never given a parent: no editor window holds it
    std::vector<std::pair<juce::Identifier, PageFunction>> functions;
    // Filled once in the constructor and read only by call.
    std::map<juce::String, PageFunction> byName;
};

// Encodes a literal byte list as Base64, the text form in which kq_audition receives its samples.
juce::String base64Of (std::initializer_list<unsigned char> bytes)
{
    const std::vector<unsigned char> raw (bytes);
    return juce::Base64::toBase64 (raw.data(), raw.size());
}

// Returns an object's property names in stored order, so a test can check which keys a reply has
// and in what order; the argument must hold a DynamicObject.
juce::StringArray keysOf (const juce::var& object)
{
    juce::StringArray keys;
    for (const auto& property : object.getDynamicObject()->getProperties())
        keys.add (property.name.toString());
    return keys;
}

} // namespace

// The joined names pin both the thirteen registered functions and the order in which
// makePageFunctions returns them.
TEST (PageFunctions, AreRegisteredInThePagesOrder)
{
    TestHost host;
    Page page (host.processor);
    juce::StringArray names;

    for (const auto& entry : page.functions)
        names.add (entry.first.toString());

    EXPECT_EQ (names.joinIntoString (" "),
               "kq_hello kq_tracks kq_transfer kq_edits kq_log kq_parts kq_hear kq_save "
               "kq_audition kq_detune kq_space kq_preview kq_stop_audition");
}

TEST (PageFunctions, HelloReportsTakeSessionVersionAndRevision)
{
    TestHost host;
    Page page (host.processor);

    const auto fresh = page.call ("kq_hello");
    // keysOf also fixes the order of the keys: take, session, version, rev.
    EXPECT_EQ (keysOf (fresh).joinIntoString (","), "take,session,version,rev");
    EXPECT_EQ ((int) fresh["take"], 0);
    EXPECT_EQ (fresh["session"].toString(), "");
    // A fresh processor reports its session as an empty string, not as void.
    EXPECT_TRUE (fresh["session"].isString());
    EXPECT_EQ (fresh["version"].toString(), juce::String (VELLORA_VERSION));
    EXPECT_EQ ((int) fresh["rev"], VelloraProcessor::getTracksVersion());
    EXPECT_GE ((int) fresh["rev"], 1);

    // After one giveTake the take count reads 1, and the session comes back exactly as setSession
    // stored it.
    giveTake (host.processor, makeTake (2, 1000));
    host.processor.setSession ("{\"a\":1}");
    const auto later = page.call ("kq_hello");
    EXPECT_EQ ((int) later["take"], 1);
    EXPECT_EQ (later["session"].toString(), "{\"a\":1}");
}

TEST (PageFunctions, TransferArmsThenDisarmsWhileTheHostIsStopped)
{
    TestHost host;
    Page page (host.processor);

    // Each call toggles the state: the first answers 1 and arms, and one processed block on a
    // stopped host keeps it armed; the second answers 0 and returns to idle.
    EXPECT_EQ (page.call ("kq_transfer"), juce::var (1));
    host.process();  // a stopped host leaves it armed
    EXPECT_EQ (host.processor.getTransferState(), TransferState::armed);
    EXPECT_EQ (page.call ("kq_transfer"), juce::var (0));
    EXPECT_EQ (host.processor.getTransferState(), TransferState::idle);
}

TEST (PageFunctions, EditsPartsAndSaveActOnlyOnTheNamedInstance)
{
    TestHost own, other;
    Page page (own.processor);
    giveTake (own.processor, makeTake (1, 4800));
    giveTake (other.processor, makeTake (1, 4800));
    const int otherId = other.processor.getInstanceId();
    // One edit for part "7", reused for every call below.
    const auto edits = listOf ({ editObject ("7", { 1000, -1000, 1000 }, 1.0, 10) });

    // Numbers that name no instance, the page's own included by 0, change nothing.
    for (const auto& nobody : { juce::var (0), juce::var (-1), juce::var (1.0e300), juce::var ("x"),
                                juce::var ((juce::int64) otherId + ((juce::int64) 1 << 32)), juce::var() })
    {
        // Among the ids tried is otherId plus 2^32, which equals otherId once cut to 32 bits; like
        // 0, -1, 1e300, text and void, it must reach no processor, while the functions still
        // answer true or an empty array.
        EXPECT_EQ (page.call ("kq_edits", { nobody, edits, false }), juce::var (true));
        EXPECT_EQ (page.call ("kq_save", { nobody, "lost" }), juce::var (true));
        const auto ids = page.call ("kq_parts", { nobody });
        ASSERT_TRUE (ids.isArray());
        EXPECT_EQ (ids.size(), 0);
    }

    for (auto* p : { &own.processor, &other.processor })
    {
        // Neither processor changed: no parts, an empty session, and still hearing the edited
        // take.
        EXPECT_TRUE (p->getPartIds().isEmpty());
        EXPECT_EQ (p->getSession(), "");
        EXPECT_TRUE (p->getHearEdited());
    }

    // Naming otherId from own's page reaches the other processor; the false third argument shows
    // up as getHearEdited false there, and own gains no parts.
    EXPECT_EQ (page.call ("kq_edits", { otherId, edits, false }), juce::var (true));
    EXPECT_EQ (page.call ("kq_parts", { otherId }), juce::var (Args { "7" }));
    EXPECT_FALSE (other.processor.getHearEdited());
    EXPECT_TRUE (own.processor.getPartIds().isEmpty());

    // The id may also arrive as text; only other's session changes.
    EXPECT_EQ (page.call ("kq_save", { juce::String (otherId), "{\"v\":2}" }), juce::var (true));
    EXPECT_EQ (other.processor.getSession(), "{\"v\":2}");
    EXPECT_EQ (own.processor.getSession(), "");

    // Missing arguments: no list erases the parts, no text empties the session.
    page.call ("kq_edits", { otherId });
    // An id with no list clears other's parts instead of being ignored, and an id with no text
    // clears its session.
    EXPECT_EQ (page.call ("kq_parts", { otherId }).size(), 0);
    page.call ("kq_save", { otherId });
    EXPECT_EQ (other.processor.getSession(), "");
    // The renders started by these edits must finish within waitForRenders.
    EXPECT_TRUE (waitForRenders (other.processor));
}

TEST (PageFunctions, HearSwitchesEveryInstanceBetweenTakeAndEditedTake)
{
    TestHost first, second, third;
    Page page (second.processor);
    giveTake (first.processor, makeTake (1, 4800));
    giveTake (third.processor, makeTake (2, 4800));

    for (auto* p : { &first.processor, &third.processor })
    {
        // Each take gets an edit with hear set to true; once rendered, each processor publishes
        // its edited take, the state the switch is measured from.
        p->setEdits (listOf ({ editObject ("1", { 3000, 3000, 3000 }, 1.0, 5) }), true);
        ASSERT_TRUE (waitForRenders (*p));
        ASSERT_NE (p->getEdited(), nullptr);
        ASSERT_EQ (p->getPublished(), p->getEdited().get());
    }

    // kq_hear takes no instance id and acts on every processor, including the page's own.
    EXPECT_EQ (page.call ("kq_hear", { false }), juce::var (true));

    for (auto* p : { &first.processor, &third.processor })
    {
        EXPECT_FALSE (p->getHearEdited());
        EXPECT_EQ (p->getPublished(), p->getTake().get());
    }

    EXPECT_FALSE (second.processor.getHearEdited());  // no take: only the flag
    EXPECT_EQ (second.processor.getPublished(), nullptr);

    page.call ("kq_hear", { true });

    for (auto* p : { &first.processor, &third.processor })
        EXPECT_EQ (p->getPublished(), p->getEdited().get());

    EXPECT_TRUE (second.processor.getHearEdited());

    page.call ("kq_hear");  // missing reads as false
    EXPECT_EQ (first.processor.getPublished(), first.processor.getTake().get());
}

TEST (PageFunctions, AuditionHandsOverDecodedSnippetsAndResetsTheDetune)
{
    // A 48000 Hz host with 256-sample blocks; renderSilentInput clears the buffer before
    // processing, so any magnitude it reports comes from the audition.
    TestHost host (48000.0, 256);
    Page page (host.processor);
    auto& p = host.processor;
    auto renderSilentInput = [&host]
    {
        host.buffer.clear();
        host.process();
        return host.buffer.getMagnitude (0, 0, host.buffer.getNumSamples());
    };

    // A detune and a stop are sent before any snippet; isStopping shows that the stop took effect.
    page.call ("kq_detune", { 100.0 });
    page.call ("kq_stop_audition");
    ASSERT_TRUE (p.getAudition().isStopping());

    // Five bytes: two samples, the fifth byte ignored; rate and scale as given.
    EXPECT_EQ (page.call ("kq_audition", { 22050.0, 0.5, base64Of ({ 0xff, 0x7f, 0x01, 0x80, 0x55 }) }), juce::var (true));
    ASSERT_NE (p.getAudition().getPublished(), nullptr);
    // The expected samples are the two 16-bit values times 0.5 / 32767, compared exactly as
    // floats.
    EXPECT_EQ (p.getAudition().getPublished()->samples, (std::vector<float> { 32767.0f * (0.5f / 32767.0f), -32767.0f * (0.5f / 32767.0f) }));
    EXPECT_EQ (p.getAudition().getPublished()->sampleRate, 22050.0);
    EXPECT_EQ (p.getAudition().getDetune(), 0.0);  // a detune sent before the snippet does not reach it
    // Handing over a new snippet clears the stopping state.
    EXPECT_FALSE (p.getAudition().isStopping());

    page.call ("kq_detune", { -250.5 });
    EXPECT_EQ (p.getAudition().getDetune(), -250.5);

    // A long snippet sounds; one decoded byte hands over an empty snippet that silences it.
    std::vector<unsigned char> loud;
    // Each little-endian pair is 16384, about 0.5 of full scale at scale 1.0, so the rendered
    // block must exceed 0.4.
    for (int i = 0; i < 4000; ++i) { loud.push_back (0x00); loud.push_back (0x40); }
    page.call ("kq_audition", { 48000.0, 1.0, juce::Base64::toBase64 (loud.data(), loud.size()) });
    EXPECT_GT (renderSilentInput(), 0.4f);

    // "AA==" decodes to a single byte, too short for a sample, so the published snippet is empty
    // and the next block is silent.
    page.call ("kq_audition", { 48000.0, 1.0, "AA==" });
    EXPECT_TRUE (p.getAudition().getPublished()->samples.empty());
    EXPECT_EQ (renderSilentInput(), 0.0f);

    // Missing arguments: an empty snippet at rate 0.
    page.call ("kq_audition");
    EXPECT_TRUE (p.getAudition().getPublished()->samples.empty());
    EXPECT_EQ (p.getAudition().getPublished()->sampleRate, 0.0);
    EXPECT_EQ (renderSilentInput(), 0.0f);
}

TEST (PageFunctions, PreviewStartsEveryInstanceAtTheEarliestTakeAndStops)
{
    TestHost early, late, empty;
    Page page (empty.processor);
    // The earlier take starts at 4.0; every processor seeks there, including the one with no take
    // whose page made the call.
    giveTake (late.processor, makeTake (1, 48000, 48000.0, 8.0));
    giveTake (early.processor, makeTake (1, 48000, 48000.0, 4.0));

    // Argument 0 starts the preview and -1 stops it.
    EXPECT_EQ (page.call ("kq_preview", { 0 }), juce::var (true));

    for (auto* p : { &early.processor, &late.processor, &empty.processor })
    {
        EXPECT_TRUE (p->isPreviewing());
        EXPECT_DOUBLE_EQ (p->getPreviewSeek(), 4.0);
    }

    EXPECT_EQ (page.call ("kq_preview", { -1 }), juce::var (true));

    for (auto* p : { &early.processor, &late.processor, &empty.processor })
        EXPECT_FALSE (p->isPreviewing());

    // Each non-finite argument must stop a preview that 0.5 has just restarted.
    for (const auto& unplaceable : { std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity() })
    {
        page.call ("kq_preview", { 0.5 });
        ASSERT_TRUE (early.processor.isPreviewing());
        page.call ("kq_preview", { unplaceable });
        EXPECT_FALSE (early.processor.isPreviewing());
    }
}

TEST (PageFunctions, TracksListsEveryInstanceWithTheOwnOneMarked)
{
    TestHost own, other;
    Page page (own.processor);

    // At least own and other are listed; exactly one entry has self set, and its id is the page's
    // own.
    const auto tracks = page.call ("kq_tracks");
    ASSERT_TRUE (tracks.isArray());
    int selves = 0;

    for (const auto& track : *tracks.getArray())
        if ((bool) track["self"])
        {
            ++selves;
            EXPECT_EQ ((int) track["id"], own.processor.getInstanceId());
        }

    EXPECT_EQ (selves, 1);
    EXPECT_GE (tracks.size(), 2);
}

TEST (PageFunctions, SpaceWithoutAnEditorWindowSendsNothingAndAnswersTrue)
{
    TestHost host;
    Page page (host.processor);
    // A browser with no peer has no window to send to, yet the call still completes with true.
    EXPECT_EQ (page.browser.getPeer(), nullptr);
    EXPECT_EQ (page.call ("kq_space", { 1, "x" }), juce::var (true));
}

namespace
{
// A private log file for the page's own lines.
struct PageLog : ::testing::Test
{
    // log is declared first, so it exists before folder binds a reference to the folder it
    // reports.
    vellora::test::PrivateLog log;
    const juce::File& folder = log.getFolder();
};
} // namespace

TEST_F (PageLog, LogWritesThePagesTextAsOneLine)
{
    TestHost host;
    Page page (host.processor);

    // Text, a number and a missing argument each give one log line; 42 is logged as its text and
    // the missing argument as an empty message.
    EXPECT_EQ (page.call ("kq_log", { "ready 3" }), juce::var (true));
    EXPECT_EQ (page.call ("kq_log", { 42 }), juce::var (true));
    EXPECT_EQ (page.call ("kq_log"), juce::var (true));

    // The time stamp is the text before the first double space, so fromFirstOccurrenceOf leaves
    // "page: ..." behind.
    const auto lines = juce::StringArray::fromLines (folder.getChildFile ("Vellora.log").loadFileAsString());
    juce::StringArray messages;
    for (const auto& line : lines)
        if (line.contains ("  page: ") || line.endsWith ("  page:"))
            messages.add (line.fromFirstOccurrenceOf ("  ", false, false));

    EXPECT_EQ (messages, juce::StringArray ({ "page: ready 3", "page: 42", "page: " }));
}

// A page message may bring hundreds of mebibytes; the log line keeps the start and the size.
TEST_F (PageLog, LogCutsALongTextAndSaysHowLongItWas)
{
    TestHost host;
    Page page (host.processor);
    // 50000 repeats of "ab" make 100000 bytes; the logged line keeps the first 65536 characters
    // and appends the full byte count, and trimEnd removes the line ending.
    const auto text = juce::String::repeatedString ("ab", 50000);

    EXPECT_EQ (page.call ("kq_log", { text }), juce::var (true));

    const auto logged = folder.getChildFile ("Vellora.log").loadFileAsString().fromFirstOccurrenceOf ("  page: ", false, false).trimEnd();
    EXPECT_EQ (logged, text.substring (0, 65536) + " ... (100000 bytes in all)");
}

TEST (PageFunctions, OddArgumentsCompleteOnceWithTheUsualValue)
{
    TestHost host;
    Page page (host.processor);
    giveTake (host.processor, makeTake (1, 2000));
    const int self = host.processor.getInstanceId();

    // 200 levels of nested arrays, passed to functions that expect plain values.
    auto deep = juce::var (Args {});
    for (int i = 0; i < 200; ++i)
        deep = juce::var (Args { deep });

    // The lists are: empty; non-finite and huge numbers; an empty string, an empty object, the
    // deep array and a boolean; long Base64-like and digit texts with -0.0.
    const Args oddLists[] = {
        {},
        { std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::infinity(), 1.0e308 },
        { "", juce::var (new juce::DynamicObject()), deep, true },
        { juce::String::repeatedString ("A/+=", 5000), juce::String::repeatedString ("9", 400), -0.0 },
    };

    for (const auto& args : oddLists)
        for (const auto& [name, function] : page.functions)
        {
            if (name == juce::Identifier ("kq_edits") || name == juce::Identifier ("kq_save"))
                continue;  // checked below on a known instance

            const auto result = page.call (name.toString(), args);
            // A void result would mean the completion was handed nothing.
            EXPECT_FALSE (result.isVoid()) << name.toString();
        }

    // A valid take and its stored state survive every odd list aimed at other numbers.
    for (const auto& args : oddLists)
    {
        // The first argument read as an instance id; a list that happens to name this processor is
        // skipped, so the calls below aim only at other numbers.
        if (intArgument (args, 0) == self)
            continue;
        page.call ("kq_edits", args);
        page.call ("kq_save", args);
    }

    // Take version 1 and an empty session show that none of those calls reached this processor.
    EXPECT_EQ (host.processor.getTakeVersion(), 1);
    EXPECT_EQ (host.processor.getSession(), "");
    EXPECT_TRUE (waitForRenders (host.processor));
}
