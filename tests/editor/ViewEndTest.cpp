// How a view's process and channel end, with real child processes standing in for views: the
// reaper ends and collects them whatever they do with SIGTERM, and a write that fails cuts the
// view off with its reason.
#include "SizedThread.h"
#include "ViewProcess.h"
#include "ViewReaper.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <thread>

using namespace vellora::web;
using Clock = std::chrono::steady_clock;

namespace
{

enum class Child
{
    endsOnSigterm,
    ignoresSigterm,
    stopped,    // by SIGSTOP, so SIGTERM waits and only SIGKILL ends it
};

// A child of this program that waits for signals, in the state `kind` names.
pid_t startChild (Child kind)
{
    int ready[2];
    if (pipe (ready) != 0)
        return -1;

    const pid_t pid = fork();

    if (pid == 0)
    {
        // Only async-signal-safe calls from here: the parent has other threads. It dies with the
        // test program, whatever becomes of the test.
        prctl (PR_SET_PDEATHSIG, SIGKILL);
        sigset_t none;
        sigemptyset (&none);
        sigprocmask (SIG_SETMASK, &none, nullptr);
        signal (SIGTERM, kind == Child::ignoresSigterm ? SIG_IGN : SIG_DFL);
        const char byte = 1;
        (void) ! write (ready[1], &byte, 1);

        for (;;)
            pause();
    }

    ::close (ready[1]);
    char byte = 0;
    (void) ! read (ready[0], &byte, 1);
    ::close (ready[0]);

    if (kind == Child::stopped)
    {
        int status = 0;
        ::kill (pid, SIGSTOP);
        waitpid (pid, &status, WUNTRACED);
    }

    return pid;
}

bool waitUntil (const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds (10))
{
    const auto deadline = Clock::now() + timeout;

    while (! condition())
    {
        if (Clock::now() > deadline)
            return false;

        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }

    return true;
}

// Gone for good: reaped, not a zombie left for somebody to collect.
bool reaped (pid_t pid)
{
    return ::kill (pid, 0) != 0 && errno == ESRCH;
}

// A closed view as ViewProcess::close hands it over: the process sent SIGTERM, the socket shut
// down, and three threads that leave when it is, each holding a token while it runs.
struct ClosedView
{
    explicit ClosedView (Child kind) : pid (startChild (kind))
    {
        int ends[2];
        if (socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0)
        {
            socket = ends[0];
            peer = ends[1];
            fstat (socket, &socketStat);
        }
    }

    ~ClosedView()
    {
        ::close (peer);
        if (! reaped (pid))
        {
            ::kill (pid, SIGKILL);
            waitpid (pid, nullptr, 0);
        }
    }

    ViewReaper::Job job()
    {
        auto token = std::make_shared<int> (0);
        threadsRunning = token;
        const auto serve = [fd = socket, token]
        {
            char byte;
            while (recv (fd, &byte, 1, 0) > 0) {}
        };

        SizedThread reader (1 << 16, serve);
        std::thread writer (serve), bodies (serve);
        ::shutdown (socket, SHUT_RDWR);
        ::kill (pid, SIGTERM);
        return { pid, socket, std::move (reader), std::move (writer), std::move (bodies), ViewReaper::Clock::now() };
    }

    bool socketClosed() const
    {
        struct stat now {};
        return fstat (socket, &now) != 0 || now.st_ino != socketStat.st_ino;
    }

