/*
 * Tests serveResource, which answers a page request with a file from a web folder, or with an
 * instance's take audio for /take paths, and logs some of what it does. The fixture builds a
 * temporary folder containing web and a file beside it, symbolic links pointing inside and outside
 * web, and a named pipe. Each case checks whether a path is answered, the body and MIME type, and
 * the log lines it leaves. The folder is supplied by a function, which is called only for file
 * requests.
 */
#include "PrivateLog.h"
#include "PageResources.h"
#include "TestHost.h"
#include "TakeFixtures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

using namespace vellora;
using namespace vellora::test;

namespace
{

// A web folder of its own beside a file outside it, and a private temporary folder for the log.
struct PageResources : ::testing::Test
{
    void SetUp() override
    {
        // createTempFile yields an unused path; creating web/sub also creates base and web as
        // directories.
        base = juce::File::createTempFile ("vellora-resources");
        web = base.getChildFile ("web");
        web.getChildFile ("sub").createDirectory();
        web.getChildFile ("index.html").replaceWithText ("<html>start</html>");
        web.getChildFile ("app.js").replaceWithText ("run();");
        web.getChildFile ("takes.js").replaceWithText ("takes");
        web.getChildFile ("a..b.js").replaceWithText ("dots");
        web.getChildFile ("sub/index.html").replaceWithText ("<p>sub</p>");
        web.getChildFile ("sub/look.css").replaceWithText ("p{}");
        web.getChildFile ("empty.txt").create();
        base.getChildFile ("secret.txt").replaceWithText ("outside");
        // createSymbolicLink is called on the target with the link as its argument: inside.js
        // points at app.js inside web, while leak.txt and up point outside it.
        web.getChildFile ("app.js").createSymbolicLink (web.getChildFile ("inside.js"), true);
        base.getChildFile ("secret.txt").createSymbolicLink (web.getChildFile ("leak.txt"), true);
        base.createSymbolicLink (web.getChildFile ("up"), true);
        // A named pipe that the server must not answer.
        mkfifo (web.getChildFile ("pipe.js").getFullPathName().toRawUTF8(), 0600);
    }

    void TearDown() override
    {
        base.deleteRecursively();
    }

    std::optional<web::Resource> serve (VelloraProcessor& own, const juce::String& path)
    {
        // The lambda gives serveResource the web folder each time it asks.
        return serveResource (own, path, [this] { return web; });
    }

    // The log lines written since the last call, without their time stamps.
    juce::StringArray newLogLines()
    {
        // Rereads the whole log and returns only the lines past linesSeen, so each case sees only
        // what its own request wrote.
        auto lines = juce::StringArray::fromLines (log.text());
        lines.removeEmptyStrings();
        juce::StringArray messages;
        for (int i = linesSeen; i < lines.size(); ++i)
            messages.add (lines[i].fromFirstOccurrenceOf ("  ", false, false));
        linesSeen = lines.size();
        return messages;
    }

    vellora::test::PrivateLog log;
    juce::File base, web;
    // Number of non-empty log lines already returned.
    int linesSeen = 0;
};

juce::String textOf (const web::Resource& r)
{
    // Reads the body as UTF-8 with its explicit length.
    return juce::String::fromUTF8 (reinterpret_cast<const char*> (r.data.data()), (int) r.data.size());
}

} // namespace

