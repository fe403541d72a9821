/*
 * Tests a loopback HTTP server that serves a page's resources under a random token path and
 * carries the page's native calls and the program's events. Each test builds a PageServer from a
 * NativeIntegration whose provider echoes paths and whose functions "add", "later" and "hold"
 * count their calls and note whether they ran off the message thread; TearDown fails the test if
 * any did. Clients run on other threads through whilePumping while the test thread pumps the
 * message loop, so provider and function work handed to the message thread can be answered. Calls
 * are POSTs of an invoke body to __bridge__/emit, and events are read from the __bridge__/events
 * stream.
 */
#include "PageServer.h"
#include "TestHost.h"

#include <httplib.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <future>

using namespace vellora::web;
using vellora::test::pumpFor;
using vellora::test::pumpUntil;

namespace
{

// Runs the client on its own thread while this (the message) thread pumps, and returns its result.
template <typename Client>
auto whilePumping (Client client)
{
    // std::launch::async forces a new thread; a deferred future would run the client here on the
    // first wait, the message loop would never be pumped, and the server could not answer.
    auto result = std::async (std::launch::async, std::move (client));

    // Polls with a zero wait and pumps for 2 ms between checks, so the message thread keeps
    // serving the work the server posts until the client's result is ready.
    while (result.wait_for (std::chrono::milliseconds (0)) != std::future_status::ready)
        pumpFor (2);

    // get() rethrows any exception the client threw on its thread.
    return result.get();
}

// Copies each char into a byte unchanged, so a Resource body holds exactly the text's bytes.
std::vector<std::byte> bytesOf (const std::string& text)
{
    std::vector<std::byte> bytes;

    for (auto c : text)
        bytes.push_back (std::byte (c));

    return bytes;
}

struct Url
{
    std::string host;
    int port = 0;
    std::string token;
};

Url parseRoot (const juce::String& root)
{
    const auto hostAndPort = root.fromFirstOccurrenceOf ("http://", false, false).upToFirstOccurrenceOf ("/", false, false);
    return { hostAndPort.upToFirstOccurrenceOf (":", false, false).toStdString(),
             hostAndPort.fromFirstOccurrenceOf (":", false, false).getIntValue(),
             root.fromFirstOccurrenceOf (hostAndPort + "/", false, false).dropLastCharacters (1).toStdString() };
}

// invokeBody ("add", "[1,2]", 3) gives
// {"eventId":"__juce__invoke","payload":{"name":"add","params":[1,2],"resultId":3}}; params is
// inserted as is, so it must already be JSON.
std::string invokeBody (const std::string& name, const std::string& params, int resultId)
{
    return R"({"eventId":"__juce__invoke","payload":{"name":")" + name + R"(","params":)" + params
           + R"(,"resultId":)" + std::to_string (resultId) + "}}";
}

// A server with a provider that echoes the path it is given and a few native functions.
struct PageServerTest : ::testing::Test
{
    // Atomic because the test thread reads these counters while the provider and functions may be
    // run on whatever thread the server uses.
    std::atomic<int> providerCalls { 0 };
    std::atomic<int> functionCalls { 0 };
    std::atomic<bool> ranOffMessageThread { false };
    // Completions the "hold" function keeps without calling, so those calls stay in flight until
    // the test calls them.
    std::vector<NativeFunctionCompletion> held;

    NativeIntegration integration()
    {
        NativeIntegration in;
        in.enabled = true;
        // Answers nullopt for paths starting with /missing, which the server turns into 404, a
        // small HTML page for /page.html, and otherwise the path itself as plain text, so a test
        // sees exactly which path reached the provider.
        in.provider = [this] (const juce::String& path) -> std::optional<Resource>
        {
            noteCall (providerCalls);

            if (path.startsWith ("/missing"))
                return std::nullopt;

            if (path.startsWith ("/page.html"))
                return Resource { bytesOf ("<!DOCTYPE html><html><head><title>t</title></head><body></body></html>"), "text/html" };

            return Resource { bytesOf (path.toStdString()), "text/plain; charset=utf-8" };
        };
        in.functions.emplace_back ("add", [this] (const NativeFunctionArgs& args, NativeFunctionCompletion complete)
        {
            noteCall (functionCalls);
            // Completes before returning; params [2,3] give 5.
            complete ((int) args[0] + (int) args[1]);
        });
        in.functions.emplace_back ("later", [this] (const NativeFunctionArgs& args, NativeFunctionCompletion complete)
        {
            noteCall (functionCalls);
            // Completes from a detached thread after the function has returned, to show that a
            // completion from another thread still reaches the waiting request; complete and the
            // argument are captured by value because the thread outlives this call.
            std::thread ([complete, value = args[0].toString()] { complete (value + "!"); }).detach();
        });
        in.functions.emplace_back ("hold", [this] (const NativeFunctionArgs&, NativeFunctionCompletion complete)
        {
            noteCall (functionCalls);
            // Never completes here: the completion waits in held, keeping the call open.
            held.push_back (std::move (complete));
        });
        return in;
    }

