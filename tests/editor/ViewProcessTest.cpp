// The reader side of a view process's channel, with a stand-in view: a socketpair whose far end the
// test writes page-message frames into, and a child process that stands for the view's process
// (it waits for its SIGTERM) so that close() and the reaper have a real process to end.
#include "LogCallFrames.h"
#include "PageMessage.h"
#include "ProcessStatus.h"
#include "TestHost.h"
#include "ViewProcess.h"
#include "ViewProtocol.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace vellora::web;
using vellora::test::LogCall;
using vellora::test::writeLogCall;
using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
 #define VELLORA_TEST_SANITIZED 1
#elif defined(__has_feature)
 #if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  #define VELLORA_TEST_SANITIZED 1
 #endif
#endif

namespace
{

// Waits, on the calling thread, until `done` holds or the time is up.
template <typename Condition>
bool waitUntil (Condition done, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;

    while (! done())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;

        std::this_thread::sleep_for (10ms);
    }

    return true;
}

// A child process that does nothing until it is ended, standing for the view's process.
pid_t startIdleChild()
{
    const auto pid = fork();

    if (pid == 0)
    {
        sigset_t none;
        sigemptyset (&none);
        sigprocmask (SIG_SETMASK, &none, nullptr);
        signal (SIGTERM, SIG_DFL);

        for (;;)
            pause();
    }

    return pid;
}

// What the reader handed over and the "message thread" took, shared with the posted calls.
struct Seen
{
    std::atomic<int> handed { 0 };
    std::vector<int> takenIds;              // message thread
    std::vector<size_t> takenTextSizes;     // message thread
    std::atomic<bool> ended { false };
    std::string endReason;                  // set before `ended`
};

// A view process whose view writes `count` calls of `bytes` bytes each as fast as the program
// reads them. Its frames are handed over as BridgedBrowser hands them: decoded on the reader
// thread and posted to the message thread with their claims.
struct FloodingView
{
    static constexpr size_t callBytes = (size_t (4) << 20) - 8;   // a frame's payload of 4 MiB
    static constexpr int count = 40;

