// The view of message_memory_bench: a stand-in for vellora_view that the program starts in its
// place (it lies beside the bench under that name, where the program looks first). On its socket
// (descriptor 3) it sends MESSAGE_BENCH_COUNT page messages of MESSAGE_BENCH_BYTES bytes each,
// kq_log calls with one long text as the page would post them, as fast as the program reads; it
// reads and drops whatever the program sends, and ends when the program closes the socket.
#include "LogCallFrames.h"

#include <sys/socket.h>

#include <cstdlib>
#include <thread>

int main()
{
    constexpr int socketFd = 3;
    const auto bytes = (size_t) std::strtoull (std::getenv ("MESSAGE_BENCH_BYTES"), nullptr, 10);
    const int count = std::atoi (std::getenv ("MESSAGE_BENCH_COUNT"));

    std::thread drain ([]
    {
        char buffer[65536];
        while (::recv (socketFd, buffer, sizeof (buffer), 0) > 0) {}
    });

    for (int id = 1; id <= count && vellora::test::writeLogCall (socketFd, id, bytes); ++id) {}

    drain.join();
    return 0;
}
