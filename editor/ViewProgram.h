#pragma once

// Finding the view program and starting it with its end of a new socketpair, by posix_spawn.
// Message thread.

#include <juce_core/juce_core.h>

#include <sys/types.h>

#include <optional>

namespace vellora::web
{

// Where the view program is: "vellora_view" beside the running executable, else the one built
// with this library.
juce::File findViewProgram();

// A view program just started, and the program's end of its socket.
struct SpawnedView
{
    int socket = -1;
    pid_t pid = -1;
};

// Starts `program` with its end of a new socketpair as descriptor 3 and `dataFolder` (made when
// missing) as its data folder; nothing when it cannot start, and then failure (when given) says
// which step failed and why.
std::optional<SpawnedView> spawnViewProgram (const juce::File& program, const juce::File& dataFolder,
                                             juce::String* failure);

} // namespace vellora::web