TEST_F (PageResources, PathsGetTheirResourceTypeAndLogLine)
{
    TestHost own;

    // Only a served index.html is logged. A missing file, a directory, a link leading outside, a
    // pipe or a wrong-case name logs "no file for". Paths with "..", a doubled slash, a backslash,
    // a colon, a query on "/" or no leading slash are refused without a log line.
    const struct
    {
        const char* path;
        bool answered;
        const char* body;      // for answered paths
        const char* type;
        const char* logLine;   // "" for none
    } cases[] = {
        { "/", true, "<html>start</html>", "text/html", "web: served index.html (18 bytes)" },
        { "/index.html", true, "<html>start</html>", "text/html", "web: served index.html (18 bytes)" },
        { "/index.html?v=2", true, "<html>start</html>", "text/html", "web: served index.html (18 bytes)" },
        { "/?x", false, "", "", "" },
        { "/app.js?v=3", true, "run();", "text/javascript", "" },
        { "/sub/look.css", true, "p{}", "text/css", "" },
        { "/sub/index.html", true, "<p>sub</p>", "text/html", "" },
        { "/takes.js", true, "", "application/octet-stream", "" },  // a take request: own instance, no take
        { "/a..b.js", false, "", "", "" },
        { "/sub/../app.js", false, "", "", "" },
        { "//x", false, "", "", "" },
        { "/\\x", false, "", "", "" },
        { "/c:x", false, "", "", "" },
        { "/sub/", false, "", "", "web: no file for /sub/" },
        { "/sub", false, "", "", "web: no file for /sub" },
        { "/%20.js", false, "", "", "web: no file for /%20.js" },
        { "/missing.js?q", false, "", "", "web: no file for /missing.js?q" },
        { "/APP.JS", false, "", "", "web: no file for /APP.JS" },  // names are case-sensitive here
        { "/empty.txt", true, "", "text/plain; charset=utf-8", "" },
        { "/inside.js", true, "run();", "text/javascript", "" },
        { "/leak.txt", false, "", "", "web: no file for /leak.txt" },
        { "/up/secret.txt", false, "", "", "web: no file for /up/secret.txt" },
        { "/pipe.js", false, "", "", "web: no file for /pipe.js" },
        { "no-slash", false, "", "", "" },
    };

    // Discards the lines logged before the first case.
    newLogLines();

    for (const auto& c : cases)
    {
        const auto answer = serve (own.processor, c.path);
        ASSERT_EQ (answer.has_value(), c.answered) << c.path;

        if (c.answered)
        {
            EXPECT_EQ (textOf (*answer), c.body) << c.path;
            EXPECT_EQ (answer->mimeType, juce::String (c.type)) << c.path;
        }

        const auto lines = newLogLines();
        EXPECT_EQ (lines.joinIntoString ("|"), juce::String (c.logLine)) << c.path;
    }
}

TEST_F (PageResources, TakeRequestsGiveTheNamedInstancesTakeAudio)
{
    TestHost own, other, empty;
    giveTake (own.processor, makeTake (2, 300));
    giveTake (other.processor, makeTake (1, 100));
    const auto ownBytes = toByteVector (own.processor.getTakeAudio());
    const auto otherBytes = toByteVector (other.processor.getTakeAudio());
    const auto otherId = juce::String (other.processor.getInstanceId());
    const auto emptyId = juce::String (empty.processor.getInstanceId());
    // For makeTake (2, 300), the expected size is 16 + 2 * 300 * 4 = 2416 bytes.
    ASSERT_EQ (ownBytes.size(), 16u + 2 * 300 * 4);

    // A missing, zero, negative or unreadable id falls back to the requesting instance. Ids after
    // a space and a plus, or followed by letters, are read like readDecimalInt. An instance with
    // no take, no instance with that id, or a saturated 20-digit id gives an empty octet-stream
    // body.
    const std::pair<juce::String, const std::vector<std::byte>*> cases[] = {
        { "/take", &ownBytes },
        { "/take?v=1", &ownBytes },
        { "/take/", &ownBytes },
        { "/take/0", &ownBytes },
        { "/take/-4", &ownBytes },
        { "/take/abc", &ownBytes },
        { "/take/" + otherId, &otherBytes },
        { "/take/" + otherId + "?x", &otherBytes },
        { "/take/" + otherId + "abc", &otherBytes },
        { "/take/ +" + otherId, &otherBytes },
        { "/take/" + emptyId, nullptr },
        { "/take/2147483647", nullptr },
        { "/take/99999999999999999999", nullptr },
    };

    newLogLines();

    for (const auto& [path, expected] : cases)
    {
        const auto answer = serve (own.processor, path);
        ASSERT_TRUE (answer.has_value()) << path;
        EXPECT_EQ (answer->mimeType, "application/octet-stream") << path;
        EXPECT_EQ (answer->data, expected != nullptr ? *expected : std::vector<std::byte>()) << path;
    }

    // Take requests write no log lines.
    EXPECT_TRUE (newLogLines().isEmpty());
}

TEST_F (PageResources, TheFolderIsLookedUpForEveryFileRequestOnly)
{
    TestHost own;
    int lookups = 0;
    auto folder = [&] { ++lookups; return web; };

    // Take requests, and paths refused for their form, never call the folder function; each file
    // request calls it once.
    serveResource (own.processor, "/take/3", folder);
    serveResource (own.processor, "/a..b.js", folder);
    EXPECT_EQ (lookups, 0);

    serveResource (own.processor, "/app.js", folder);
    serveResource (own.processor, "/app.js", folder);
    EXPECT_EQ (lookups, 2);

    // A missing folder serves nothing.
    EXPECT_FALSE (serveResource (own.processor, "/", [this] { return base.getChildFile ("gone"); }).has_value());
}
