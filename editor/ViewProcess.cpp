/*
 * Talks to a separate view process over one socket, using three threads. A reader parses
 * length-prefixed frames and passes them to onFrame. A writer drains a queue of outgoing frames,
 * some of which carry a descriptor. A body thread turns shared bodies into sealed memfds. One
 * mutex guards the queue, the bodies, the byte counters and the closed and cut-off state, and
 * three condition variables wake the writer (wake), the reader waiting for room (room) and the
 * body thread (bodyWork). Requests for the same bytes share one memfd. A failure cuts the socket
 * off, and the reader then reports why through onEnd; close() hands everything to the reaper.
 */
#include "ViewProcess.h"
#include "PageMessage.h"
#include "SealedBody.h"
#include "ViewProgram.h"
#include "ViewReaper.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>

namespace vellora::web
{

namespace
{

// False at the end of the stream (errno 0) or on an error (its errno).
bool readAll (int fd, void* into, size_t size)
{
    auto* at = static_cast<char*> (into);

    while (size > 0)
    {
        const auto got = recv (fd, at, size, 0);

        if (got < 0 && errno == EINTR)
            continue;

        // A peer that closed the stream leaves errno at 0, so callers can tell the end of the
        // stream from an error by errno alone.
        if (got == 0)
            errno = 0;

        if (got <= 0)
            return false;

        at += got;
        size -= (size_t) got;
    }

    return true;
}

// Reads and drops `size` bytes; false as readAll.
bool skipBytes (int fd, size_t size)
{
    char scratch[16384];

    // Reads in chunks the size of the scratch buffer: 40000 bytes go as 16384, 16384 and then
    // 7232.
    for (size_t part; size > 0; size -= part)
    {
        part = std::min (size, sizeof (scratch));

        if (! readAll (fd, scratch, part))
            return false;
    }

    return true;
}

// Erases the first element of `list` that matches; false when none does.
template <typename List, typename Predicate>
bool eraseFirst (List& list, Predicate matches)
{
    const auto found = std::find_if (list.begin(), list.end(), matches);

    if (found == list.end())
        return false;

    list.erase (found);
    return true;
}

size_t frameLimit (char type)
{
    // Only page messages may be large; every other frame type from the view has the small limit.
    return type == (char) view::FromView::pageMessage ? view::maxFrameFromView : view::maxSmallFrameFromView;
}

// Of a page message the program has no memory for: its size field and as many leading bytes as
// the view sends of one above the limit, enough to tell who is refused.
constexpr size_t keptOfUnheldPayload = 8 + view::refusedMessagePrefixBytes;

} // namespace

// Stands for the bytes of one frame counted against the reader's budget. When the last owner of
// the frame lets its Claim go, taken() gives the bytes back. The weak pointer means a frame that
// outlives the ViewProcess neither keeps it alive nor touches it.
struct ViewProcess::Claim
{
    Claim (std::weak_ptr<ViewProcess> to, size_t size) : process (std::move (to)), bytes (size) {}

    ~Claim()
    {
        if (const auto owner = process.lock())
            owner->taken (bytes);
    }

    const std::weak_ptr<ViewProcess> process;
    const size_t bytes;

