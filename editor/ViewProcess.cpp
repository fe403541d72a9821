#include "ViewProcess.h"
#include "PageMessage.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

extern char** environ;

namespace vellora::web
{

namespace
{

using Clock = std::chrono::steady_clock;

// Ends closed view processes and reaps them on its own thread, so the message thread never waits
// for a process or for the threads that served it.
class Reaper
{
public:
    struct Job
    {
        pid_t pid;
        int fd;
        SizedThread reader;
        std::thread writer;
        Clock::time_point terminated;
        bool killed = false;
    };

    static Reaper& get()
    {
        static Reaper reaper;
        return reaper;
    }

    void adopt (Job job)
    {
        {
            const std::lock_guard<std::mutex> hold (lock);
            jobs.push_back (std::move (job));

            if (! thread.joinable())
                thread = std::thread ([this] { run(); });
        }

        wake.notify_all();
    }

    ~Reaper()
    {
        {
            const std::lock_guard<std::mutex> hold (lock);
            stopping = true;
        }

        wake.notify_all();

        if (thread.joinable())
            thread.join();
    }

private:
    void run()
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
                ::close (done.fd);
                hold.lock();
                job = jobs.begin();
            }

            if (stopping && jobs.empty())
                return;
        }
    }

    std::mutex lock;
    std::condition_variable wake;
    std::vector<Job> jobs;
    bool stopping = false;
    std::thread thread;
};

// False at the end of the stream (errno 0) or on an error (its errno).
bool readAll (int fd, void* into, size_t size)
{
    auto* at = static_cast<char*> (into);

    while (size > 0)
    {
        const auto got = recv (fd, at, size, 0);

        if (got < 0 && errno == EINTR)
            continue;

        if (got == 0)
            errno = 0;

        if (got <= 0)
            return false;

        at += got;
        size -= (size_t) got;
    }

    return true;
}

size_t frameLimit (char type)
{
    return type == (char) view::FromView::pageMessage ? view::maxFrameFromView : view::maxSmallFrameFromView;
}

} // namespace

juce::File findViewProgram()
{
    const auto beside = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getSiblingFile ("vellora_view");

    if (beside.existsAsFile())
        return beside;

    return juce::File (VELLORA_VIEW_PROGRAM);
}