    void noteCall (std::atomic<int>& counter)
    {
        // Records instead of asserting, so the check is reported once in TearDown whatever thread
        // this runs on.
        if (! juce::MessageManager::getInstance()->isThisTheMessageThread())
            ranOffMessageThread = true;

        ++counter;
    }

    // Members are initialised in declaration order, so the server exists before root parses its
    // address.
    std::unique_ptr<PageServer> server = std::make_unique<PageServer> (integration());
    Url root = parseRoot (server->getRoot());

    std::unique_ptr<httplib::Client> client() const
    {
        auto c = std::make_unique<httplib::Client> (root.host, root.port);
        // A 10-second read timeout bounds how long a client waits for an answer the message thread
        // has not given.
        c->set_read_timeout (10, 0);
        c->set_tcp_nodelay (true);
        return c;
    }

    // With token "ab", under ("/x") gives "/ab/x".
    std::string under (const std::string& path) const { return "/" + root.token + path; }

    httplib::Result call (const std::string& name, const std::string& params, int resultId = 1) const
    {
        return client()->Post (under ("/__bridge__/emit").c_str(), invokeBody (name, params, resultId), "application/json");
    }

    void TearDown() override { EXPECT_FALSE (ranOffMessageThread); }
};

TEST_F (PageServerTest, RootIsLoopbackWithAPrivateToken)
{
    ASSERT_TRUE (server->isRunning());
    EXPECT_EQ (root.host, "127.0.0.1");
    EXPECT_GT (root.port, 0);
    // The token is 32 lowercase hexadecimal digits.
    EXPECT_EQ (root.token.size(), 32u);
    EXPECT_TRUE (juce::String (root.token).containsOnly ("0123456789abcdef"));
    // withoutToken replaces the token in a text with TOKEN, so messages that quote an address do
    // not reveal it.
    EXPECT_EQ (server->withoutToken ("loading " + server->getRoot() + "x"),
               "loading http://127.0.0.1:" + juce::String (root.port) + "/TOKEN/x");

    const PageServer other (integration());
    // A second server gets a token of its own.
    EXPECT_NE (parseRoot (other.getRoot()).token, root.token);
}

TEST_F (PageServerTest, RefusesWrongTokensAndForeignHostsBeforeTheProviderOrAFunction)
{
    auto wrongToken = root.token;
    // Changes only the last character, keeping 32 characters, so this case tests the token's value
    // rather than its length.
    wrongToken.back() = wrongToken.back() == '0' ? '1' : '0';
    const auto ownHost = "127.0.0.1:" + std::to_string (root.port);

    struct Case { std::string target; std::string host; int status; };
    const Case cases[] = {
        { "/" + wrongToken + "/", ownHost, 404 },
        { "/" + root.token.substr (0, 31) + "/", ownHost, 404 },
        { "/" + root.token + "0/", ownHost, 404 },
        { "/" + root.token, ownHost, 404 },
        { "/" + root.token + "?/", ownHost, 404 },
        { "/", ownHost, 404 },
        { "/index.html", ownHost, 404 },
        { under ("/"), "localhost:" + std::to_string (root.port), 403 },
        { under ("/"), "127.0.0.1:" + std::to_string (root.port + 1), 403 },
        { under ("/"), "attacker.example:" + std::to_string (root.port), 403 },
        { under ("/"), "127.0.0.1", 403 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.target + " Host: " + c.host);
        const auto [get, post] = whilePumping ([&]
        {
            const httplib::Headers headers { { "Host", c.host } };
            auto http = client();
            auto g = http->Get (c.target.c_str(), headers);
            // Most targets end in "/", so appending gives the emit path under them; the POST must
            // be refused with the same status as the GET.
            auto p = http->Post ((c.target + "__bridge__/emit").c_str(), headers, invokeBody ("add", "[1,2]", 1), "application/json");
            return std::make_pair (g ? g->status : -1, p ? p->status : -1);
        });
        EXPECT_EQ (get, c.status);
        EXPECT_EQ (post, c.status);
    }

    // Zero counts show that each refusal happened before any provider or function work.
    EXPECT_EQ (providerCalls, 0);
    EXPECT_EQ (functionCalls, 0);
}

TEST_F (PageServerTest, ProviderSeesThePathUnderTheRootUndecoded)
{
    // Paths are not percent-decoded and the query stays part of them: "/a%20b.js" and
    // "/app.js?v=3" reach the provider exactly as sent.
    for (const std::string path : { "/", "/take/2", "/app.js?v=3", "/a%20b.js", "/sub/dir/x.css" })
    {
        SCOPED_TRACE (path);
        const auto result = whilePumping ([&] { return client()->Get (under (path).c_str()); });
        ASSERT_TRUE (result);
        EXPECT_EQ (result->status, 200);
        EXPECT_EQ (result->body, path);
        EXPECT_EQ (result->get_header_value ("Content-Type"), "text/plain; charset=utf-8");
        // Answers carry no cross-origin permission, so a browser withholds them from scripts of
        // other origins.
        EXPECT_FALSE (result->has_header ("Access-Control-Allow-Origin"));
    }

    const auto missing = whilePumping ([&] { return client()->Get (under ("/missing.js").c_str()); });
    ASSERT_TRUE (missing);
    EXPECT_EQ (missing->status, 404);
}

TEST_F (PageServerTest, HtmlAnswersCarryThePageScriptFirstInTheirHead)
{
    const auto result = whilePumping ([&] { return client()->Get (under ("/page.html").c_str()); });
    ASSERT_TRUE (result);
    const auto& body = result->body;
    // The page script goes straight after <head>, ahead of the page's own elements, so it runs
    // before any script of the page.
    EXPECT_EQ (body.rfind ("<!DOCTYPE html><html><head><script>", 0), 0u);
    EXPECT_NE (body.find ("window.__JUCE__"), std::string::npos);
    // The function names appear in the order they were added to the integration.
    EXPECT_NE (body.find (R"("__juce__functions": ["add", "later", "hold"])"), std::string::npos);
    EXPECT_NE (body.find ("</script><title>t</title></head><body></body></html>"), std::string::npos);
}

TEST_F (PageServerTest, NativeCallsRoundTripOnTheMessageThread)
{
    struct Case { std::string name; std::string params; std::string answer; };
    // "nothing" is not registered, yet the server answers with a null result rather than an error;
    // promiseId repeats the resultId 7 the call sent.
    const Case cases[] = {
        { "add", "[2,3]", R"({"promiseId": 7, "result": 5})" },
        { "later", R"(["done"])", R"({"promiseId": 7, "result": "done!"})" },
        { "nothing", "[]", R"({"promiseId": 7, "result": null})" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto result = whilePumping ([&] { return call (c.name, c.params, 7); });
        ASSERT_TRUE (result);
        EXPECT_EQ (result->status, 200);
        EXPECT_EQ (result->body, c.answer);
    }

    // Events other than calls have no listener in the program.
    const auto other = whilePumping ([&]
    {
        // An eventId other than __juce__invoke gets 204 with no function run.
        return client()->Post (under ("/__bridge__/emit").c_str(), R"({"eventId":"click","payload":{}})", "application/json");
    });
    ASSERT_TRUE (other);
    EXPECT_EQ (other->status, 204);
}

TEST_F (PageServerTest, ABodyThatIsNotUtf8ReachesNoFunction)
{
    // A lead byte at the very end claims bytes that are not there.
    const auto posted = whilePumping ([&]
    {
        // The trailing 0xF0 is a four-byte lead with nothing after it; the server drops the body
        // with 204 and runs no function.
        return client()->Post (under ("/__bridge__/emit").c_str(), invokeBody ("add", "[1,2]", 3) + "\xf0", "application/json");
    });

    ASSERT_TRUE (posted);
    EXPECT_EQ (posted->status, 204);
    EXPECT_EQ (functionCalls, 0);
}

TEST_F (PageServerTest, ManyCallsAtOnceEachGetTheirOwnAnswer)
{
    // 8 clients of 60 calls make 480; each id c * 1000 + i is distinct because i stays below 1000,
    // and its expected answer is id + 1, so a reply delivered to the wrong request counts as a
    // mismatch.
    constexpr int clients = 8, callsEach = 60;

    const auto wrong = whilePumping ([&]
    {
        std::vector<std::future<int>> workers;

        for (int c = 0; c < clients; ++c)
            workers.push_back (std::async (std::launch::async, [&, c]
            {
                int mismatches = 0;
                auto http = client();

                for (int i = 0; i < callsEach; ++i)
                {
                    const auto id = c * 1000 + i;
                    const auto r = http->Post (under ("/__bridge__/emit").c_str(), invokeBody ("add", "[" + std::to_string (id) + ",1]", id), "application/json");
                    const auto expected = R"({"promiseId": )" + std::to_string (id) + R"(, "result": )" + std::to_string (id + 1) + "}";
                    // Counts failures instead of asserting in the worker, so a single total is
                    // checked on the test thread.
                    mismatches += (! r || r->status != 200 || r->body != expected) ? 1 : 0;
                }

                return mismatches;
            }));

        int total = 0;

        for (auto& w : workers)
            total += w.get();

        return total;
    });

    EXPECT_EQ (wrong, 0);
    EXPECT_EQ (functionCalls, clients * callsEach);
}

TEST_F (PageServerTest, BodiesAboveTheLimitAreRefusedWith413)
{
    // Replaces the fixture's server with one limited to 1024-byte bodies; root is parsed again
    // because the new server has its own port and token.
    server = std::make_unique<PageServer> (integration(), 1024);
    root = parseRoot (server->getRoot());

    const auto statuses = whilePumping ([&]
    {
        const auto small = call ("add", "[1,1]");
        // 2000 spaces push the body past 1024 bytes while keeping it valid JSON, so only the size
        // can cause the 413; functionCalls then shows that only the small call ran.
        const auto large = call ("add", "[1,1," + std::string (2000, ' ') + "1]");
        return std::make_pair (small ? small->status : -1, large ? large->status : -1);
    });

    EXPECT_EQ (statuses.first, 200);
    EXPECT_EQ (statuses.second, 413);
    EXPECT_EQ (functionCalls, 1);
}

//======================================================================================================
// Reads the event stream on its own thread and collects the events' data lines.
struct EventReader
{
    // The GET starts on the thread as soon as it is constructed; each chunk is appended under the
    // lock, and returning false once stopping is set ends the transfer.
    explicit EventReader (const PageServerTest& test)
        : http (test.client()),
          thread ([this, path = test.under ("/__bridge__/events")]
          {
              http->Get (path.c_str(), [this] (const char* data, size_t length)
              {
                  const std::lock_guard<std::mutex> hold (lock);
                  received.append (data, length);
                  return ! stopping;
              });
          })
    {
    }

    ~EventReader()
    {
        stopping = true;
        // stop() closes the client's connection, so a Get blocked waiting for the next chunk
        // returns and join does not wait on the server.
        http->stop();
        thread.join();
    }

    bool has (const std::string& text)
    {
        // The reader thread appends to received concurrently, hence the lock.
        const std::lock_guard<std::mutex> hold (lock);
        return received.find (text) != std::string::npos;
    }

    std::mutex lock;
    std::string received;
    std::atomic<bool> stopping { false };
    // Declared before thread so that it is built before the thread starts using it.
    std::unique_ptr<httplib::Client> http;
    std::thread thread;
};

TEST_F (PageServerTest, EventsReachConnectedPagesOnlyWhileTheBrowserIsVisible)
{
    EventReader page (*this);
    juce::Component browser;
    browser.setVisible (true);

    // The stream connects at some point: emit until the first event arrives.
    ASSERT_TRUE (pumpUntil ([&]
    {
        // Emits on every poll because the test cannot tell when the stream has connected.
        server->emitEventIfVisible (browser, "ready", 1);
        return page.has ("ready");
    }));
    // Each event is a data line with the JSON of eventId and payload, ended by a blank line.
    EXPECT_TRUE (page.has (R"(data: {"eventId": "ready", "payload": 1})" "\n\n"));

    browser.setVisible (false);
    // The browser is hidden, so this event is not sent; its absence is checked only after "shown"
    // has arrived.
    server->emitEventIfVisible (browser, "hidden", 2);
    browser.setVisible (true);

    auto* object = new juce::DynamicObject();
    object->setProperty ("b", "x\ny");
    object->setProperty ("a", 2.5);
    server->emitEventIfVisible (browser, "shown", juce::var (object));

    ASSERT_TRUE (pumpUntil ([&] { return page.has ("shown"); }));
    // Properties keep their insertion order and the newline in "x\ny" is escaped, so the data
    // stays on one line.
    EXPECT_TRUE (page.has (R"(data: {"eventId": "shown", "payload": {"b": "x\ny", "a": 2.5}})" "\n\n"));
    EXPECT_FALSE (page.has ("hidden"));
}

TEST_F (PageServerTest, APageThatStopsReadingIsDroppedAndOthersGoOn)
{
    // A page that connects and then never reads.
    const int sock = ::socket (AF_INET, SOCK_STREAM, 0);
    // A small receive buffer lets the unread connection fill up sooner.
    int smallBuffer = 4096;
    ::setsockopt (sock, SOL_SOCKET, SO_RCVBUF, &smallBuffer, sizeof (smallBuffer));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons ((uint16_t) root.port);
    ::inet_pton (AF_INET, "127.0.0.1", &address.sin_addr);
    ASSERT_EQ (::connect (sock, reinterpret_cast<sockaddr*> (&address), sizeof (address)), 0);
    // A plain request with the right Host; this socket is then never read until the end of the
    // test.
    const auto request = "GET " + under ("/__bridge__/events") + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string (root.port) + "\r\n\r\n";
    ASSERT_EQ (::send (sock, request.data(), request.size(), 0), (ssize_t) request.size());

    EventReader reader (*this);
    ASSERT_TRUE (pumpUntil ([&]
    {
        server->emitEvent ("ready", 1);
        return reader.has ("ready");
    }));

    // Far more than a page's queue holds; the reader keeps up, the silent page falls behind.
    const juce::String big = juce::String::repeatedString ("x", 64 * 1024);

    // 300 events of 64 KiB, about 19 MiB in all; pumping 1 ms between them lets the reader keep up
    // while the silent page falls behind.
    for (int i = 0; i < 300; ++i)
    {
        server->emitEvent ("big", big);
        pumpFor (1);
    }

    server->emitEvent ("after", 1);
    EXPECT_TRUE (pumpUntil ([&] { return reader.has ("after"); }, 20000));

    // The silent page's connection is closed by the server: reading it reaches its end.
    timeval timeout { 20, 0 };
    ::setsockopt (sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof (timeout));
    char buffer[65536];
    ssize_t got = 0;

    // Reads until recv returns 0 when the server closes, or -1 when the 20-second timeout passes.
    while ((got = ::recv (sock, buffer, sizeof (buffer), 0)) > 0) {}

    EXPECT_EQ (got, 0) << "the connection was not closed";
    ::close (sock);
}

TEST_F (PageServerTest, ShutdownAnswersCallsInFlightWith503AndRunsNothingAfterwards)
{
    constexpr int waiting = 4;
    std::vector<std::future<int>> clients;

    for (int i = 0; i < waiting; ++i)
        clients.push_back (std::async (std::launch::async, [this, i]
        {
            const auto r = call ("hold", "[]", i);
            return r ? r->status : -1;
        }));

    // Waits until all four "hold" calls have run and are waiting on their completions.
    ASSERT_TRUE (pumpUntil ([&] { return held.size() == (size_t) waiting; }));

    // One more call that reaches the server but is not run before the shutdown.
    auto late = std::async (std::launch::async, [this] { return call ("add", "[1,1]"); });
    // Gives the late call time to reach the server; it may not get there, so both no answer and
    // 503 are accepted.
    std::this_thread::sleep_for (std::chrono::milliseconds (200));

    // Destroying the server while calls are in flight must answer each of them with 503.
    server.reset();

    for (auto& c : clients)
        EXPECT_EQ (c.get(), 503);

    const auto lateResult = late.get();
    EXPECT_TRUE (! lateResult || lateResult->status == 503);

    // Whatever was posted before the shutdown runs nothing; late completions go nowhere.
    pumpFor (100);
    // Completions called after the shutdown must send nothing and must not crash.
    for (auto& complete : held)
        complete (1);

    // Only the four "hold" calls ran; the late "add" never did, and no resource was requested.
    EXPECT_EQ (functionCalls, waiting);
    EXPECT_EQ (providerCalls, 0);
}

} // namespace