    FloodingView()
    {
        int ends[2];
        EXPECT_EQ (socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        viewEnd = ends[1];
        const auto child = startIdleChild();

        auto onFrame = [seen = seen] (ViewProcess::Frame frame)
        {
            auto message = std::make_shared<PageMessage> (decodePageMessageFrame (std::move (frame.payload), frame.length));
            ++seen->handed;

            juce::MessageManager::callAsync ([seen, message, claim = std::move (frame.claim)]
            {
                seen->takenIds.push_back ((int) message->resultId);
                seen->takenTextSizes.push_back (message->params.isEmpty() ? 0 : (size_t) message->params[0].toString().length());
            });
        };

        auto onEnd = [seen = seen] (const juce::String& why)
        {
            seen->endReason = why.toStdString();
            seen->ended = true;
        };

        process = std::make_shared<ViewProcess> (ends[0], child, std::move (onFrame), std::move (onEnd));
        programEnd = ends[0];
        process->begin();

        writer = std::thread ([this]
        {
            for (int id = 1; id <= count && writeLogCall (viewEnd, id, callBytes); ++id)
                ++written;
        });
    }

    ~FloodingView()
    {
        if (process != nullptr)
            process->close();

        ::shutdown (viewEnd, SHUT_RDWR);
        writer.join();
        ::close (viewEnd);
        // The posted calls that are left run (or are dropped) before the test ends.
        vellora::test::pumpUntil ([] { return false; }, 50);
    }

    // The most frames of this size that may wait for the message thread at once.
    static int mostWaiting() { return (int) (ViewProcess::maxHandedBytes / (callBytes + 8)); }

    // Waits until the reader has handed over as much as may wait, then a little longer.
    void waitUntilTheReaderStops()
    {
        ASSERT_TRUE (waitUntil ([this] { return seen->handed >= mostWaiting(); }, 60s)) << seen->handed;
        std::this_thread::sleep_for (500ms);
    }

    std::shared_ptr<Seen> seen = std::make_shared<Seen>();
    std::shared_ptr<ViewProcess> process;
    int programEnd = -1, viewEnd = -1;
    std::atomic<int> written { 0 };
    std::thread writer;
};

TEST (ViewProcessBackPressure, TheReaderStopsWhileTheMessageThreadLagsAndNothingIsDropped)
{
    FloodingView view;
    view.waitUntilTheReaderStops();

    // Nothing taken yet: the reader has read no more than may wait, and the view waits with the
    // rest of its calls, some of them still in the socket.
    EXPECT_EQ (view.seen->handed, FloodingView::mostWaiting());
    EXPECT_LT (view.written, FloodingView::count);
    int unread = 0;
    ASSERT_EQ (ioctl (view.programEnd, FIONREAD, &unread), 0);
    EXPECT_GT (unread, 0);

    // Once the message thread takes them, every call arrives whole and in order.
    vellora::test::pumpUntil ([&] { return view.seen->takenIds.size() == (size_t) FloodingView::count; }, 120000);
    std::vector<int> ids;
    std::vector<size_t> textSizes;
    for (int id = 1; id <= FloodingView::count; ++id)
    {
        ids.push_back (id);
        textSizes.push_back (LogCall (id).textBytes (FloodingView::callBytes));
    }
    EXPECT_EQ (view.seen->takenIds, ids);
    EXPECT_EQ (view.seen->takenTextSizes, textSizes);
    EXPECT_FALSE (view.seen->ended);
}

// A reader that waits for the message thread still ends at once when the view is closed by the
// program or cut off (here: the view stops reading, so a write to it fails).
TEST (ViewProcessBackPressure, AWaitingReaderEndsWhenTheViewIsClosedOrCutOff)
{
    for (const bool cutOff : { false, true })
    {
        FloodingView view;
        view.waitUntilTheReaderStops();
        const std::weak_ptr<ViewProcess> watched = view.process;

        if (cutOff)
        {
            ::shutdown (view.viewEnd, SHUT_RDWR);
            view.process->send (vellora::view::ToView::evaluate, "1");
            ASSERT_TRUE (waitUntil ([&] { return view.seen->ended.load(); }, 10s)) << "cut off";
            EXPECT_NE (view.seen->endReason.find ("writing to it failed"), std::string::npos) << view.seen->endReason;
        }

        view.process->close();
        view.process.reset();

        // Its threads end, and let go of it, without the message thread taking anything.
        EXPECT_TRUE (waitUntil ([&] { return watched.expired(); }, 10s)) << (cutOff ? "cut off" : "closed");
        EXPECT_EQ (view.seen->handed, FloodingView::mostWaiting());
    }
}

// Runs in a child process. After a first call, holds its address space to `headroom` beyond what
// it uses, then sends its reader a call it has no memory to hold, one it can hold but has no
// memory to decode, and a small one. Writes to `report` a line for each decoded message: its
// result id, whether it is a call, its text's length, then after a bar the problem.
[[noreturn]] void runShortOfMemory (int report)
{
    constexpr size_t headroom = size_t (96) << 20;
    int ends[2];

    if (socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        _exit (2);

    std::mutex lock;
    std::condition_variable arrived;
    std::vector<PageMessage> decoded;

    auto onFrame = [&] (ViewProcess::Frame frame)
    {
        auto message = decodePageMessageFrame (std::move (frame.payload), frame.length);
        const std::lock_guard<std::mutex> hold (lock);
        decoded.push_back (std::move (message));
        arrived.notify_all();
    };

    const auto waitFor = [&] (size_t count)
    {
        std::unique_lock<std::mutex> hold (lock);
        return arrived.wait_for (hold, 60s, [&] { return decoded.size() >= count; });
    };

    auto process = std::make_shared<ViewProcess> (ends[0], getpid(), onFrame, [] (const juce::String&) {});
    process->begin();

    // The first call gives the reader's thread its memory arena before the limit.
    if (! writeLogCall (ends[1], 1, 1000) || ! waitFor (1))
        _exit (3);

    rlimit limit {};
    getrlimit (RLIMIT_AS, &limit);
    limit.rlim_cur = ((rlim_t) vellora::test::statusKiB ("VmSize:") << 10) + headroom;

    if (setrlimit (RLIMIT_AS, &limit) != 0)
        _exit (4);

    writeLogCall (ends[1], 2, 3 * headroom);
    writeLogCall (ends[1], 3, headroom * 2 / 3);
    writeLogCall (ends[1], 4, 1000);

    if (! waitFor (4))
        _exit (5);

    std::string lines;

    for (const auto& message : decoded)
        lines += std::to_string ((int) message.resultId) + (message.kind == PageMessage::Kind::call ? " call " : " refused ")
                 + std::to_string (message.params.isEmpty() ? 0 : message.params[0].toString().length()) + "|"
                 + message.problem.toStdString() + "\n";

    const bool written = ::write (report, lines.data(), lines.size()) == (ssize_t) lines.size();
    _exit (written ? 0 : 6);
}

// What the child wrote before it ended, or until the time is up.
std::string readReport (int fd, std::chrono::seconds timeout)
{
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + timeout;

    for (;;)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - std::chrono::steady_clock::now());
        pollfd ready { fd, POLLIN, 0 };
        char buffer[4096];

        if (left.count() <= 0 || poll (&ready, 1, (int) left.count()) <= 0)
            return text;

        const auto got = ::read (fd, buffer, sizeof (buffer));

        if (got <= 0)
            return text;

        text.append (buffer, (size_t) got);
    }
}

// A message the program has no memory for, be it for its frame or for its decoding, is refused
// with its result id (so the page is answered), and the next message decodes as usual. The child
// process's address space is limited for real, so the allocations fail where they would.
TEST (ViewProcessMemory, AMessageThereIsNoMemoryForIsRefusedAloneAndTheNextOneWorks)
{
#if VELLORA_TEST_SANITIZED
    GTEST_SKIP() << "a sanitized program reserves far more address space than the limit this test sets";
#endif
    int reportEnds[2];
    ASSERT_EQ (pipe (reportEnds), 0);
    const auto child = fork();
    ASSERT_GE (child, 0);

    if (child == 0)
    {
        ::close (reportEnds[0]);
        runShortOfMemory (reportEnds[1]);
    }

    ::close (reportEnds[1]);
    const auto report = readReport (reportEnds[0], 120s);
    ::close (reportEnds[0]);
    ::kill (child, SIGKILL);
    int status = 0;
    waitpid (child, &status, 0);

    const auto lines = juce::StringArray::fromLines (juce::String (report).trimEnd());
    ASSERT_EQ (lines.size(), 4) << report << "(the child's status: " << status << ")";

    struct Expected { std::string start; const char* problem; };
    const Expected expected[] = {
        { "1 call " + std::to_string (LogCall (1).textBytes (1000)) + "|", "" },
        { "2 refused 0|", "had no memory to hold" },
        { "3 refused 0|", "had no memory to decode" },
        { "4 call " + std::to_string (LogCall (4).textBytes (1000)) + "|", "" },
    };

    for (int i = 0; i < 4; ++i)
    {
        EXPECT_TRUE (lines[i].startsWith (expected[i].start)) << lines[i];
        EXPECT_TRUE (lines[i].contains (expected[i].problem)) << lines[i];
    }
}

} // namespace
