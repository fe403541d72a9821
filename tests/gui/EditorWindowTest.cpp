// Opening and closing the editor, the events its page receives, and a view process that ends
// with its processor.

#include "EditorWindowFixture.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

using namespace vellora;
using namespace vellora::test;

namespace
{

// The first opening takes the default 1280 by 780. After the editor closes, the same web component
// is kept and stays visible, and the next editor reopens at the last size set, 1000 by 600.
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

    // The pointer is kept so that, after the editor is destroyed and remade, the test can check
    // that the page is the same object and was not rebuilt.
    auto* web = &EditorPage::existing (host.processor)->web;
    EXPECT_EQ (web->getParentComponent(), editor.get());
    editor->setSize (1000, 600);
    EXPECT_EQ (web->getBounds(), juce::Rectangle<int> (0, 0, 1000, 600));

    editor.reset();
    EXPECT_EQ (web->getParentComponent(), nullptr);
    EXPECT_TRUE (web->isVisible());

    editor.reset (host.processor.createEditor());
    EXPECT_EQ (editor->getWidth(), 1000);
    EXPECT_EQ (editor->getHeight(), 600);
    EXPECT_EQ (&EditorPage::existing (host.processor)->web, web);
    editor.reset();

    // One "page made" line against two "window opened" lines shows that the page outlives its
    // first editor.
    EXPECT_EQ (logLinesStartingWith ("web: page made, files in ").size(), 1);
    EXPECT_EQ (logLinesStartingWith ("web: window opened").size(), 2);
}

TEST_F (EditorWindow, PageLoadsFromTheResourceProviderRootAndLogsItsAddresses)
{
    const auto editor = std::unique_ptr<juce::AudioProcessorEditor> (host.processor.createEditor());
    EXPECT_EQ (EditorPage::existing (host.processor)->web.getResourceProviderRoot(), "juce://juce.backend/");

    // Each wait allows 30 s, since a real view process has to start and load the page.
    ASSERT_TRUE (pumpUntil ([] { return ! logLinesStartingWith ("web: served index.html (").isEmpty(); }, 30000));
    ASSERT_TRUE (pumpUntil ([] { return ! logLinesStartingWith ("web: loaded juce://juce.backend/").isEmpty(); }, 30000));
    // Exactly one loading line, and it names the provider root itself rather than any file under
    // it.
    EXPECT_EQ (logLinesStartingWith ("web: loading "), juce::StringArray ("juce://juce.backend/"));
    EXPECT_TRUE (logLinesStartingWith ("web: page made, files in ")[0].endsWith (", options supported: yes"));
}

TEST_F (EditorWindow, StatusEventWhileOpenAndTracksEventAlsoWhenClosed)
{
    auto editor = std::unique_ptr<juce::AudioProcessorEditor> (host.processor.createEditor());
    ASSERT_TRUE (pumpUntil ([&] { return ! pageReports (host.processor, "status ").isEmpty(); }, 30000));

    const auto status = juce::JSON::parse (pageReports (host.processor, "status ")[0]);
    ASSERT_TRUE (status.isObject());
    const auto& properties = status.getDynamicObject()->getProperties();
    const char* keys[] = { "transfer", "take", "playing", "preview", "t", "bpm", "takeBpm", "recorded", "rev" };

    // Both the count and the order of the names are checked, so adding, dropping or reordering a
    // status key fails here.
    ASSERT_EQ (properties.size(), 9);
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ (properties.getName (i).toString(), keys[i]);

    // A fresh host has neither a transfer nor a take, so these read as zero, and "t" is void.
    EXPECT_EQ ((int) status["transfer"], 0);
    EXPECT_EQ ((int) status["take"], 0);
    EXPECT_FALSE ((bool) status["playing"]);
    EXPECT_TRUE (status["t"].isVoid());
    EXPECT_EQ ((double) status["takeBpm"], 0.0);
    EXPECT_EQ ((int) status["rev"], VelloraProcessor::getTracksVersion());

    ASSERT_TRUE (pumpUntil ([&] { return pageReady (host.processor); }, 30000));
    // The editor is closed before the tracks version changes, so the report has to come from a
    // page whose editor is gone.
    editor.reset();
    VelloraProcessor::tracksChanged();
    const auto version = juce::String (VelloraProcessor::getTracksVersion());
    EXPECT_TRUE (pumpUntil ([&] { return pageReports (host.processor, "tracks ").contains (version); }, 10000));
}

