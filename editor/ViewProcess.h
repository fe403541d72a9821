#pragma once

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
// calls `onEnd` once with the reason. A writer thread sends what `send` queued, so no caller ever waits for the view.
// Writes never raise SIGPIPE.
class ViewProcess : public std::enable_shared_from_this<ViewProcess>
{
public:
    struct Frame
    {
        char type = 0;
        std::string payload;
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

    // Closes the socket and leaves ending and reaping the process to a background thread;
    // returns at once. Nothing is handed to the handlers afterwards. Message thread.
    void close();

    pid_t getProcessId() const noexcept { return pid; }

    static constexpr size_t maxQueuedBytes = size_t (3) << 30;

    ViewProcess (int socket, pid_t process, FrameHandler, EndHandler);
    // Starts the reader and writer threads, which keep this object alive until they end.
    void begin();

private:
    struct Outgoing
    {
        std::string head;
        std::vector<std::byte> body;
    };

    void readFrames();
    void writeFrames();
    bool writeAll (const void* data, size_t size);
    // Shuts the socket down, keeping the first reason given for the reader's report. Any thread.
    void cutOff (const juce::String& why);
    // Why the reader's stream ended, once it has: the recorded cut-off, else what became of the view. Reader thread.
    juce::String endReason (int readError);

    const int fd;
    const pid_t pid;
    FrameHandler onFrame;
    EndHandler onEnd;

    std::mutex lock;
    std::condition_variable wake;
    std::deque<Outgoing> outbox;
    size_t queuedBytes = 0;
    bool closed = false;
    juce::String cutReason;

    SizedThread reader;     // its stack holds the decoding of a page message in onFrame
    std::thread writer;
};

// Where the view program is: "vellora_view" beside the running executable, else the one built
// with this library.
juce::File findViewProgram();

} // namespace vellora::web
