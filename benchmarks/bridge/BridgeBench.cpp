// Figures for the browser layer over loopback HTTP: the round trip of a native call (median and
// 99th percentile) and the throughput of fetching "/take" of a processor holding ten minutes of
// stereo 48 kHz audio, through the page's own resource provider, against a plain loopback socket
// copy of the same number of bytes.
#include "PageResources.h"
#include "PageServer.h"
#include "VelloraProcessor.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <thread>

using namespace vellora::web;
using Clock = std::chrono::steady_clock;

namespace
{

// 16 bytes more than 2 channels × 28,800,000 samples × 4 bytes, i.e. 230,400,016 bytes. Only the
// plain socket copy sends this many, so its figure compares with the take fetch.
constexpr size_t takeBytes = size_t (16) + size_t (4) * 2 * 48000 * 600;


double secondsSince (Clock::time_point start)
{
    return std::chrono::duration<double> (Clock::now() - start).count();
}

struct Root
{
    int port;
    std::string token;
};

Root parse (const juce::String& root)
{
    const auto rest = root.fromFirstOccurrenceOf ("http://127.0.0.1:", false, false);
    return { rest.getIntValue(), rest.fromFirstOccurrenceOf ("/", false, false).dropLastCharacters (1).toStdString() };
}

void benchmarkCalls (const Root& root)
{
    constexpr int calls = 2000;
    const auto target = "/" + root.token + "/__bridge__/emit";
    // One invocation of "echo" as the page posts it. The echo function in main completes with
    // params[1], "two".
    const std::string body = R"({"eventId":"__juce__invoke","payload":{"name":"echo","params":[1,"two",3.5],"resultId":1}})";

    httplib::Client client ("127.0.0.1", root.port);
    client.set_keep_alive (true);
    client.set_tcp_nodelay (true);
    std::vector<double> times;

    // The first 100 round trips warm the connection and are not recorded. The remaining 2000 are
    // timed in microseconds.
    for (int i = 0; i < calls + 100; ++i)
    {
        const auto start = Clock::now();
        const auto r = client.Post (target.c_str(), body, "application/json");

        // A failed call is reported but still timed, so failures stay in the figures.
        if (! r || r->status != 200)
            std::printf ("call failed\n");

        if (i >= 100)
            times.push_back (secondsSince (start) * 1e6);
    }

    std::sort (times.begin(), times.end());
    // With 2000 sorted times, the median is times[1000] and p99 is times[1980].
    std::printf ("native call round trip (keep-alive client, %d calls): median %.1f us, p99 %.1f us\n",
                 calls, times[times.size() / 2], times[times.size() * 99 / 100]);
}

sockaddr_in loopback (int port)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons ((uint16_t) port);
    ::inet_pton (AF_INET, "127.0.0.1", &address.sin_addr);
    return address;
}

// Reads the connection to its end in 1 MiB steps; returns the byte count.
size_t receiveAll (int connection)
{
    std::vector<char> buffer (1 << 20);
    size_t got = 0;

    // Stops when recv returns 0, after the peer closed, or -1 on an error. The count includes
    // whatever was read before that.
    for (ssize_t n; (n = ::recv (connection, buffer.data(), buffer.size(), 0)) > 0;)
        got += (size_t) n;

    return got;
}

void report (const char* what, size_t bytes, double seconds)
{
    std::printf ("%-46s %zu bytes in %.3f s, %.0f MB/s\n", what, bytes, seconds, (double) bytes / seconds / 1e6);
}

void benchmarkTakeFetch (const Root& root)
{
    const int connection = ::socket (AF_INET, SOCK_STREAM, 0);
    auto address = loopback (root.port);
    ::connect (connection, reinterpret_cast<sockaddr*> (&address), sizeof (address));
    // "Connection: close" makes the server end the connection after the answer, which is what lets
    // receiveAll return. The bytes counted include the response headers.
    const auto request = "GET /" + root.token + "/take HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string (root.port)
                         + "\r\nConnection: close\r\n\r\n";
    // The clock starts after connect, so connection setup is not part of the figure.
    const auto start = Clock::now();
    ::send (connection, request.data(), request.size(), 0);
    const auto got = receiveAll (connection);
    report ("take fetch through the page server:", got, secondsSince (start));
    ::close (connection);
}

