#pragma once

// The program's side of one view process: the socket's framed writer and reader threads and the
// take-body thread that fills sealed bodies for it. Started and closed on the message thread;
// once closed, the process and these threads go to the reaper.

#include "SealedBody.h"
#include "SizedThread.h"
#include "ViewProtocol.h"

#include <juce_core/juce_core.h>

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vellora::web
{

// One running view process and the socket to it. A reader thread takes the view's frames and
// hands each to `onFrame` on that thread; when the view ends, breaks the protocol or is cut off it
// calls `onEnd` once with the reason. While the frames handed over and not yet let go of (their
// claims) hold more than maxHandedBytes, the reader reads no further, so the view waits and
// nothing is dropped; a frame larger than that passes alone. A page message the program has no
// memory for is handed over with only its first bytes. A writer thread sends what `send` queued,
// so no caller ever waits for the view. Writes never raise SIGPIPE.
class ViewProcess : public std::enable_shared_from_this<ViewProcess>
{
public:
    // Counts a frame's bytes as handed over until the last copy of it goes: the one that takes a
    // frame keeps it until it is done with the frame (and whatever was decoded from it).
    struct Claim;

    struct Frame
    {
        char type = 0;
        std::string payload;    // all of it, or its first bytes when the program had no memory for more
        size_t length = 0;      // the payload's length as the view sent it
        std::shared_ptr<Claim> claim;
    };

    using FrameHandler = std::function<void (Frame)>;                  // reader thread
    using EndHandler = std::function<void (const juce::String& why)>;  // reader thread

    // Starts the view program with its end of a new socketpair; null when it cannot start, and
    // then failure (when given) says which step failed and why. Message thread.
    static std::shared_ptr<ViewProcess> start (const juce::File& program, const juce::File& dataFolder,
                                               FrameHandler onFrame, EndHandler onEnd,
                                               juce::String* failure = nullptr);

    // Queues one frame: a header for the payload and body together, then both. Frames leave in
    // the order queued. A view that lets more than maxQueuedBytes pile up is cut off. Any thread.
    void send (view::ToView type, std::string payload, std::vector<std::byte> body = {});

    // Queues the answer to request `requestId` whose body is written later, on this view's body
    // thread, into a sealed memfd that travels with the frame (ToView::sharedBody); the view hands
    // it on without reading it and says when it has let go of it (FromView::released). Requests
    // for bodies of one identity share the body while it waits, is written or is held: it is
    // written once, and each request gets a frame with a descriptor of its own. A body starts
    // only while the bodies being written or held stay within twice the largest of them and this
    // one, so further answers wait for room in order instead of growing memory. `write` runs on
    // the body thread and hands exactly `size` bytes, in pieces, to the function it is given; a
    // body it cannot make is answered as not found. Any thread.
    void sendSharedBody (uint32_t requestId, const std::string& contentType, size_t size, WriteBody write,
                         BodyIdentity identity = {});

    // Nobody wants request `requestId`'s shared body any more: a body waiting for it alone is
    // dropped unwritten; one being written is let go once written unless another request wants
    // it. A frame already queued is the view's to release. Unknown and repeated ids change
    // nothing. Any thread.
    void cancel (uint32_t requestId);

    // Closes the socket and leaves ending and reaping the process to a background thread;
    // returns at once. Nothing is handed to the handlers afterwards. Message thread.
    void close();

    pid_t getProcessId() const noexcept { return pid; }

    static constexpr size_t maxQueuedBytes = size_t (3) << 30;
    static constexpr size_t maxHandedBytes = size_t (64) << 20;

    ViewProcess (int socket, pid_t process, FrameHandler, EndHandler);
    ~ViewProcess();
    // Starts the reader and writer threads, which keep this object alive until they end.
    void begin();

private:
    struct Outgoing
    {
        std::string head;
        std::vector<std::byte> body;
        int descriptor = -1;    // sent with the head's first byte, then closed here
    };

    struct BodyRequest
    {
        uint32_t id = 0;
        std::string payload;    // its sharedBody frame's payload
    };

    // One sealed body and the requests it answers: those waiting until it is written, then those
    // whose frame was queued and that the view has not released yet.
    struct SharedBody
    {
        enum class State { waiting, writing, written };

        BodyIdentity identity;
        size_t size = 0;
        WriteBody write;        // until the body thread takes it
        State state = State::waiting;
        int memory = -1;        // the sealed memfd once written
        std::vector<BodyRequest> waiting;
        std::vector<uint32_t> holders;
    };

    void readFrames();
    // Waits until a frame of `length` bytes may be handed over and claims its bytes; null once
    // the view is closed or cut off. Reader thread.
    std::shared_ptr<Claim> waitForRoom (size_t length);
    // Reads a frame's payload, or only its first bytes when there is no memory for all of it
    // (the rest is read and dropped). False when the stream ends. Reader thread.
    bool readPayload (Frame& frame, size_t length);
    void taken (size_t bytes);                  // any thread
    void writeFrames();
    void writeBodies();
    bool writeAll (const void* data, size_t size);
    // Shuts the socket down, keeping the first reason given for the reader's report. Any thread.
    void cutOff (const juce::String& why);
    // Why the reader's stream ended, once it has: the recorded cut-off, else what became of the view. Reader thread.
    juce::String endReason (int readError);
    bool writeWithDescriptor (const void* data, size_t size, int descriptor);
    // The oldest body not started yet when it fits, else null, so bodies start in order. Under lock.
    std::shared_ptr<SharedBody> nextBodyToWrite() const;
    bool bodyFits (size_t size) const;          // under lock
    // Hands a body just made (its memfd, or -1 when it could not be made) to the requests
    // waiting for it. Body thread.
    void finishBody (SharedBody& body, int memory);
    // Queues the request's frame with a read-only descriptor of its own for the written body;
    // false when none can be had. Under lock.
    bool handOut (SharedBody& body, BodyRequest request);
    void answerNotFound (uint32_t requestId);   // not under lock
    void release (uint32_t requestId);          // reader thread
    // Takes request `requestId` off the first body that lists it among its holders (`held`) or
    // its waiting requests, and drops that body when nobody wants it any more.
    void letGo (uint32_t requestId, bool held);
    // Drops the body at `index` when no request waits for or holds it and it is not being
    // written; true when it went. Under lock.
    bool dropIfUnwanted (size_t index);
    void closeBodies();                         // under lock

    const int fd;
    const pid_t pid;
    FrameHandler onFrame;
    EndHandler onEnd;

    std::mutex lock;
    std::condition_variable wake;
    std::deque<Outgoing> outbox;
    size_t queuedBytes = 0;
    std::condition_variable room;   // the reader waits on it for handed frames to be let go of
    size_t handedBytes = 0;
    bool closed = false;
    juce::String cutReason;

    // Shared bodies in the order first asked for, until nobody wants them; the sizes of those
    // being written or held. The body thread waits on bodyWork alone, which is told of new
    // bodies, of room made and of closing, not of every frame queued.
    std::vector<std::shared_ptr<SharedBody>> sharedBodies;
    size_t sharedBytes = 0;
    std::condition_variable bodyWork;

    SizedThread reader;     // its stack holds the decoding of a page message in onFrame
    std::thread writer, bodies;
};

} // namespace vellora::web
