#include "ViewReaper.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace vellora::web
{

namespace
{

// Sends SIGKILL once the job's time is up, or at once when `atOnce`.
void killWhenDue (ViewReaper::Job& job, bool atOnce)
{
    if (! job.killed && (atOnce || ViewReaper::Clock::now() - job.terminated >= ViewReaper::killAfter))
    {
        ::kill (job.pid, SIGKILL);
        job.killed = true;
    }
}

// Collects the job's process, waiting for it to end when `wait`; true once it is gone (also when
// it was not ours to collect).
bool reap (const ViewReaper::Job& job, bool wait)
{
    for (;;)
    {
        int status = 0;
        const auto reaped = waitpid (job.pid, &status, wait ? 0 : WNOHANG);

        if (reaped < 0 && errno == EINTR)
            continue;

        return reaped != 0;
    }
}

// Its process is gone and its socket shut down, so the threads are leaving or have left.
void finish (ViewReaper::Job& job)
{
    if (job.reader.joinable())
        job.reader.join();

    for (auto* thread : { &job.writer, &job.bodies })
        if (thread->joinable())
            thread->join();

    ::close (job.fd);
}

void countUp (int eventDescriptor)
{
    const uint64_t one = 1;
    (void) ::write (eventDescriptor, &one, sizeof (one));
}

// A descriptor that becomes readable when the process exits, closed on exec. Called through
// syscall(): Debian's glibc 2.36 declares pidfd_open without C linkage.
int openPidfd (pid_t pid)
{
    return (int) ::syscall (SYS_pidfd_open, pid, 0);
}

// Milliseconds until the job's process is due to be killed, rounded up; -1 once it has been.
int millisecondsToKill (const ViewReaper::Job& job, ViewReaper::Clock::time_point now)
{
    if (job.killed)
        return -1;

    const auto left = std::chrono::ceil<std::chrono::milliseconds> (job.terminated + ViewReaper::killAfter - now);
    return (int) std::max<std::chrono::milliseconds::rep> (left.count(), 0);
}

} // namespace

ViewReaper& ViewReaper::get()
{
    static ViewReaper reaper;
    return reaper;
}

ViewReaper::ViewReaper()
    : arrived (eventfd (0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (arrived < 0)
        throw std::system_error (errno, std::generic_category(), "eventfd");
}

void ViewReaper::adopt (Job job)
{
    {
        const std::lock_guard<std::mutex> hold (lock);
        arrivals.push_back (std::move (job));

        if (! thread.joinable())
            thread = std::thread ([this] { run(); });
    }

    countUp (arrived);
}

ViewReaper::~ViewReaper()
{
    {
        const std::lock_guard<std::mutex> hold (lock);
        stopping = true;
    }

    countUp (arrived);

    if (thread.joinable())
        thread.join();

    ::close (arrived);
}

bool ViewReaper::takeArrivals (std::vector<Watched>& watched)
{
    std::vector<Job> taken;
    bool ending = false;
    {
        const std::lock_guard<std::mutex> hold (lock);
        taken.swap (arrivals);
        ending = stopping;
    }

    for (auto& job : taken)
    {
        const int exited = openPidfd (job.pid);

        if (exited >= 0)
        {
            watched.push_back ({ std::move (job), exited });
            continue;
        }

        // A process that cannot be watched is not left running until it is due.
        killWhenDue (job, true);
        reap (job, true);
        finish (job);
    }

    return ending;
}

std::vector<bool> ViewReaper::waitForChange (const std::vector<Watched>& watched)
{
    std::vector<pollfd> waitingFor { { arrived, POLLIN, 0 } };
    int timeout = -1;
    const auto now = Clock::now();

    for (const auto& one : watched)
    {
        waitingFor.push_back ({ one.exited, POLLIN, 0 });

        if (const auto ms = millisecondsToKill (one.job, now); ms >= 0)
            timeout = timeout < 0 ? ms : std::min (timeout, ms);
    }

    std::vector<bool> exited (watched.size(), false);

    if (::poll (waitingFor.data(), waitingFor.size(), timeout) <= 0)
        return exited;

    if (waitingFor[0].revents != 0)
    {
        uint64_t count = 0;
        (void) ::read (arrived, &count, sizeof (count));
    }

    for (size_t i = 0; i < watched.size(); ++i)
        exited[i] = waitingFor[i + 1].revents != 0;

    return exited;
}

void ViewReaper::run()
{
    pthread_setname_np (pthread_self(), "view reaper");
    std::vector<Watched> watched;

    for (;;)
    {
        const bool ending = takeArrivals (watched);

        for (auto& one : watched)
            killWhenDue (one.job, ending);

        if (ending)
        {
            for (auto& one : watched)
            {
                reap (one.job, true);
                finish (one.job);
                ::close (one.exited);
            }

            return;
        }

        const auto exited = waitForChange (watched);

        for (size_t i = watched.size(); i-- > 0;)
        {
            if (exited[i] && reap (watched[i].job, false))
            {
                finish (watched[i].job);
                ::close (watched[i].exited);
                watched.erase (watched.begin() + (std::ptrdiff_t) i);
            }
        }
    }
}

} // namespace vellora::web
