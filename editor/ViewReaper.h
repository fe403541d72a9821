#pragma once

// Owns the view processes the program has closed, with their sockets and threads, until each is
// reaped. One reaper thread for the whole program, started by the first closed view, does the work.

#include "SizedThread.h"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace vellora::web
{

// Ends closed view processes and reaps them on its own thread, so the message thread never waits
// for a process or for the threads that served it.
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

    static ViewReaper& get();

    // Takes over a closed view: its process, already sent SIGTERM at `terminated` and killed two
    // seconds later if still there, its shut-down socket and its threads. Any thread.
    void adopt (Job job);

    ~ViewReaper();

private:
    void run();     // reaper thread

    std::mutex lock;
    std::condition_variable wake;
    std::vector<Job> jobs;
    bool stopping = false;
    std::thread thread;
};

} // namespace vellora::web
