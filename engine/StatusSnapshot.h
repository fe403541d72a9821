#pragma once

#include <cstdint>

namespace vellora
{

// What the editor's status timer reports to the page about one instance.
struct StatusSnapshot
{
    bool playing = false;          // the host plays or this instance previews
    bool previewing = false;       // this instance previews
    double seconds = -1.0;         // the current beat on the earliest take's timeline; -1.0 without one
    bool hasTime = false;          // seconds >= 0
    double bpm = 0.0;              // the host tempo of the last block
    double takeBpm = 0.0;          // the own take's tempo at the current beat; 0.0 without a mapped take
    int64_t recordedSamples = 0;   // samples recorded by the running transfer
};

} // namespace vellora