std::shared_ptr<ViewProcess> ViewProcess::start (const juce::File& program, const juce::File& dataFolder,
                                                 FrameHandler onFrame, EndHandler onEnd, juce::String* failure)
{
    // Names the step that failed with the system's error text; the caller logs it.
    const auto fail = [failure] (const char* step, int error) -> std::shared_ptr<ViewProcess>
    {
        if (failure != nullptr)
            *failure = juce::String (step) + ": " + juce::String (std::strerror (error));

        return nullptr;
    };

    int ends[2];

    if (socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return fail ("socketpair", errno);

    // The view's end goes to its descriptor 3 and is the only descriptor it inherits beyond the standard ones.
    const int viewEnd = fcntl (ends[1], F_DUPFD_CLOEXEC, 10);
    const int dupError = errno;
    ::close (ends[1]);

    if (viewEnd < 0)
    {
        ::close (ends[0]);
        return fail ("fcntl F_DUPFD_CLOEXEC", dupError);
    }

    dataFolder.createDirectory();
    const auto path = program.getFullPathName().toStdString();
    const auto folder = dataFolder.getFullPathName().toStdString();
    std::string fdText = "3";
    char* argv[] = { const_cast<char*> (path.c_str()), fdText.data(), const_cast<char*> (folder.c_str()), nullptr };

    // Each set-up call returns 0 or an error number; the first failure stops the start.
    int error = 0;
    const char* step = "";
    const auto check = [&] (const char* name, int result)
    {
        if (error == 0 && result != 0)
        {
            error = result;
            step = name;
        }
    };

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    const int actionsMade = posix_spawn_file_actions_init (&actions);
    const int attributesMade = posix_spawnattr_init (&attributes);
    check ("posix_spawn_file_actions_init", actionsMade);
    check ("posix_spawnattr_init", attributesMade);

    if (error == 0)
    {
        check ("posix_spawn_file_actions_adddup2", posix_spawn_file_actions_adddup2 (&actions, viewEnd, 3));
        check ("posix_spawn_file_actions_addclosefrom_np", posix_spawn_file_actions_addclosefrom_np (&actions, 4));

        // The view starts with default signal handling, whatever this process does with signals.
        sigset_t all, none;
        sigfillset (&all);
        sigemptyset (&none);
        check ("posix_spawnattr_setsigdefault", posix_spawnattr_setsigdefault (&attributes, &all));
        check ("posix_spawnattr_setsigmask", posix_spawnattr_setsigmask (&attributes, &none));
        check ("posix_spawnattr_setflags", posix_spawnattr_setflags (&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
    }

    pid_t pid = -1;

    if (error == 0)
        check ("posix_spawn", posix_spawn (&pid, path.c_str(), &actions, &attributes, argv, environ));

    if (actionsMade == 0)
        posix_spawn_file_actions_destroy (&actions);

    if (attributesMade == 0)
        posix_spawnattr_destroy (&attributes);

    ::close (viewEnd);

    if (error != 0)
    {
        ::close (ends[0]);
        return fail (step, error);
    }

    auto process = std::make_shared<ViewProcess> (ends[0], pid, std::move (onFrame), std::move (onEnd));
    process->begin();
    return process;
}

ViewProcess::ViewProcess (int socket, pid_t process, FrameHandler frames, EndHandler end)
    : fd (socket), pid (process), onFrame (std::move (frames)), onEnd (std::move (end))
{
}

void ViewProcess::begin()
{
    reader = SizedThread (pageMessageThreadStackBytes, [self = shared_from_this()] { self->readFrames(); });
    writer = std::thread ([self = shared_from_this()] { self->writeFrames(); });
}

void ViewProcess::send (view::ToView type, std::string payload, std::vector<std::byte> body)
{
    const auto size = payload.size() + body.size();

    {
        const std::lock_guard<std::mutex> hold (lock);

        if (closed)
            return;

        if (size > view::maxFrameToView || queuedBytes + size > maxQueuedBytes)
        {
            // The view cannot take this, or has stopped reading: cut it off; the reader then ends.
            if (cutReason.isEmpty())
                cutReason = size > view::maxFrameToView
                              ? "the program cut it off: a frame of " + juce::String ((juce::int64) size) + " bytes is beyond its limit"
                              : "the program cut it off: " + juce::String ((juce::int64) (queuedBytes + size))
                                  + " bytes would be waiting for it, beyond the limit of " + juce::String ((juce::int64) maxQueuedBytes);
            ::shutdown (fd, SHUT_RDWR);
            return;
        }

        payload.insert (0, view::frameHeader ((char) type, size));
        queuedBytes += size;
        outbox.push_back ({ std::move (payload), std::move (body) });
    }

    wake.notify_all();
}

void ViewProcess::close()
{
    {
        const std::lock_guard<std::mutex> hold (lock);

        if (closed)
            return;

        closed = true;
        outbox.clear();
        queuedBytes = 0;
    }

    wake.notify_all();
    ::shutdown (fd, SHUT_RDWR);
    ::kill (pid, SIGTERM);
    Reaper::get().adopt ({ pid, fd, std::move (reader), std::move (writer), Clock::now() });
}

bool ViewProcess::writeAll (const void* data, size_t size)
{
    const auto* at = static_cast<const char*> (data);

    while (size > 0)
    {
        const auto sent = ::send (fd, at, size, MSG_NOSIGNAL);

        if (sent < 0 && errno == EINTR)
            continue;

        if (sent <= 0)
        {
            cutOff ("writing to it failed: " + juce::String (std::strerror (sent < 0 ? errno : EPIPE)));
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
            std::unique_lock<std::mutex> hold (lock);
            wake.wait (hold, [this] { return closed || ! outbox.empty(); });

            if (closed)
                return;

            next = std::move (outbox.front());
            outbox.pop_front();
        }

        const bool ok = writeAll (next.head.data(), next.head.size()) && writeAll (next.body.data(), next.body.size());

        {
            const std::lock_guard<std::mutex> hold (lock);

            if (! closed)
                queuedBytes -= next.head.size() - view::frameHeaderBytes + next.body.size();
        }

        if (! ok)
            return;
    }
}

void ViewProcess::cutOff (const juce::String& why)
{
    {
        const std::lock_guard<std::mutex> hold (lock);

        if (cutReason.isEmpty())
            cutReason = why;
    }

    ::shutdown (fd, SHUT_RDWR);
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

        const auto waited = waitid (P_PID, (id_t) pid, &info, WEXITED | WNOHANG | WNOWAIT);

        if (waited != 0 && errno != EINTR)
            break;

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
        frame.type = header[4];
        const auto length = (size_t) view::readU32 (header);

        if (length > frameLimit (frame.type))
        {
            why = "it sent a frame of " + juce::String ((juce::int64) length) + " bytes, beyond the limit of "
                  + juce::String ((juce::int64) frameLimit (frame.type)) + " for its type";
            break;
        }

        frame.payload.resize (length);

        if (! readAll (fd, frame.payload.data(), length))
        {
            why = endReason (errno);
            break;
        }

        {
            const std::lock_guard<std::mutex> hold (lock);

            if (closed)
                return;
        }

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