// Every change of the tracks version is delivered once to every page, also to the page of a
// closed editor, and carries the version current at delivery. An instance that leaves raises
// the version once more; the pages that remain get that delivery, the leaving one's page is gone.
TEST_F (EditorWindow, TracksEventReachesEveryPageOncePerChange)
{
    // The second host is held by pointer so it can be destroyed in the middle of the test.
    auto second = std::make_unique<test::TestHost> (VelloraEditorFactory::get());
    test::TestHost third { VelloraEditorFactory::get() };
    std::vector<VelloraProcessor*> processors { &host.processor, &second->processor, &third.processor };
    std::vector<std::unique_ptr<juce::AudioProcessorEditor>> editors;

    for (auto* p : processors)
        editors.emplace_back (p->createEditor());

    ASSERT_TRUE (pumpUntil ([&] { return std::all_of (processors.begin(), processors.end(), [] (auto* p) { return pageReady (*p); }); }, 30000));
    editors[2].reset();  // the third page stays loaded with its editor closed

    // Deliveries of the instances' own joining may still reach pages that were loading; count
    // only what comes after them.
    pumpFor (500);
    // The reports each page has already logged are counted, so that tracksOf returns only the
    // later ones.
    std::map<VelloraProcessor*, int> seenBefore;
    for (auto* p : processors)
        seenBefore[p] = pageReports (*p, "tracks ").size();

    const auto tracksOf = [&] (VelloraProcessor* p)
    {
        auto all = pageReports (*p, "tracks ");
        all.removeRange (0, seenBefore[p]);
        return all;
    };

    // Two changes before the message thread runs: two deliveries, both with the newest version.
    VelloraProcessor::tracksChanged();
    VelloraProcessor::tracksChanged();
    const auto newest = juce::String (VelloraProcessor::getTracksVersion());
    // First the test waits for at least two deliveries per page, then pumps for a while longer, so
    // a third delivery would show up and fail the equality below.
    ASSERT_TRUE (pumpUntil ([&] { return std::all_of (processors.begin(), processors.end(), [&] (auto* p) { return tracksOf (p).size() >= 2; }); }, 10000));
    pumpFor (300);

    for (auto* p : processors)
        EXPECT_EQ (tracksOf (p), juce::StringArray (newest, newest)) << p->getInstanceId();

    // The second instance leaves.
    const auto leavingId = processors[1]->getInstanceId();
    // The leaving page's count before the two changes is taken; its total must end exactly two
    // above that, with nothing from its own leaving.
    const auto leavingBefore = seenBefore[processors[1]];
    editors[1].reset();
    second.reset();
    const auto afterLeaving = juce::String (VelloraProcessor::getTracksVersion());
    EXPECT_NE (afterLeaving, newest);
    ASSERT_TRUE (pumpUntil ([&] { return tracksOf (processors[0]).size() == 3 && tracksOf (processors[2]).size() == 3; }, 10000));
    pumpFor (300);

    for (auto* p : { processors[0], processors[2] })
        EXPECT_EQ (tracksOf (p), juce::StringArray (newest, newest, afterLeaving)) << p->getInstanceId();

    // The leaving processor no longer exists, so its reports are matched through its saved id
    // instead of through pageReports.
    EXPECT_EQ (logLinesStartingWith ("page: " + juce::String (leavingId) + " tracks ").size(), leavingBefore + 2);
}