void benchmarkPlainCopy()
{
    const int listener = ::socket (AF_INET, SOCK_STREAM, 0);
    // Port 0 lets the system choose a free port. getsockname writes the chosen port back into
    // address, which connect then uses.
    auto address = loopback (0);
    ::bind (listener, reinterpret_cast<sockaddr*> (&address), sizeof (address));
    socklen_t length = sizeof (address);
    ::getsockname (listener, reinterpret_cast<sockaddr*> (&address), &length);
    ::listen (listener, 1);

    std::vector<char> payload (takeBytes, 1);
    std::thread sender ([&]
    {
        const int connection = ::accept (listener, nullptr, nullptr);

        // Sends in 1 MiB steps. A failed send counts as 0 bytes and is retried, so the loop only
        // ends once every byte is sent.
        for (size_t sent = 0; sent < payload.size();)
            sent += (size_t) std::max<ssize_t> (0, ::send (connection, payload.data() + sent, std::min<size_t> (payload.size() - sent, 1 << 20), 0));

        ::close (connection);
    });

    const int receiver = ::socket (AF_INET, SOCK_STREAM, 0);
    ::connect (receiver, reinterpret_cast<sockaddr*> (&address), sizeof (address));
    const auto start = Clock::now();
    const auto got = receiveAll (receiver);
    report ("plain loopback socket copy:", got, secondsSince (start));
    sender.join();
    ::close (receiver);
    ::close (listener);
}

} // namespace

int main()
{
    // Ignoring SIGPIPE makes a send to a closed peer return an error instead of ending the
    // process.
    std::signal (SIGPIPE, SIG_IGN);
    const juce::ScopedJuceInitialiser_GUI juce;

    // A processor whose take is ten minutes of stereo 48 kHz audio, as a collected recording.
    VelloraProcessor processor;
    {
        auto take = std::make_shared<vellora::Playable>();
        take->sampleRate = 48000.0;
        take->audio.setSize (2, 48000 * 600);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < take->audio.getNumSamples(); ++i)
                take->audio.setSample (c, i, 0.25f * std::sin (0.01f * (float) i + (float) c));
        // Maps samples 0 to 28,800,000 onto beats 0 to 1200, which is 1200 beats in 600 s (120 per
        // minute).
        take->mapSamples = { 0.0, 48000.0 * 600 };
        take->mapBeats = { 0.0, 1200.0 };
        // The take is swapped in and takeVersion bumped while stateLock is held, so both change
        // together.
        const std::lock_guard<std::mutex> hold (processor.stateLock);
        processor.take = std::move (take);
        ++processor.takeVersion;
    }

    NativeIntegration integration;
    integration.enabled = true;
    integration.functions.emplace_back ("echo", [] (const NativeFunctionArgs& args, NativeFunctionCompletion complete)
    {
        complete (args[1]);
    });
    // Page paths are answered by serveResource from this processor. The callback passed to it
    // always yields an empty juce::File.
    integration.provider = [&processor] (const juce::String& path)
    {
        return vellora::serveResource (processor, path, [] { return juce::File(); });
    };

    const PageServer server (integration);
    const auto root = parse (server.getRoot());

    // The clients run on their own thread while this one runs JUCE's message loop, as in the app.
    std::thread clients ([&]
    {
        // The three benchmarks run in order on one thread, so their figures do not overlap.
        benchmarkCalls (root);
        benchmarkTakeFetch (root);
        benchmarkPlainCopy();
        // Ends runDispatchLoop below. Without this, main would never reach the join.
        juce::MessageManager::getInstance()->stopDispatchLoop();
    });

    juce::MessageManager::getInstance()->runDispatchLoop();
    clients.join();
    return 0;
}
