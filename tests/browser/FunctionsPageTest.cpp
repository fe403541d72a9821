// Runs the functions test page (tests/browser/functions) in the real view through
// functions_test_server on the current display (run under Xvfb) and reads the page's results
// from its kq_log lines.
#include <juce_core/juce_core.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

// Passed to posix_spawn so the server inherits this process's environment, including the display
// it opens its window on.
extern char** environ;

namespace
{

// The test program with pipes to its standard input and output.
struct TestServer
{
    // Both pipes are made close-on-exec; the file actions copy the child's ends onto descriptors 0
    // and 1, and the copies are not close-on-exec, so only standard input and output carry over
    // into the server.
    TestServer()
    {
        int in[2], out[2];
        EXPECT_EQ (pipe2 (in, O_CLOEXEC), 0);
        EXPECT_EQ (pipe2 (out, O_CLOEXEC), 0);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        posix_spawn_file_actions_adddup2 (&actions, in[0], 0);
        posix_spawn_file_actions_adddup2 (&actions, out[1], 1);
        std::string program = FUNCTIONS_TEST_SERVER, folder = FUNCTIONS_PAGE_FOLDER;
        char* argv[] = { program.data(), folder.data(), nullptr };
        EXPECT_EQ (posix_spawn (&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy (&actions);
        // The parent must close the child's ends: while out[1] stays open here, read on output
        // never sees end of file, and the server only sees its input close once in[0] is gone too.
        close (in[0]);
        close (out[1]);
        input = in[1];
        output = out[0];
    }

    // Closing input is what ends the server; the loop then checks up to 100 times, 50 ms apart
    // (about 5 s), before killing it and waiting so no child is left behind.
    ~TestServer()
    {
        close (input);  // the program ends when its standard input closes

        for (int i = 0; i < 100 && waitpid (pid, nullptr, WNOHANG) == 0; ++i)
            usleep (50000);

        if (waitpid (pid, nullptr, WNOHANG) == 0)
        {
            ADD_FAILURE() << "functions_test_server did not end when its input closed";
            kill (pid, SIGKILL);
            waitpid (pid, nullptr, 0);
        }

        close (output);
    }

    // The next line of output, or nothing when none comes in time.
    std::optional<std::string> nextLine (std::chrono::steady_clock::time_point deadline)
    {
        for (;;)
        {
            if (const auto end = buffered.find ('\n'); end != std::string::npos)
            {
                auto line = buffered.substr (0, end);
                buffered.erase (0, end + 1);
                return line;
            }

            // Truncating to milliseconds means less than 1 ms left counts as none.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - std::chrono::steady_clock::now()).count();
            pollfd readable { output, POLLIN, 0 };

            if (left <= 0 || poll (&readable, 1, (int) left) <= 0)
                return std::nullopt;

            char chunk[4096];
            const auto got = read (output, chunk, sizeof (chunk));

            if (got <= 0)
                return std::nullopt;

            buffered.append (chunk, (size_t) got);
        }
    }

    // The newline is needed because the server reads its input a line at a time.
    void say (const std::string& line) const
    {
        const auto text = line + "\n";
        EXPECT_EQ (write (input, text.data(), text.size()), (ssize_t) text.size());
    }

    pid_t pid = -1;
    int input = -1, output = -1;
    std::string buffered;
};

TEST (FunctionsPage, EveryFunctionResourceAndEventWorksFromThePageInTheRealView)
{
    TestServer server;
    // One deadline covers every read, so the whole exchange must finish within 150 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (150);

    EXPECT_EQ (server.nextLine (deadline), std::optional<std::string> ("juce://juce.backend/"));
    const auto ids = server.nextLine (deadline);
    ASSERT_TRUE (ids.has_value());
    // rfind with position 0 only matches at the start, so this is a prefix test.
    ASSERT_EQ (ids->rfind ("ids ", 0), 0u) << *ids;

    bool done = false, idsSeen = false;
    std::vector<std::string> results;

    while (! done)
    {
        const auto line = server.nextLine (deadline);
        ASSERT_TRUE (line.has_value()) << "the page did not finish its checks";

        // The page waits on these host-side changes, so each marker gets its matching command;
        // lines without a known prefix are skipped.
        if (*line == "page: status seen")
            server.say ("rename");
        else if (*line == "page: state round trip")
            server.say ("restate");
        else if (line->rfind ("page: ids ", 0) == 0)
            idsSeen = (line->substr (6) == *ids);
        else if (line->rfind ("page: check ", 0) == 0)
            results.push_back (line->substr (12));
        else if (*line == "page: checks done")
            done = true;
    }

    EXPECT_TRUE (idsSeen) << "the page's own and other instance numbers differ from the program's";
    // Without this, an empty list would pass the loop below vacuously.
    ASSERT_FALSE (results.empty());

    for (const auto& result : results)
        EXPECT_EQ (result.rfind ("ok ", 0), 0u) << result;
}

} // namespace
