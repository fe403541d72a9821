#pragma once

// Owns the view processes the program has closed, with their sockets and threads, until each is
// reaped. One reaper thread for the whole program, started by the first closed view, does the work.

#include "SizedThread.h"

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace vellora::web
{

// Ends closed view processes and reaps them on its own thread, so the message thread never waits
// for a process or for the threads that served it. The reaper thread sleeps until a process
// exits, a new one comes or one is due to be killed; it never holds its lock while it waits.
class ViewReaper
{
public:
    using Clock = std::chrono::steady_clock;

    struct Job
    {
        pid_t pid;
        int fd;
        SizedThread reader;
        std::thread writer, bodies;
        Clock::time_point terminated;
        bool killed = false;
    };

    static constexpr auto killAfter = std::chrono::seconds (2);

    static ViewReaper& get();

    // get() gives the program's one; a test may make its own.
    ViewReaper();

    // Takes over a closed view: its process, already sent SIGTERM at `terminated` and killed
    // killAfter later if still there, its shut-down socket and its threads. Returns at once. Any thread.
    void adopt (Job job);

    // Kills what is left, reaps it and joins the reaper thread.
    ~ViewReaper();

private:
    // A job and the pidfd that becomes readable when its process exits. Reaper thread.
    struct Watched
    {
        Job job;
        int exited;
    };

    void run();                                         // reaper thread
    // Moves the adopted jobs to `watched`; true once the reaper is stopping. Reaper thread.
    bool takeArrivals (std::vector<Watched>& watched);
    // Sleeps until a job arrives, a watched process exits or the next kill is due; which exited. Reaper thread.
    std::vector<bool> waitForChange (const std::vector<Watched>& watched);

    std::mutex lock;
    std::vector<Job> arrivals;  // adopted, not yet taken by the reaper thread
    bool stopping = false;
    const int arrived;          // eventfd, counted up by adopt and the destructor
    std::thread thread;
};

} // namespace vellora::web
