// The view of message_memory_bench: a stand-in for vellora_view that the program starts in its
// place (it lies beside the bench under that name, where the program looks first). On its socket
// (descriptor 3) it sends MESSAGE_BENCH_COUNT page messages of MESSAGE_BENCH_BYTES bytes each,
// kq_log calls with one long text as the page would post them, as fast as the program reads; it
// reads and drops whatever the program sends, and ends when the program closes the socket.
#include "ViewProtocol.h"

#include <sys/socket.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace
{

constexpr int socketFd = 3;

bool sendAll (const char* data, size_t size)
{
    while (size > 0)
    {
        const auto sent = ::send (socketFd, data, size, MSG_NOSIGNAL);

        if (sent <= 0)
            return false;

        data += sent;
        size -= (size_t) sent;
    }

    return true;
}

// One kq_log call of exactly `bytes` bytes, its text written in pieces.
bool sendLogCall (int resultId, size_t bytes)
{
    const auto id = std::to_string (resultId);
    const auto head = "__juce__invoke\n" + id + "\n{\"name\":\"kq_log\",\"params\":[\"";
    const auto tail = "\"],\"resultId\":" + id + "}";
    const auto textBytes = bytes - head.size() - tail.size();

    std::string frame = vellora::view::frameHeader ((char) vellora::view::FromView::pageMessage, 8 + bytes);
    vellora::view::appendU64 (frame, bytes);
    frame += head;

    if (! sendAll (frame.data(), frame.size()))
        return false;

    const std::string piece (size_t (1) << 20, 'A');

    for (size_t left = textBytes; left > 0;)
    {
        const auto n = std::min (left, piece.size());

        if (! sendAll (piece.data(), n))
            return false;

        left -= n;
    }

    return sendAll (tail.data(), tail.size());
}

} // namespace

int main()
{
    const auto bytes = (size_t) std::strtoull (std::getenv ("MESSAGE_BENCH_BYTES"), nullptr, 10);
    const int count = std::atoi (std::getenv ("MESSAGE_BENCH_COUNT"));

    std::thread drain ([]
    {
        char buffer[65536];
        while (::recv (socketFd, buffer, sizeof (buffer), 0) > 0) {}
    });

    for (int i = 1; i <= count && sendLogCall (i, bytes); ++i) {}

    drain.join();
    return 0;
}
