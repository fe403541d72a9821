/*
 * Serves the page over HTTP on the loopback address, with a random token as the first path
 * segment, from one cpp-httplib server running on its own thread. Each request passes admit, which
 * checks the Host header and the token, and then reaches get or post. Work that needs the editor,
 * such as serving a resource or dispatching a page event, is posted to the JUCE message thread
 * through Shared::askMessageThread while the server thread waits. Program events travel the other
 * way: emitEvent queues a server-sent-events message on every open EventStream, and each stream's
 * content provider drains its own queue. The destructor calls close() to wake every waiter before
 * it stops the server and joins its thread.
 */
#include "PageServer.h"
#include "PageScript.h"

#include <httplib.h>

#include <sys/random.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <limits>
#include <optional>
#include <mutex>

namespace vellora::web
{

namespace
{

constexpr const char* loopbackAddress = "127.0.0.1";
constexpr const char* bridgePrefix = "/__bridge__/";
// This cap applies to each stream's unsent bytes. A stream that would pass it is dropped as a
// whole, not trimmed.
constexpr size_t maxQueuedEventBytes = size_t (8) << 20;
// The most a single sink write hands over for one resource body.
constexpr size_t bodyChunkBytes = size_t (1) << 20;
// How long an idle event stream waits before it sends a comment line, so that a closed page is
// noticed.
constexpr auto heartbeatInterval = std::chrono::seconds (2);
// Threads in the server's pool. Each open event stream keeps one of them busy for as long as it
// lasts.
constexpr int serverThreads = 16;

// 128 bits from the system's secure random source, as hex; empty when it cannot give them.
std::string makeToken()
{
    // 16 bytes give 128 bits, which are written as 32 hex digits.
    unsigned char bytes[16];

    // A short read or a failure gives an empty token, and the constructor then starts no server.
    if (getrandom (bytes, sizeof (bytes), 0) != (ssize_t) sizeof (bytes))
        return {};

    return juce::String::toHexString (bytes, (int) sizeof (bytes), 0).toStdString();
}

bool equalInConstantTime (std::string_view a, std::string_view b)
{
    // Unequal lengths return at once. For equal lengths, the loop below takes the same time
    // wherever the bytes differ.
    if (a.size() != b.size())
        return false;

    unsigned char difference = 0;

    for (size_t i = 0; i < a.size(); ++i)
        difference |= (unsigned char) (a[i] ^ b[i]);

    return difference == 0;
}

// Bytes from a page as text; empty unless they are valid UTF-8 (JUCE's decoder trusts its input).
std::optional<juce::String> pageText (const std::string& bytes)
{
    // Texts longer than an int can count are refused too, because JUCE's sizes are int.
    if (bytes.size() > (size_t) std::numeric_limits<int>::max()
        || ! juce::CharPointer_UTF8::isValidString (bytes.data(), (int) bytes.size()))
        return std::nullopt;

    return juce::String::fromUTF8 (bytes.data(), (int) bytes.size());
}

bool startsWith (const std::string& text, const std::string& prefix)
{
    // compare(0, n, prefix) looks only at the text's first bytes, and a text shorter than the
    // prefix compares unequal.
    return text.compare (0, prefix.size(), prefix) == 0;
}

// A write to a page that has gone must fail, not end the process.
void ignoreBrokenPipes()
{
    struct sigaction current {};

    // Only the default action is replaced. A handler that another part of the process installed
    // stays in place.
    if (sigaction (SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
        std::signal (SIGPIPE, SIG_IGN);
}

std::string toJsonLine (const juce::Identifier& nameKey, const juce::var& name,
                        const juce::Identifier& valueKey, const juce::var& value)
{
    auto* object = new juce::DynamicObject();
    object->setProperty (nameKey, name);
    object->setProperty (valueKey, value);
    // allOnOneLine keeps the JSON on a single line, because a server-sent-events "data:" field
    // ends at the first newline.
    return juce::JSON::toString (juce::var (object), true).toStdString();
}

// One connected page's event stream; everything under Shared::lock.
struct EventStream
{
    std::deque<std::string> queue;
    // The sum of the sizes in queue. sendEvents resets it to 0 when it takes the queue.
    size_t queuedBytes = 0;
    // Once set, queueEvent skips the stream and sendEvents ends it.
    bool dropped = false;
};

} // namespace

//======================================================================================================
// What the server's threads and the calls they post share with the page server.
struct PageServer::Shared : std::enable_shared_from_this<Shared>
{
    explicit Shared (NativeIntegration in) : integration (std::move (in)) {}

    // Read and cleared on the message thread only.
    NativeIntegration integration;

    // Guards closed, streams, every EventStream and each answer slot of askMessageThread.
    std::mutex lock;
    // Notified when an answer is delivered, when an event is queued and on close.
    std::condition_variable changed;
    bool closed = false;
    std::vector<std::shared_ptr<EventStream>> streams;

    // Posts work to the message thread and waits until it delivers its answer (from any thread,
    // at any time). Empty when the server closes first. Server thread.
    template <typename Answer, typename Work>
    std::optional<Answer> askMessageThread (Work work)
    {
        // The answer is shared with deliver, which may run after this function has returned (after
        // close), so its storage stays alive.
        auto answer = std::make_shared<std::optional<Answer>>();
        auto self = shared_from_this();

        auto deliver = [self, answer] (Answer value)
        {
            {
                const std::lock_guard<std::mutex> hold (self->lock);

                // Only the first delivery is kept; any later call of deliver changes nothing.
                if (! answer->has_value())
                    *answer = std::move (value);
            }

            self->changed.notify_all();
        };

        const bool posted = juce::MessageManager::callAsync ([self, work = std::move (work), deliver]() mutable
        {
            // Work still queued when close runs is skipped, so it never touches the cleared
            // integration.
            if (! self->isClosed())
                work (*self, std::move (deliver));
        });

        std::unique_lock<std::mutex> hold (lock);

        // When callAsync fails, there is no wait and the empty answer is returned. Work that never
        // calls deliver leaves the request waiting until close.
        if (posted)
            changed.wait (hold, [&] { return closed || answer->has_value(); });

        // After close the result is none, even when an answer arrived.
        return closed ? std::nullopt : std::move (*answer);
    }

    bool isClosed()
    {
        const std::lock_guard<std::mutex> hold (lock);
        return closed;
    }

    // Wakes every waiting request and stream; nothing posted runs a function afterwards.
    // Message thread.
    void close()
    {
        {
            const std::lock_guard<std::mutex> hold (lock);
            closed = true;
        }

        changed.notify_all();
        // The integration is cleared only after the waiters are woken; like the posted work that
        // reads it, this runs on the message thread.
        integration = {};
    }

    void queueEvent (const std::string& message)
    {
        {
            const std::lock_guard<std::mutex> hold (lock);

            for (auto& stream : streams)
            {
                if (stream->dropped)
                    continue;

                // Example: with 7.9 MiB queued, a 0.2 MiB message passes the 8 MiB cap, so the
                // stream is marked dropped and its queue is cleared. A single message above the
                // cap drops every stream.
                if (stream->queuedBytes + message.size() > maxQueuedEventBytes)
                {
                    stream->dropped = true;
                    stream->queue.clear();
                    continue;
                }

                stream->queue.push_back (message);
                stream->queuedBytes += message.size();
            }
        }

        changed.notify_all();
    }

    // The page's events, decoded on the message thread. A native call is answered with its
    // completion as {promiseId, result}; other events have no listener here and get an empty answer.
    void dispatchEvent (const std::string& body, const std::function<void (std::string)>& deliver)
    {
        const auto text = pageText (body);
        // Invalid UTF-8 or text that is not JSON gives void. Its eventId reads as empty text,
        // which leads to the empty answer below.
        const auto event = text ? juce::JSON::parse (*text) : juce::var();

        if (event["eventId"].toString() != "__juce__invoke")
            return deliver ({});

        const auto& call = event["payload"];
        const auto resultId = call["resultId"];
        // The completion may be called after dispatchEvent returns. It holds its own copies of
        // deliver and the result id.
        auto complete = [deliver, resultId] (juce::var result)
        {
            deliver (toJsonLine ("promiseId", resultId, "result", result));
        };

        // The first function whose name equals the call's name as text answers the call. Params
        // that are not a list become empty args.
        for (const auto& [name, function] : integration.functions)
            if (name.toString() == call["name"].toString())
                return function (call["params"].isArray() ? *call["params"].getArray() : NativeFunctionArgs{}, complete);

        // A call that names no known function completes at once with a void result.
        complete ({});
    }
};

//======================================================================================================
// The HTTP side: runs on the server's threads.
struct PageServer::Http
{
    Http (std::shared_ptr<Shared> s, std::string t) : shared (std::move (s)), token (std::move (t)) {}

    std::shared_ptr<Shared> shared;
    const std::string token;
    std::string ownHost;
    // Empty when the integration is disabled. In that case bridge paths are looked up as ordinary
    // files and no script is added.
    std::string script;
    httplib::Server server;
    // Set when listen_after_bind returns, so the constructor's wait also ends when listening
    // fails.
    std::atomic<bool> listenEnded { false };

    // The path under the root ("/..."), or empty when the target does not begin with the root.
    std::string pathUnderRoot (const std::string& target) const
    {
        // Example: for "/abc/x?y", the search from index 1 finds the slash at 4, "abc" is compared
        // with the token and "/x?y" is returned. "/abc?x" stops at '?' and "/abc" has no slash
        // after the segment, so both give empty.
        const auto segmentEnd = std::min (target.find_first_of ("/?", 1), target.size());

        if (target.empty() || target[0] != '/' || segmentEnd >= target.size() || target[segmentEnd] != '/')
            return {};

        if (! equalInConstantTime (std::string_view (target).substr (1, segmentEnd - 1), token))
            return {};

        return target.substr (segmentEnd);
    }

    httplib::Server::HandlerResponse admit (const httplib::Request& request, httplib::Response& response) const
    {
        // "localhost:PORT" or any other spelling of the host gets 403 even with the right token.
        if (request.get_header_value ("Host") != ownHost)
            response.status = 403;
        else if (pathUnderRoot (request.target).empty())
            response.status = 404;
        else
            return httplib::Server::HandlerResponse::Unhandled;

        return httplib::Server::HandlerResponse::Handled;
    }

    void get (const httplib::Request& request, httplib::Response& response)
    {
        const auto path = pathUnderRoot (request.target);

        if (! script.empty() && path == bridgePrefix + std::string ("events"))
            return streamEvents (response);

        // Other bridge paths answer 404 rather than being looked up as files.
        if (! script.empty() && startsWith (path, bridgePrefix))
            return void (response.status = 404);

        // The path still carries its query; the provider's name lookup cuts it off.
        serveResource (path, response);
    }

    void post (const httplib::Request& request, httplib::Response& response)
    {
        if (script.empty() || pathUnderRoot (request.target) != bridgePrefix + std::string ("emit"))
            return void (response.status = 404);

        // The body is copied into the work, because the work may run after this request has
        // returned when the server closes first.
        auto answer = shared->askMessageThread<std::string> ([body = request.body] (Shared& s, auto deliver)
        {
            s.dispatchEvent (body, deliver);
        });

        // 503 when the server closed before an answer, 204 for an empty answer, otherwise the
        // completion JSON.
        if (! answer)
            response.status = 503;
        else if (answer->empty())
            response.status = 204;
        else
            response.set_content (*answer, "application/json");
    }

    void serveResource (const std::string& path, httplib::Response& response)
    {
        auto answer = shared->askMessageThread<std::optional<Resource>> ([path] (Shared& s, auto deliver)
        {
            const auto& provider = s.integration.provider;
            // A path that is not valid UTF-8, or a missing provider, gives none and so a 404.
            const auto text = pageText (path);
            deliver (provider && text ? provider (*text) : std::nullopt);
        });

        if (! answer)
            return void (response.status = 503);

        if (! answer->has_value())
            return void (response.status = 404);

        auto& resource = **answer;

        // Only HTML gets the page script, and only when a script exists; other types are sent as
        // they are.
        if (! script.empty() && resource.mimeType.startsWith ("text/html"))
            resource.data = withPageScript (resource.data, script);

        setBody (response, std::move (resource));
    }

    static void setBody (httplib::Response& response, Resource resource)
    {
        const auto mimeType = resource.mimeType.toStdString();

        // An empty body is set directly, with no content provider.
        if (resource.data.empty())
            return response.set_content (std::string(), mimeType);

        // The bytes are shared with the provider, which the library calls again after this returns
        // with growing offsets until the whole size is written.
        auto body = std::make_shared<const std::vector<std::byte>> (std::move (resource.data));
        response.set_content_provider (body->size(), mimeType, [body] (size_t offset, size_t length, httplib::DataSink& sink)
        {
            // Each call writes at most bodyChunkBytes from the offset. The library moves the
            // offset by what was written and calls again for the rest.
            return sink.write (reinterpret_cast<const char*> (body->data()) + offset, std::min (length, bodyChunkBytes));
        });
    }

    void streamEvents (httplib::Response& response)
    {
        auto stream = std::make_shared<EventStream>();
        {
            const std::lock_guard<std::mutex> hold (shared->lock);

            // After close no stream is added, so the closing wait does not miss one.
            if (shared->closed)
                return void (response.status = 503);

            shared->streams.push_back (stream);
        }

        response.set_header ("Cache-Control", "no-store");
        response.set_chunked_content_provider ("text/event-stream",
            [s = shared, stream] (size_t, httplib::DataSink& sink) { return sendEvents (*s, *stream, sink); },
            [s = shared, stream] (bool)
            {
                const std::lock_guard<std::mutex> hold (s->lock);
                // Runs when the response ends for any reason, so queueEvent stops filling a stream
                // that no page reads.
                s->streams.erase (std::remove (s->streams.begin(), s->streams.end(), stream), s->streams.end());
            });
    }

    // Writes what is queued, or a heartbeat comment once the interval passes without events,
    // so a page that has gone is noticed. False ends the stream.
    static bool sendEvents (Shared& s, EventStream& stream, httplib::DataSink& sink)
    {
        std::deque<std::string> batch;
        {
            std::unique_lock<std::mutex> hold (s.lock);
            // Waits at most heartbeatInterval; an empty queue after the wait leads to a heartbeat.
            s.changed.wait_for (hold, heartbeatInterval, [&] { return s.closed || stream.dropped || ! stream.queue.empty(); });

            if (s.closed || stream.dropped)
                return false;

            // Takes the whole queue and leaves it empty, so the writes below happen outside the
            // lock.
            batch.swap (stream.queue);
            stream.queuedBytes = 0;
        }

        if (batch.empty())
            batch.push_back (":\n\n");

        for (const auto& message : batch)
            if (! sink.write (message.data(), message.size()))
                return false;

        return true;
    }
};

//======================================================================================================
PageServer::PageServer (NativeIntegration integration, size_t maxBodyBytes)
    : shared (std::make_shared<Shared> (std::move (integration)))
{
    auto token = makeToken();

    if (token.empty())
        return;

    ignoreBrokenPipes();
    http = std::make_unique<Http> (shared, std::move (token));
    auto& server = http->server;

    server.new_task_queue = [] { return new httplib::ThreadPool (serverThreads); };
    server.set_tcp_nodelay (true);
    // A connection waits this long for its first or next request. Short, because stopping waits
    // for idle connections; long enough that a request from a busy machine is not dropped.
    server.set_keep_alive_timeout (2);
    server.set_read_timeout (5, 0);
    server.set_write_timeout (5, 0);
    server.set_payload_max_length (maxBodyBytes);
    // The handlers hold the raw Http pointer. Http lives as long as this object, whose destructor
    // joins the server thread before Http is destroyed.
    server.set_pre_routing_handler ([h = http.get()] (const auto& request, auto& response) { return h->admit (request, response); });
    server.Get (".*", [h = http.get()] (const auto& request, auto& response) { h->get (request, response); });
    server.Post (".*", [h = http.get()] (const auto& request, auto& response) { h->post (request, response); });

    const auto port = server.bind_to_any_port (loopbackAddress);

    // A port of zero or less means binding failed. The server thread is then never started and
    // ownHost stays empty.
    if (port <= 0)
        return;

    http->ownHost = loopbackAddress + (":" + std::to_string (port));

    // The bridge script, and with it the event stream and emit paths, exists only when the
    // integration is enabled.
    if (shared->integration.enabled)
    {
        juce::StringArray names;

        for (const auto& function : shared->integration.functions)
            names.add (function.first.toString());

        http->script = makePageScript ("/" + http->token + bridgePrefix, names);
    }

    thread = std::thread ([h = http.get()]
    {
        h->server.listen_after_bind();
        h->listenEnded = true;
    });

    // stop() is ignored until the accept loop runs.
    while (! server.is_running() && ! http->listenEnded)
        std::this_thread::yield();
}

PageServer::~PageServer()
{
    // close comes first, so waiting requests and streams return and free their threads. stop then
    // ends the accept loop, and join waits for it.
    shared->close();

    if (thread.joinable())
    {
        http->server.stop();
        thread.join();
    }
}

juce::String PageServer::getRoot() const
{
    if (! isRunning())
        return {};

    return "http://" + juce::String (http->ownHost) + "/" + juce::String (http->token) + "/";
}

juce::String PageServer::withoutToken (const juce::String& text) const
{
    // Replaces every occurrence of the token with "TOKEN", for text that goes to logs.
    return http != nullptr ? text.replace (juce::String (http->token), "TOKEN") : text;
}

void PageServer::emitEvent (const juce::Identifier& eventId, const juce::var& payload)
{
    // The event is formatted once as a server-sent-events "data:" line ended by a blank line, then
    // queued on every stream.
    shared->queueEvent ("data: " + toJsonLine ("eventId", eventId.toString(), "payload", payload) + "\n\n");
}

void PageServer::emitEventIfVisible (const juce::Component& browser, const juce::Identifier& eventId, const juce::var& payload)
{
    // A hidden browser gets nothing, and the event is not kept for later.
    if (browser.isVisible())
        emitEvent (eventId, payload);
}

} // namespace vellora::web