    const pid_t pid;
    int socket = -1, peer = -1;
    struct stat socketStat {};
    std::weak_ptr<int> threadsRunning;
};

void expectCollected (const ClosedView& view)
{
    EXPECT_TRUE (waitUntil ([&] { return reaped (view.pid); })) << "process " << view.pid << " is still there";
    EXPECT_EQ (waitpid (view.pid, nullptr, WNOHANG), -1) << "a zombie was left";
    EXPECT_EQ (errno, ECHILD);
    EXPECT_TRUE (waitUntil ([&] { return view.threadsRunning.expired(); })) << "its threads still run";
    EXPECT_TRUE (waitUntil ([&] { return view.socketClosed(); })) << "its socket is still open";
}

struct ReaperCase
{
    const char* name;
    Child child;
};

void PrintTo (const ReaperCase& row, std::ostream* out) { *out << row.name; }

struct ViewReaperTable : ::testing::TestWithParam<ReaperCase> {};

TEST_P (ViewReaperTable, EndsAndCollectsTheViewWhileAnotherIsAdoptedAtOnce)
{
    ViewReaper reaper;
    ClosedView view (GetParam().child);
    ASSERT_GT (view.pid, 0);
    reaper.adopt (view.job());

    // Another view closes meanwhile: its hand-over does not wait for the first, nor its reaping.
    ClosedView other (Child::endsOnSigterm);
    auto otherJob = other.job();
    const auto start = Clock::now();
    reaper.adopt (std::move (otherJob));
    const std::chrono::duration<double, std::milli> adopting = Clock::now() - start;
    EXPECT_LT (adopting.count(), 500.0) << "adopt() waited";
    expectCollected (other);

    if (GetParam().child != Child::endsOnSigterm)
    {
        EXPECT_FALSE (reaped (view.pid)) << "killed before its time was up";
    }

    expectCollected (view);
}

INSTANTIATE_TEST_SUITE_P (Children, ViewReaperTable,
                          ::testing::Values (ReaperCase { "EndsOnSigterm", Child::endsOnSigterm },
                                             ReaperCase { "IgnoresSigterm", Child::ignoresSigterm },
                                             ReaperCase { "Stopped", Child::stopped }),
                          [] (const auto& row) { return std::string (row.param.name); });

TEST (ViewReaper, EndsEverythingWhenItGoes)
{
    ClosedView stopped (Child::stopped), ignoring (Child::ignoresSigterm);
    {
        ViewReaper reaper;
        reaper.adopt (stopped.job());
        reaper.adopt (ignoring.job());
    }

    for (const auto* view : { &stopped, &ignoring })
    {
        EXPECT_TRUE (reaped (view->pid));
        EXPECT_TRUE (view->threadsRunning.expired());
        EXPECT_TRUE (view->socketClosed());
    }
}

// A view whose socket takes no more bytes: its own end is shut for reading, so every write fails
// with EPIPE while the reader still waits.
struct WriteCase
{
    const char* name;
    std::function<void (ViewProcess&)> send;
};

void PrintTo (const WriteCase& row, std::ostream* out) { *out << row.name; }

struct ViewProcessWriteFailure : ::testing::TestWithParam<WriteCase> {};

TEST_P (ViewProcessWriteFailure, CutsTheViewOffWithTheReason)
{
    const pid_t pid = startChild (Child::endsOnSigterm);
    int ends[2];
    ASSERT_EQ (socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    ::shutdown (ends[1], SHUT_RD);

    std::promise<juce::String> ended;
    auto process = std::make_shared<ViewProcess> (ends[0], pid, [] (ViewProcess::Frame) {},
                                                  [&ended] (const juce::String& why) { ended.set_value (why); });
    process->begin();
    GetParam().send (*process);

    auto why = ended.get_future();
    const bool told = why.wait_for (std::chrono::seconds (10)) == std::future_status::ready;
    EXPECT_TRUE (told) << "the writer failed without a word";

    if (told)
    {
        const auto reason = why.get();
        EXPECT_TRUE (reason.contains ("writing to it failed")) << reason;
        EXPECT_TRUE (reason.contains (std::strerror (EPIPE))) << reason;
    }

    process->close();
    process.reset();
    EXPECT_TRUE (waitUntil ([pid] { return reaped (pid); }));
    ::close (ends[1]);
}

INSTANTIATE_TEST_SUITE_P (Frames, ViewProcessWriteFailure,
                          ::testing::Values (
                              WriteCase { "Plain", [] (ViewProcess& p) { p.send (vellora::view::ToView::goToUrl, "juce://page/"); } },
                              WriteCase { "WithDescriptor", [] (ViewProcess& p)
                              {
                                  p.sendSharedBody (1, "application/octet-stream", 4, [] (const AppendBody& append)
                                  {
                                      const std::byte body[4] {};
                                      append (body, sizeof (body));
                                  });
                              } }),
                          [] (const auto& row) { return std::string (row.param.name); });

} // namespace
