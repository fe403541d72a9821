// A hostile web process against the real view: the forging extension (ForgingExtension.cpp),
// loaded beside the real take extension, sends the view forged messages, holds bodies without
// saying done and asks for more takes than it may. The view stays, logs each kind of refusal once,
// lets go of what a document held when it goes, and the page's next honest fetch gets the take.

#include "EditorWindowFixture.h"
#include "ViewProtocol.h"
#include "TakeBodies.h"
#include "TakeSignals.h"

#include <dirent.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <map>

using namespace vellora;
using namespace vellora::test;

namespace
{

constexpr int takeSamples = 48000 * 10;
const juce::String takeBytes (16 + 4 * 2 * takeSamples);

struct Forged
{
    juce::String row, name;
    juce::var parameters;   // GVariant text, or void for none
    int count = 1;
    juce::String mode;      // "none", "done", "twice" or "hold" (see ForgingExtension.cpp)
    int expect = 0;         // replies to wait for before the page reports
    juce::String thenName {};  // a message sent right after, in the same turn, when not empty
    juce::var thenParameters {};
};

void forge (web::BridgedBrowser& web, const Forged& forged)
{
    auto row = std::make_unique<juce::DynamicObject>();
    row->setProperty ("row", forged.row);
    row->setProperty ("name", forged.name);
    row->setProperty ("parameters", forged.parameters);
    row->setProperty ("count", forged.count);
    row->setProperty ("mode", forged.mode);
    row->setProperty ("expect", forged.expect);

    if (forged.thenName.isNotEmpty())
    {
        auto then = std::make_unique<juce::DynamicObject>();
        then->setProperty ("name", forged.thenName);
        then->setProperty ("parameters", forged.thenParameters);
        row->setProperty ("then", juce::var (then.release()));
    }

    web.emitEvent ("test_forge", juce::var (row.release()));
}

// The outcomes the page reported for a row ("body 3840016:1,error:1"), once they came.
juce::String forgedOutcomes (const VelloraProcessor& p, const juce::String& row, int timeoutMs = 60000)
{
    const auto prefix = "forged " + row + " ";
    pumpUntil ([&] { return pageReports (p, prefix).size() == 1; }, timeoutMs);
    const auto reports = pageReports (p, prefix);
    return reports.size() == 1 ? reports[0] : "(no report; the log says:\n" + getLogFile().loadFileAsString() + ")";
}

// Outcome counts from a report such as "body 3840016:12,refused:288".
std::map<juce::String, int> countsOf (const juce::String& outcomes)
{
    std::map<juce::String, int> counts;

    for (const auto& item : juce::StringArray::fromTokens (outcomes, ",", ""))
        counts[item.upToLastOccurrenceOf (":", false, false)] = item.fromLastOccurrenceOf (":", false, false).getIntValue();

    return counts;
}

// Whether `outcomes` is one of the alternatives in `expected` ("A or B").
bool isOneOf (const juce::String& outcomes, juce::String expected)
{
    for (;;)
    {
        if (outcomes == expected.upToFirstOccurrenceOf (" or ", false, false))
            return true;

        if (! expected.contains (" or "))
            return false;

        expected = expected.fromFirstOccurrenceOf (" or ", false, false);
    }
}

// Fetches the take as the page does and returns the byte count it reported (or the failure).
juce::String honestFetch (VelloraProcessor& p, int timeoutMs = 60000)
{
    const int before = pageReports (p, "fetch").size();
    EditorPage::existing (p)->web.emitEvent ("test_fetch", true);
    pumpUntil ([&] { return pageReports (p, "fetch").size() > before; }, timeoutMs);
    const auto reports = pageReports (p, "fetch");
    return reports.size() > before ? "fetch" + reports[before] : "(no answer in " + juce::String (timeoutMs) + " ms)";
}

// The page's web process: the view's child that runs WebKit's web process.
int webProcessOf (int view)
{
    for (const int child : childrenOf (view))
    {
        std::ifstream comm ("/proc/" + std::to_string (child) + "/comm");
        std::string name;

        if (std::getline (comm, name) && name.rfind ("WebKitWebProces", 0) == 0)
            return child;
    }

    return 0;
}

int descriptorsOf (int pid)
{
    int count = 0;

    if (auto* dir = opendir (("/proc/" + std::to_string (pid) + "/fd").c_str()))
    {
        while (auto* entry = readdir (dir))
            count += entry->d_name[0] != '.' ? 1 : 0;

        closedir (dir);
    }

    return count;
}

struct ForgingPage
{
    explicit ForgingPage (VelloraProcessor& p) : processor (p)
    {
        processor.installTake (makeTake (2, takeSamples));
        editor.reset (processor.createEditor());
    }

