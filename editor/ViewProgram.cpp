#include "ViewProgram.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

extern char** environ;

namespace vellora::web
{

namespace
{

// Spawns the view at `path` with `viewEnd` as its descriptor 3, the only descriptor it inherits
// beyond the standard ones. Each set-up call returns 0 or an error number; the first failure
// stops the start and is returned, with `step` naming the call.
int spawnWithSocket (const std::string& path, char* argv[], int viewEnd, pid_t& pid, const char*& step)
{
    int error = 0;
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

    if (error == 0)
        check ("posix_spawn", posix_spawn (&pid, path.c_str(), &actions, &attributes, argv, environ));

    if (actionsMade == 0)
        posix_spawn_file_actions_destroy (&actions);

    if (attributesMade == 0)
        posix_spawnattr_destroy (&attributes);

    return error;
}

} // namespace

juce::File findViewProgram()
{
    const auto beside = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getSiblingFile ("vellora_view");

    if (beside.existsAsFile())
        return beside;

    return juce::File (VELLORA_VIEW_PROGRAM);
}

std::optional<SpawnedView> spawnViewProgram (const juce::File& program, const juce::File& dataFolder,
                                             juce::String* failure)
{
    // Names the step that failed with the system's error text; the caller logs it.
    const auto fail = [failure] (const char* step, int error) -> std::optional<SpawnedView>
    {
        if (failure != nullptr)
            *failure = juce::String (step) + ": " + juce::String (std::strerror (error));

        return std::nullopt;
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

    pid_t pid = -1;
    const char* step = "";
    const int error = spawnWithSocket (path, argv, viewEnd, pid, step);
    ::close (viewEnd);

    if (error != 0)
    {
        ::close (ends[0]);
        return fail (step, error);
    }

    return SpawnedView { ends[0], pid };
}

} // namespace vellora::web