// Socket inodes of the process's descriptors.
std::set<std::string> ownSocketInodes()
{
    // Each descriptor's link target reads "socket:[N]" for a socket. substr(8, size − 9) drops the
    // 8-character prefix and the closing bracket: "socket:[12345]" (14 characters) gives substr(8,
    // 5), which is "12345".
    std::set<std::string> inodes;

    if (auto* dir = opendir ("/proc/self/fd"))
    {
        while (auto* entry = readdir (dir))
        {
            // readlink does not write a terminating zero; the zeroed buffer and the limit of size
            // − 1 keep target terminated.
            char target[256] = {};
            const auto path = std::string ("/proc/self/fd/") + entry->d_name;

            if (readlink (path.c_str(), target, sizeof (target) - 1) > 0 && std::string (target).rfind ("socket:[", 0) == 0)
                inodes.insert (std::string (target).substr (8, std::string (target).size() - 9));
        }

        closedir (dir);
    }

    return inodes;
}

// Inodes of listening sockets of every kind the system lists: TCP in state LISTEN (0A), UDP
// sockets bound to a port (every one listens), Unix sockets that accept connections.
std::set<std::string> listeningInodes()
{
    std::set<std::string> inodes;

    // These tables list the sockets of the whole network namespace, not just this process's. The
    // test therefore intersects them with ownSocketInodes.
    for (const auto* table : { "tcp", "tcp6", "udp", "udp6" })
    {
        std::ifstream file (std::string ("/proc/self/net/") + table);
        std::string line;
        // The first line of each table is a header and is skipped; the inode is the tenth column
        // read.
        std::getline (file, line);

        while (std::getline (file, line))
        {
            std::istringstream fields (line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;

            if (table[0] == 'u' || state == "0A")
                inodes.insert (inode);
        }
    }

    std::ifstream unixTable ("/proc/self/net/unix");
    std::string line;
    std::getline (unixTable, line);

    while (std::getline (unixTable, line))
    {
        std::istringstream fields (line);
        std::string slot, refs, protocol, flags, type, state, inode;
        fields >> slot >> refs >> protocol >> flags >> type >> state >> inode;

        // The flags column is hexadecimal, which is why it is parsed with base 16.
        if ((std::stoul (flags, nullptr, 16) & 0x10000) != 0)  // accepts connections
            inodes.insert (inode);
    }

    return inodes;
}

TEST_F (EditorWindow, NoSocketListensWhileAPageIsOpen)
{
    const auto editor = std::unique_ptr<juce::AudioProcessorEditor> (host.processor.createEditor());
    ASSERT_TRUE (pumpUntil ([&] { return pageReady (host.processor); }, 30000));

    const auto own = ownSocketInodes();
    ASSERT_FALSE (own.empty());  // the channel to the view is a socket of this process

    // Each of this process's sockets that also appears as a listening one fails with its inode
    // named.
    for (const auto& inode : listeningInodes())
        EXPECT_EQ (own.count (inode), 0u) << "socket inode " << inode << " listens";
}

// This runs twice: once with the editor open when the processor is destroyed, and once with it
// closed 200 ms earlier.
TEST_F (EditorWindow, DestroyingAProcessorEndsItsViewProcessWithTheEditorOpenOrClosed)
{
    for (const bool editorOpen : { true, false })
    {
        auto processor = std::make_unique<VelloraProcessor> (&VelloraEditorFactory::get());
        auto editor = std::unique_ptr<juce::AudioProcessorEditor> (processor->createEditor());
        ASSERT_TRUE (pumpUntil ([&] { return pageReady (*processor); }, 30000));
        const int view = pageViewProcess (*processor);
        ASSERT_GT (view, 0);

        if (! editorOpen)
        {
            editor.reset();
            pumpFor (200);
        }

        // In the closed case the editor is already null here, and resetting it again does nothing.
        editor.reset();
        processor.reset();
        // processGone polls for kill(pid, 0) failing with ESRCH, which means no process with that
        // id is left, for up to 5 s.
        EXPECT_TRUE (pumpUntil ([&] { return processGone (view); }, 5000)) << "editor open: " << editorOpen;
    }
}


} // namespace