    JUCE_DECLARE_NON_COPYABLE (Claim)
};

std::shared_ptr<ViewProcess> ViewProcess::start (const juce::File& program, const juce::File& dataFolder,
                                                 FrameHandler onFrame, EndHandler onEnd, juce::String* failure)
{
    const auto spawned = spawnViewProgram (program, dataFolder, failure);

    if (! spawned)
        return nullptr;

    // Made shared before begin() is called, because each thread captures shared_from_this(), which
    // only works once a shared_ptr owns the object.
    auto process = std::make_shared<ViewProcess> (spawned->socket, spawned->pid, std::move (onFrame), std::move (onEnd));
    process->begin();
    return process;
}

ViewProcess::ViewProcess (int socket, pid_t process, FrameHandler frames, EndHandler end)
    : fd (socket), pid (process), onFrame (std::move (frames)), onEnd (std::move (end))
{
}

ViewProcess::~ViewProcess()
{
    // Descriptors still queued were opened by handOut and are closed here. Any descriptor the
    // writer had already popped was closed by the writer.
    for (auto& outgoing : outbox)
        if (outgoing.descriptor >= 0)
            ::close (outgoing.descriptor);

    closeBodies();
}

void ViewProcess::begin()
{
    // Each thread holds its own shared pointer, so the object lives until all three threads
    // return, even after its owner lets go. Only the reader gets a stack of the chosen size.
    reader = SizedThread (pageMessageThreadStackBytes, [self = shared_from_this()] { self->readFrames(); });
    writer = std::thread ([self = shared_from_this()] { self->writeFrames(); });
    bodies = std::thread ([self = shared_from_this()] { self->writeBodies(); });
}

void ViewProcess::sendSharedBody (uint32_t requestId, const std::string& contentType, size_t size, WriteBody write,
                                  BodyIdentity identity)
{
    BodyRequest request { requestId, view::encodeSharedBodyHead (requestId, contentType, (uint64_t) size) };

    enum { newBody, joined, handedOut, notHandedOut } outcome = newBody;

    {
        const std::lock_guard<std::mutex> hold (lock);

        if (closed)
            return;

        const auto same = std::find_if (sharedBodies.begin(), sharedBodies.end(),
                                        [&identity] (const auto& body) { return body->identity.sameBytesAs (identity); });

        // A request can meet three cases. With no matching body, a new one waits for the body
        // thread. With a matching body still waiting or being written, the request joins its
        // waiters and is served by finishBody. With a body already written, a descriptor goes out
        // at once.
        if (same == sharedBodies.end())
        {
            auto body = std::make_shared<SharedBody>();
            body->identity = std::move (identity);
            body->size = size;
            body->write = std::move (write);
            body->waiting.push_back (std::move (request));
            sharedBodies.push_back (std::move (body));
        }
        else if ((*same)->state != SharedBody::State::written)
        {
            (*same)->waiting.push_back (std::move (request));
            outcome = joined;
        }
        else
        {
            outcome = handOut (**same, std::move (request)) ? handedOut : notHandedOut;
        }
    }

    // The notifications come after the lock is let go. answerNotFound goes through send, which
    // takes the lock itself, so it could not run inside the block above.
    if (outcome == newBody)
        bodyWork.notify_all();
    else if (outcome == handedOut)
        wake.notify_all();
    else if (outcome == notHandedOut)
        answerNotFound (requestId);
}

void ViewProcess::cancel (uint32_t requestId)
{
    letGo (requestId, false);
}

void ViewProcess::release (uint32_t requestId)
{
    letGo (requestId, true);
}

void ViewProcess::letGo (uint32_t requestId, bool held)
{
    // A cancel removes a request still waiting for its body; a release removes a request that
    // holds a descriptor already handed out. Only the first body holding that id is touched.
    bool dropped = false;

    {
        const std::lock_guard<std::mutex> hold (lock);

        for (size_t index = 0; index < sharedBodies.size(); ++index)
        {
            auto& body = *sharedBodies[index];
            const bool found = held ? eraseFirst (body.holders, [requestId] (uint32_t id) { return id == requestId; })
                                    : eraseFirst (body.waiting, [requestId] (const BodyRequest& request) { return request.id == requestId; });

            if (! found)
                continue;

            dropped = dropIfUnwanted (index);
            break;
        }
    }

    // Room made, or the oldest waiting body gone: the body thread looks again.
    if (dropped)
        bodyWork.notify_all();
}

bool ViewProcess::dropIfUnwanted (size_t index)
{
    const auto& body = *sharedBodies[index];

    // A body being written is never dropped here, because the body thread still refers to it;
    // finishBody drops it afterwards if nobody wants it.
    if (body.state == SharedBody::State::writing || ! body.waiting.empty() || ! body.holders.empty())
        return false;

    // Only a written body was counted in sharedBytes (writeBodies adds its size when writing
    // starts), so only its size is taken back out.
    if (body.state == SharedBody::State::written)
    {
        sharedBytes -= body.size;

        if (body.memory >= 0)
            ::close (body.memory);
    }

    sharedBodies.erase (sharedBodies.begin() + (std::ptrdiff_t) index);
    return true;
}

void ViewProcess::closeBodies()
{
    // A body still being written has no memory yet. finishBody sees `closed` and closes whatever
    // it made.
    for (const auto& body : sharedBodies)
        if (body->memory >= 0)
            ::close (body->memory);

    sharedBodies.clear();
    sharedBytes = 0;
}

bool ViewProcess::bodyFits (size_t size) const
{
    // Limits the bytes of bodies being written or already written to twice the largest of them and
    // the new one. Example: with 100 MB and 60 MB alive, a new 30 MB body gives 190 ≤ 200 and
    // fits, while a new 50 MB body gives 210 > 200 and waits. With nothing alive, any size fits.
    bool anyAlive = false;
    size_t largest = size;

    for (const auto& body : sharedBodies)
    {
        if (body->state != SharedBody::State::waiting)
        {
            anyAlive = true;
            largest = std::max (largest, body->size);
        }
    }

    return ! anyAlive || sharedBytes + size <= 2 * largest;
}

std::shared_ptr<ViewProcess::SharedBody> ViewProcess::nextBodyToWrite() const
{
    // Bodies are written in the order they were asked for: only the oldest waiting one is
    // considered, so if it does not fit, no smaller body passes it.
    for (const auto& body : sharedBodies)
        if (body->state == SharedBody::State::waiting)
            return bodyFits (body->size) ? body : nullptr;

    return nullptr;
}

bool ViewProcess::handOut (SharedBody& body, BodyRequest request)
{
    // Opened anew rather than duplicated: each reader of the body then has a read position of its
    // own (a scheme request's stream reads with read(), not at offsets).
    const auto path = "/proc/self/fd/" + std::to_string (body.memory);
    const int descriptor = ::open (path.c_str(), O_RDONLY | O_CLOEXEC);

    // If the open fails, the body gets no holder and the caller answers the request as not found.
    if (descriptor < 0)
        return false;

    const auto size = request.payload.size();
    // Only the small head goes through the queue, and the bytes themselves travel in the memfd.
    // queuedBytes counts the head's payload without the frame header, which is the same amount
    // writeFrames takes back.
    request.payload.insert (0, view::frameHeader ((char) view::ToView::sharedBody, size));
    queuedBytes += size;
    outbox.push_back ({ std::move (request.payload), {}, descriptor });
    body.holders.push_back (request.id);
    return true;
}

void ViewProcess::answerNotFound (uint32_t requestId)
{
    // Answered as not found, so the request fails instead of waiting for ever.
    send (view::ToView::resource, view::encodeResourceHead (requestId, false, {}));
}

void ViewProcess::writeBodies()
{
    for (;;)
    {
        std::shared_ptr<SharedBody> next;
        WriteBody write;
        {
            std::unique_lock<std::mutex> hold (lock);
            bodyWork.wait (hold, [this, &next] { return closed || (next = nextBodyToWrite()) != nullptr; });

            if (closed)
                return;

            // The state and the size in sharedBytes are set before the lock is let go, so bodyFits
            // already counts this body and dropIfUnwanted leaves it alone. The possibly long write
            // then runs without the lock.
            next->state = SharedBody::State::writing;
            write = std::move (next->write);
            sharedBytes += next->size;
        }

        const int memory = makeSealedBody (next->size, write);
        write = nullptr;  // lets go of what the body was written from
        finishBody (*next, memory);
    }
}

void ViewProcess::finishBody (SharedBody& body, int memory)
{
    std::vector<uint32_t> notFound;

    {
        const std::lock_guard<std::mutex> hold (lock);

        if (closed)
        {
            if (memory >= 0)
                ::close (memory);
            return;
        }

        // A body that could not be made is still marked written, with memory -1, so dropIfUnwanted
        // below takes its size back out of sharedBytes.
        body.state = SharedBody::State::written;
        body.memory = memory;

        for (auto& request : body.waiting)
        {
            const auto id = request.id;

            // Each waiting request gets a descriptor of its own; any request that cannot get one
            // is collected and answered after the lock is let go.
            if (memory < 0 || ! handOut (body, std::move (request)))
                notFound.push_back (id);
        }

        body.waiting.clear();

        // Not made, or cancelled while it was written: nobody holds it, and it goes at once.
        const auto self = std::find_if (sharedBodies.begin(), sharedBodies.end(),
                                        [&body] (const auto& alive) { return alive.get() == &body; });
        // The body is still in the list, because a body being written is never dropped, and the
        // list is cleared only on close, which was checked above.
        dropIfUnwanted ((size_t) (self - sharedBodies.begin()));
    }

    wake.notify_all();

    for (const auto id : notFound)
        answerNotFound (id);
}

void ViewProcess::send (view::ToView type, std::string payload, std::vector<std::byte> body)
{
    // The limits apply to payload and body together; the frame header is not counted.
    const auto size = payload.size() + body.size();
    juce::String refusal;

    {
        const std::lock_guard<std::mutex> hold (lock);

        if (closed)
            return;

        // The view cannot take this, or has stopped reading: it is cut off, and the reader then ends.
        if (size > view::maxFrameToView)
            refusal = "the program cut it off: a frame of " + juce::String ((juce::int64) size) + " bytes is beyond its limit";
        else if (queuedBytes + size > maxQueuedBytes)
            refusal = "the program cut it off: " + juce::String ((juce::int64) (queuedBytes + size))
                      + " bytes would be waiting for it, beyond the limit of " + juce::String ((juce::int64) maxQueuedBytes);
        else
        {
            // The header goes in front of the payload, so the writer sends the header, the payload
            // and then the body, in that order.
            payload.insert (0, view::frameHeader ((char) type, size));
            queuedBytes += size;
            outbox.push_back ({ std::move (payload), std::move (body) });
        }
    }

    // cutOff takes the lock itself, so it runs after the block.
    if (refusal.isNotEmpty())
        return cutOff (refusal);

    wake.notify_all();
}

void ViewProcess::close()
{
    {
        const std::lock_guard<std::mutex> hold (lock);

        // A second close does nothing.
        if (closed)
            return;

        // The steps come in this order. First, under the lock, the process is marked closed and
        // its queued work is dropped. Next, every waiting thread is woken so it sees `closed` and
        // returns. Then the socket is shut so that a blocked recv or send returns. Last, the view
        // is signalled and its pid, socket and threads go to the reaper.
        closed = true;

        for (auto& outgoing : outbox)
            if (outgoing.descriptor >= 0)
                ::close (outgoing.descriptor);

        outbox.clear();
        queuedBytes = 0;
        closeBodies();
    }

    wake.notify_all();
    room.notify_all();
    bodyWork.notify_all();
    ::shutdown (fd, SHUT_RDWR);
    ::kill (pid, SIGTERM);
    ViewReaper::get().adopt ({ pid, fd, std::move (reader), std::move (writer), std::move (bodies), ViewReaper::Clock::now() });
}

namespace
{

// Why a send that returned `sent` failed: its errno, or a peer that took nothing.
juce::String writeFailure (ssize_t sent)
{
    return "writing to it failed: " + juce::String (std::strerror (sent < 0 ? errno : EPIPE));
}

} // namespace

bool ViewProcess::writeWithDescriptor (const void* data, size_t size, int descriptor)
{
    iovec part { const_cast<void*> (data), size };
    // Room for one descriptor's control message, aligned as cmsghdr requires.
    alignas (cmsghdr) char control[CMSG_SPACE (sizeof (int))] {};
    msghdr message {};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof (control);
    auto* attached = CMSG_FIRSTHDR (&message);
    attached->cmsg_level = SOL_SOCKET;
    attached->cmsg_type = SCM_RIGHTS;
    attached->cmsg_len = CMSG_LEN (sizeof (int));
    std::memcpy (CMSG_DATA (attached), &descriptor, sizeof (int));

    for (;;)
    {
        // The descriptor travels with the first bytes sent. If only part of the head went, the
        // rest follows through writeAll, and the descriptor has already been delivered.
        const auto sent = ::sendmsg (fd, &message, MSG_NOSIGNAL);

        if (sent < 0 && errno == EINTR)
            continue;

        // A send of zero bytes counts as a failure, which writeFailure reports as EPIPE.
        if (sent <= 0)
        {
            cutOff (writeFailure (sent));
            return false;
        }

        return writeAll (static_cast<const char*> (data) + sent, size - (size_t) sent);
    }
}

bool ViewProcess::writeAll (const void* data, size_t size)
{
    const auto* at = static_cast<const char*> (data);

    while (size > 0)
    {
        // With MSG_NOSIGNAL, a closed peer makes send return an error instead of raising SIGPIPE
        // in the program.
        const auto sent = ::send (fd, at, size, MSG_NOSIGNAL);

        if (sent < 0 && errno == EINTR)
            continue;

        if (sent <= 0)
        {
            cutOff (writeFailure (sent));
            return false;
        }

        at += sent;
        size -= (size_t) sent;
    }

    return true;
}

void ViewProcess::writeFrames()
{
    for (;;)
    {
        Outgoing next;
        {
            // One frame is taken under the lock and written without it, so send can go on queueing
            // while a write blocks.
            std::unique_lock<std::mutex> hold (lock);
            wake.wait (hold, [this] { return closed || ! outbox.empty(); });

            if (closed)
                return;

            next = std::move (outbox.front());
            outbox.pop_front();
        }

        const bool ok = (next.descriptor >= 0 ? writeWithDescriptor (next.head.data(), next.head.size(), next.descriptor)
                                              : writeAll (next.head.data(), next.head.size()))
                        && writeAll (next.body.data(), next.body.size());

        // The receiving process now has its own copy of the descriptor, so the writer closes this
        // one whether or not the write succeeded.
        if (next.descriptor >= 0)
            ::close (next.descriptor);

        {
            const std::lock_guard<std::mutex> hold (lock);

            // Takes back the payload and body size that send or handOut added. After close the
            // counter was reset to zero, so nothing is taken back.
            if (! closed)
                queuedBytes -= next.head.size() - view::frameHeaderBytes + next.body.size();
        }

        // On a failed write, cutOff has already shut the socket, and the reader reports the
        // reason.
        if (! ok)
            return;
    }
}

void ViewProcess::cutOff (const juce::String& why)
{
    {
        const std::lock_guard<std::mutex> hold (lock);

        // Only the first reason is kept. Shutting the socket ends the reader's recv, and waking
        // `room` frees a reader that is waiting for room; either way, endReason then returns this
        // reason.
        if (cutReason.isEmpty())
            cutReason = why;
    }

    ::shutdown (fd, SHUT_RDWR);
    room.notify_all();
}

juce::String ViewProcess::endReason (int readError)
{
    {
        const std::lock_guard<std::mutex> hold (lock);

        // Closed by the program: nobody is told, and the reaper collects the process.
        if (closed)
            return {};

        if (cutReason.isNotEmpty())
            return cutReason;
    }

    // A view that ends closes its end of the socket, or resets it when it ends with bytes unread.
    if (readError != 0 && readError != ECONNRESET)
        return "reading from it failed: " + juce::String (std::strerror (readError));

    const juce::String socket = readError == 0 ? "its socket closed" : "its socket was reset";

    // Give the view up to a second to be reapable and say how it ended. The process stays for
    // the reaper to collect.
    for (int attempt = 0; attempt < 200; ++attempt)
    {
        siginfo_t info {};

        // WNOWAIT reads how the view ended without reaping it, which leaves the process for the
        // reaper. WNOHANG returns at once if the view has not ended. 200 tries 5 ms apart make up
        // the second.
        const auto waited = waitid (P_PID, (id_t) pid, &info, WEXITED | WNOHANG | WNOWAIT);

        if (waited != 0 && errno != EINTR)
            break;

        // If no child has ended, waitid returns 0 but leaves si_pid at zero, because info was
        // zero-initialised.
        if (waited == 0 && info.si_pid == pid)
        {
            if (info.si_code == CLD_EXITED)
                return socket + ": it exited with status " + juce::String (info.si_status);

            return socket + ": it was ended by signal " + juce::String (info.si_status)
                   + " (" + juce::String (strsignal (info.si_status)) + ")";
        }

        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }

    return socket + " while it still ran";
}

std::shared_ptr<ViewProcess::Claim> ViewProcess::waitForRoom (size_t length)
{
    std::unique_lock<std::mutex> hold (lock);
    // Holds the reader back until the frames handed out and not yet let go leave room for this
    // one. A frame larger than the whole budget still goes once nothing else is handed out, so it
    // never waits for ever.
    room.wait (hold, [&]
    {
        return closed || cutReason.isNotEmpty() || handedBytes == 0 || handedBytes + length <= maxHandedBytes;
    });

    if (closed || cutReason.isNotEmpty())
        return nullptr;

    auto claim = std::make_shared<Claim> (weak_from_this(), length);
    handedBytes += length;
    return claim;
}

void ViewProcess::taken (size_t bytes)
{
    {
        const std::lock_guard<std::mutex> hold (lock);
        handedBytes -= bytes;
    }

    room.notify_all();
}

bool ViewProcess::readPayload (Frame& frame, size_t length)
{
    frame.length = length;

    try
    {
        // If the payload cannot be allocated, only its first bytes are kept and the rest is read
        // and dropped. This keeps the stream in step with frame boundaries, and frame.length still
        // records the true length.
        frame.payload.resize (length);
    }
    catch (const std::bad_alloc&)
    {
        frame.payload.resize (std::min (length, keptOfUnheldPayload));
    }

    return readAll (fd, frame.payload.data(), frame.payload.size())
           && skipBytes (fd, length - frame.payload.size());
}

void ViewProcess::readFrames()
{
    juce::String why;

    for (;;)
    {
        char header[view::frameHeaderBytes];

        if (! readAll (fd, header, sizeof (header)))
        {
            why = endReason (errno);
            break;
        }

        Frame frame;
        // The header holds the payload length first and the type byte at index 4.
        frame.type = header[4];
        const auto length = (size_t) view::readU32 (header);

        // The length is checked before any room is claimed or memory allocated, so an oversized
        // frame ends the reader before its bytes are read.
        if (length > frameLimit (frame.type))
        {
            why = "it sent a frame of " + juce::String ((juce::int64) length) + " bytes, beyond the limit of "
                  + juce::String ((juce::int64) frameLimit (frame.type)) + " for its type";
            break;
        }

        // Released frames are read without claiming room, so a release still gets through while
        // the budget is full.
        if (frame.type != (char) view::FromView::released)
        {
            frame.claim = waitForRoom (length);

            if (frame.claim == nullptr)
            {
                why = endReason (0);
                break;
            }
        }

        if (! readPayload (frame, length))
        {
            why = endReason (errno);
            break;
        }

        // A short payload is accepted only for page messages, whose kept prefix is enough to
        // refuse them; every other frame must arrive whole.
        if (frame.payload.size() < length && frame.type != (char) view::FromView::pageMessage)
        {
            why = "the program had no memory for a frame of " + juce::String ((juce::int64) length) + " bytes";
            break;
        }

        if (frame.type == (char) view::FromView::released)
        {
            // A release whose id cannot be decoded is ignored.
            if (const auto id = view::decodeId (frame.payload))
                release (*id);
            continue;
        }

        {
            const std::lock_guard<std::mutex> hold (lock);

            // After close, frames are no longer passed on and onEnd is not called.
            if (closed)
                return;
        }

        // The claim moves with the frame, so its bytes stay counted until the handler lets the
        // frame go.
        onFrame (std::move (frame));
    }

    {
        const std::lock_guard<std::mutex> hold (lock);

        if (closed)
            return;
    }

    onEnd (why);
}

} // namespace vellora::web
