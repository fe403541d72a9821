#include "ViewReaper.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vellora::web
{

ViewReaper& ViewReaper::get()
{
    static ViewReaper reaper;
    return reaper;
}

void ViewReaper::adopt (Job job)
{
    {
        const std::lock_guard<std::mutex> hold (lock);
        jobs.push_back (std::move (job));

        if (! thread.joinable())
            thread = std::thread ([this] { run(); });
    }

    wake.notify_all();
}

ViewReaper::~ViewReaper()
{
    {
        const std::lock_guard<std::mutex> hold (lock);
        stopping = true;
    }

    wake.notify_all();

    if (thread.joinable())
        thread.join();
}

void ViewReaper::run()
{
    std::unique_lock<std::mutex> hold (lock);

    for (;;)
    {
        wake.wait_for (hold, std::chrono::milliseconds (10), [this] { return stopping || ! jobs.empty(); });

        for (auto job = jobs.begin(); job != jobs.end();)
        {
            if (! job->killed && (stopping || Clock::now() - job->terminated > std::chrono::seconds (2)))
            {
                ::kill (job->pid, SIGKILL);
                job->killed = true;
            }

            int status = 0;
            const auto reaped = waitpid (job->pid, &status, stopping ? 0 : WNOHANG);

            if (reaped == 0)
            {
                ++job;
                continue;
            }

            // The socket is shut down, so both threads are leaving. New jobs may come in while
            // the lock is let go, so the walk starts again afterwards.
            auto done = std::move (*job);
            jobs.erase (job);
            hold.unlock();
            done.reader.join();
            done.writer.join();
            done.bodies.join();
            ::close (done.fd);
            hold.lock();
            job = jobs.begin();
        }

        if (stopping && jobs.empty())
            return;
    }
}

} // namespace vellora::web