    // The page's document number `document` (1 for the first) is ready for forging.
    bool ready (int document = 1)
    {
        return pumpUntil ([&] { return pageReports (processor, "ready").size() == document
                                       && pageReports (processor, "forging loaded").size() == document; }, 30000);
    }

    web::BridgedBrowser& web() { return EditorPage::existing (processor)->web; }

    VelloraProcessor& processor;
    std::unique_ptr<juce::AudioProcessorEditor> editor;
};

// Every kind of forged message is answered as not handled, or refused, or (a take path that
// only reaches takes) served; floods add no more than one line per kind of note. The view
// stays, and the page's honest fetch still gets the whole take.
TEST_F (EditorWindow, ForgedMessagesLeaveTheViewAliveAndTheNextFetchWorking)
{
    ForgingPage page (host.processor);
    ASSERT_TRUE (page.ready());
    const int view = pageViewProcess (host.processor);
    ASSERT_EQ (honestFetch (host.processor), "fetched " + takeBytes);
    const auto linesBefore = logLinesStartingWith ("web: ").size();
    const auto descriptorsBefore = descriptorsOf (view);

    const juce::String body = "body " + takeBytes;
    const juce::String longPath = "($ticket, '/take" + juce::String::repeatedString ("a", 1 << 21) + "')";
    const std::vector<std::pair<Forged, juce::String>> rows {
        { { "nameless", "", {}, 1, "done", 1 }, "error:1" },
        { { "unknown", "vellora-surprise", "(uint32 1,)", 1, "done", 1 }, "error:1" },
        { { "take-without-parameters", "vellora-take", {}, 1, "done", 1 }, "error:1" },
        { { "take-without-ticket", "vellora-take", "('/take',)", 1, "done", 1 }, "error:1" },
        { { "take-wrong-types", "vellora-take", "(uint32 1, uint32 2)", 1, "done", 1 }, "error:1" },
        { { "take-ticket-zero", "vellora-take", "(uint64 0, '/take')", 1, "done", 1 }, "error:1" },
        { { "take-repeated-ticket", "vellora-take", "(uint64 4242, '/take')", 2, "done", 2 }, body + ":1,error:1" },
        { { "take-not-a-take", "vellora-take", "($ticket, '/index.html')", 1, "done", 1 }, "refused:1" },
        { { "take-empty-path", "vellora-take", "($ticket, '')", 1, "done", 1 }, "refused:1" },
        { { "take-relative-path", "vellora-take", "($ticket, 'take')", 1, "done", 1 }, "refused:1" },
        { { "take-control-characters", "vellora-take", "($ticket, '/take\\n\\r/x')", 1, "done", 1 }, "refused:1" },
        { { "take-path-too-long", "vellora-take", longPath, 1, "done", 1 }, "refused:1" },
        { { "take-climbing-path", "vellora-take", "($ticket, '/take/../../../etc/passwd')", 1, "done", 1 }, body + ":1" },
        { { "take-done-twice", "vellora-take", "($ticket, '/take')", 1, "twice", 1 }, body + ":1" },
        // Cancelled right after asking: answered at once as not found, unless the program's answer
        // came between the two messages.
        { { "take-cancelled", "vellora-take", "(uint64 5151, '/take')", 1, "done", 1, "vellora-take-cancel", "(uint64 5151,)" },
          "refused:1 or " + body + ":1" },
        { { "done-unknown-id", "vellora-take-done", "(uint32 999999,)", 1, "done", 1 }, "error:1" },
        { { "done-wrong-type", "vellora-take-done", "('x',)", 1, "done", 1 }, "error:1" },
        { { "cancel-unknown-ticket", "vellora-take-cancel", "(uint64 999999,)", 1, "done", 1 }, "error:1" },
        { { "cancel-wrong-type", "vellora-take-cancel", "(uint32 5,)", 1, "done", 1 }, "error:1" },
        { { "hello-with-parameters", "vellora-hello", "(uint32 1,)", 1, "done", 1 }, "error:1" },
        { { "take-with-descriptors", "vellora-take", "($ticket, '/take')", 200, "fds", 200 }, "error:200" },
        { { "flood-hello", "vellora-hello", {}, 10000, "none", 0 }, "" },
        { { "flood-nameless", "", {}, 10000, "none", 0 }, "" },
        { { "flood-unknown", "vellora-surprise", {}, 10000, "none", 0 }, "" },
        { { "flood-done", "vellora-take-done", "(uint32 7,)", 10000, "none", 0 }, "" },
        { { "flood-cancel", "vellora-take-cancel", "($ticket,)", 10000, "none", 0 }, "" },
        { { "flood-hostile-paths", "vellora-take", "($ticket, '/nothing')", 10000, "done", 10000 }, "refused:10000" },
    };

    for (const auto& [forged, expected] : rows)
    {
        forge (page.web(), forged);
        const auto outcomes = forgedOutcomes (host.processor, forged.row);
        EXPECT_TRUE (isOneOf (outcomes, expected)) << forged.row << ": " << outcomes << ", expected " << expected;
    }

    EXPECT_EQ (honestFetch (host.processor), "fetched " + takeBytes);
    EXPECT_EQ (pageViewProcess (host.processor), view);
    EXPECT_FALSE (processGone (view));
    EXPECT_TRUE (logLinesStartingWith ("web: the view process ended").isEmpty());
    EXPECT_LE (descriptorsOf (view), descriptorsBefore + 10);

    // About 60,000 forged messages; each kind of note at most once.
    const auto lines = logLinesStartingWith ("web: ");
    EXPECT_LE (lines.size() - linesBefore, 12) << lines.joinIntoString ("\n");
    EXPECT_EQ (logLinesStartingWith ("web: refused a message with no name").size(), 1);
}

// A web process that holds take bodies and never says done holds the program's body budget only
// as long as its document lives: after a reload, a navigation or the web process's end, the next
// honest fetch gets the take.
TEST_F (EditorWindow, BodiesHeldWithoutDoneAreLetGoWhenTheirDocumentGoes)
{
    const std::vector<juce::String> ways { "reload", "navigation", "web process ends" };

    for (const auto& way : ways)
    {
        VelloraProcessor processor (&VelloraEditorFactory::get());
        ForgingPage page (processor);
        ASSERT_TRUE (page.ready()) << way;
        const int view = pageViewProcess (processor);

        forge (page.web(), { "hold", "vellora-take", "($ticket, '/take')", 3, "hold", 1 });
        EXPECT_EQ (forgedOutcomes (processor, "hold"), "held " + takeBytes + ":1") << way;

        const auto left = std::chrono::steady_clock::now();

        if (way == "reload")
            page.web().emitEvent ("test_reload", true);
        else if (way == "navigation")
            page.web().emitEvent ("test_leave", true);
        else
            ASSERT_EQ (::kill (webProcessOf (view), SIGKILL), 0) << way;

        ASSERT_TRUE (page.ready (2)) << way;
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ (honestFetch (processor, 10000), "fetched " + takeBytes) << way;
        const auto fetched = std::chrono::steady_clock::now();

        using ms = std::chrono::milliseconds;
        std::cout << "[ figures  ] three bodies held, then " << way << ": the honest fetch took "
                  << std::chrono::duration_cast<ms> (fetched - asked).count() << " ms ("
                  << std::chrono::duration_cast<ms> (fetched - left).count() << " ms after the document went)" << std::endl;
    }
}

// Take requests beyond the cap are answered at once as not found and logged once; those within
// are served; the page's next fetch works.
TEST_F (EditorWindow, TakeRequestsBeyondTheCapAreRefused)
{
    ForgingPage page (host.processor);
    ASSERT_TRUE (page.ready());

    forge (page.web(), { "cap", "vellora-take", "($ticket, '/take')", 300, "done", 300 });
    auto counts = countsOf (forgedOutcomes (host.processor, "cap", 120000));
    EXPECT_GE (counts["refused"], 1);
    EXPECT_LE (counts["refused"], 300 - 1);
    EXPECT_EQ (counts["refused"] + counts["body " + takeBytes], 300);
    EXPECT_EQ (logLinesStartingWith ("web: refused take requests beyond " + juce::String ((int) vellora::view::maxOutstandingTakes)).size(), 1);

    EXPECT_EQ (honestFetch (host.processor), "fetched " + takeBytes);
}

} // namespace
