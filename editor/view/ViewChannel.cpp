// The framed socket to the program (see ViewProtocol.h): frames out, frames in, and each frame
// from the program handed to the part of the view that answers it. Runs on GTK's main thread;
// writes block until the socket takes the whole frame.
#include "View.h"

#include <gtk/gtk.h>

#include <sys/select.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

namespace vellora::view
{

//==============================================================================
// To the program.

namespace
{

// Leaves the GTK main loop when one is running; otherwise exits at once with status 0, skipping
// exit handlers, since there is no loop to leave.
void quit()
{
    if (gtk_main_level() > 0)
        gtk_main_quit();
    else
        std::_Exit (0);
}

// Loops until every byte is sent. The socket is non-blocking, so EAGAIN waits in select until it
// is writable. MSG_NOSIGNAL makes a closed peer an error rather than SIGPIPE, and any error or
// zero-byte send ends the view.
void writeAll (const char* data, size_t size)
{
    while (size > 0)
    {
        const auto sent = send (view.fd, data, size, MSG_NOSIGNAL);

        if (sent < 0 && errno == EINTR)
            continue;

        if (sent < 0 && errno == EAGAIN)
        {
            fd_set writable;
            FD_ZERO (&writable);
            FD_SET (view.fd, &writable);
            select (view.fd + 1, nullptr, &writable, nullptr, nullptr);
            continue;
        }

        if (sent <= 0)
            return quit();

        data += sent;
        size -= (size_t) sent;
    }
}

} // namespace

// The header's length covers payload plus extra, so the three writes form one frame, with the
// extra bytes after the payload.
void sendFrame (FromView type, const std::string& payload, const char* extra, size_t extraSize)
{
    const auto header = frameHeader ((char) type, payload.size() + extraSize);
    writeAll (header.data(), header.size());
    writeAll (payload.data(), payload.size());
    if (extraSize > 0)
        writeAll (extra, extraSize);
}

// `text` cut to fit a small frame after `reserve` other bytes, saying how long it was.
std::string fitted (std::string text, size_t reserve)
{
    // Leaves 64 bytes beyond `reserve` for the "... (N bytes)" suffix. With reserve 4, a longer
    // text keeps its first maxSmallPayload - 68 bytes, and N is its original length.
    const size_t room = maxSmallPayload - reserve - 64;

    if (text.size() <= room)
        return text;

    const auto full = text.size();
    text.resize (room);
    return text + "... (" + std::to_string (full) + " bytes)";
}

// A line for the program's log (it adds "web: ").
void note (const std::string& text)
{
    sendFrame (FromView::note, fitted (text));
}

std::string withId (uint32_t id, const char* text)
{
    // A null text is sent as empty, and 4 bytes of the small frame are left for the id.
    return encodeIdAndText (id, fitted (text != nullptr ? text : "", 4));
}

//==============================================================================
// From the program.

namespace
{

// The frame being read.
struct Incoming
{
    // The partial frame survives between readable callbacks. headerHave counts header bytes, and
    // the body is allocated only once the header gives its length.
    char header[frameHeaderBytes] {};
    size_t headerHave = 0;
    std::unique_ptr<std::string> body;
    size_t bodyHave = 0;
};

Incoming incoming;

void handleFrame (char type, std::string payload)
{
    // Unknown frame types are ignored.
    switch ((ToView) type)
    {
        case ToView::userScript:  addPageScript (view.content, payload.c_str()); break;
        case ToView::goToUrl:     webkit_web_view_load_uri (view.web, payload.c_str()); break;
        case ToView::resource:    answerRequest (std::move (payload)); break;
        case ToView::sharedBody:  answerShared (payload); break;
        case ToView::decision:    decide (payload); break;
        case ToView::evaluate:
            webkit_web_view_evaluate_javascript (view.web, payload.data(), (gssize) payload.size(),
                                                 bridgeWorldName, nullptr, nullptr, nullptr, nullptr);
            break;
        default: break;
    }
}

// recv that keeps the descriptors that come with the bytes, in order.
ssize_t receive (int fd, char* into, size_t want)
{
    iovec part { into, want };
    // Room for up to 8 descriptors per read. They are queued in arrival order on view.descriptors,
    // where answerShared takes them from the front, and marked close-on-exec.
    alignas (cmsghdr) char control[CMSG_SPACE (sizeof (int) * 8)];
    msghdr message {};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof (control);
    const auto got = recvmsg (fd, &message, MSG_CMSG_CLOEXEC);

    if (got >= 0)
        takePassedDescriptors (message, [] (int descriptor) { view.descriptors.push_back (descriptor); });

    return got;
}

} // namespace

// Reads until the socket would block. Header reads stop exactly at frameHeaderBytes so no body
// bytes are taken early, and each body read is capped at the 64 KiB chunk.
gboolean onReadable (gint fd, GIOCondition, gpointer)
{
    char chunk[1 << 16];

    for (;;)
    {
        const bool inHeader = incoming.headerHave < frameHeaderBytes;
        const size_t want = inHeader ? frameHeaderBytes - incoming.headerHave
                                     : std::min (incoming.body->size() - incoming.bodyHave, sizeof (chunk));
        char* into = inHeader ? incoming.header + incoming.headerHave : incoming.body->data() + incoming.bodyHave;
        // A zero-length body skips the read, so an empty frame completes without a read being
        // taken as a closed socket.
        const auto got = want == 0 ? 0 : receive (fd, into, want);

        // Would-block: wait for the next readable event with the partial frame kept in `incoming`.
        if (want > 0 && got < 0 && (errno == EAGAIN || errno == EINTR))
            return G_SOURCE_CONTINUE;

        // A read of 0 bytes means the program closed its end.
        if (want > 0 && got <= 0)
        {
            quit();
            return G_SOURCE_REMOVE;
        }

        if (inHeader)
        {
            incoming.headerHave += (size_t) got;

            if (incoming.headerHave < frameHeaderBytes)
                continue;

            // The length is read from the header's start. The type byte is at index 4.
            const auto length = (size_t) readU32 (incoming.header);

            // An oversized body is not read, so the stream cannot be followed further and the view
            // ends.
            if (length > maxFrameToView)
            {
                note ("the view refused a frame of " + std::to_string (length) + " bytes from the program");
                quit();
                return G_SOURCE_REMOVE;
            }

            incoming.body = std::make_unique<std::string> (length, '\0');
            incoming.bodyHave = 0;
        }
        else
        {
            incoming.bodyHave += (size_t) got;
        }

        // Also checked right after a header, so a zero-length frame is handled at once.
        if (incoming.headerHave == frameHeaderBytes && incoming.bodyHave == incoming.body->size())
        {
            // The state is reset and the body moved out before dispatch, so the next read starts a
            // new header.
            incoming.headerHave = 0;
            auto body = std::move (incoming.body);
            handleFrame (incoming.header[4], std::move (*body));
        }
    }
}

} // namespace vellora::view
