#pragma once

// Page-message frames as the view sends them, of kq_log calls with one long text, written in
// pieces so that a large one needs no buffer of its size. For a view's stand-ins in tests and
// benchmarks; no JUCE.

#include "ViewProtocol.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <string>

namespace vellora::test
{

// The parts of a kq_log call with result id `id` around its one long text.
struct LogCall
{
    explicit LogCall (int id)
        : head ("__juce__invoke\n" + std::to_string (id) + "\n{\"name\":\"kq_log\",\"params\":[\""),
          tail ("\"],\"resultId\":" + std::to_string (id) + "}")
    {
    }

    // The length of the text in a call of `bytes` bytes.
    size_t textBytes (size_t bytes) const { return bytes - head.size() - tail.size(); }

    std::string head, tail;
};

// Writes one page-message frame of a call `bytes` long, its text in pieces, so that a large
// one needs no buffer of its size. False once the socket no longer takes bytes.
inline bool writeLogCall (int fd, int id, size_t bytes)
{
    const LogCall call (id);
    std::string frame = vellora::view::frameHeader ((char) vellora::view::FromView::pageMessage, 8 + bytes);
    vellora::view::appendU64 (frame, bytes);
    frame += call.head;
    static const std::string piece (size_t (1) << 20, 'A');

    const auto sendAll = [fd] (const char* data, size_t size)
    {
        for (ssize_t sent; size > 0; data += sent, size -= (size_t) sent)
            if ((sent = ::send (fd, data, size, MSG_NOSIGNAL)) <= 0)
                return false;

        return true;
    };

    if (! sendAll (frame.data(), frame.size()))
        return false;

    for (size_t left = call.textBytes (bytes); left > 0;)
    {
        const auto n = std::min (left, piece.size());

        if (! sendAll (piece.data(), n))
            return false;

        left -= n;
    }

    return sendAll (call.tail.data(), call.tail.size());
}

} // namespace vellora::test
