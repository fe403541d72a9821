#pragma once

#include "Clock.h"
#include "KeepAliveEntry.h"
#include "Playable.h"

#include <atomic>
#include <memory>
#include <vector>

namespace vellora
{

// Hands the Playable to play to the audio thread and keeps every one it may still be reading.
// The audio thread reads the published pointer once per block without a lock (forAudio); the
// list keeps each replaced Playable for more than retireAgeSeconds after it was replaced, so a
// block that read it has finished before it is freed.
//
// Threads and lock: publish, prune and getEntries run on the message or render thread with the
// take store's lock held (the TakeStore owns this object and calls them only under its lock);
// forAudio is the audio thread's and never waits.
class PlayableHandOver
{
public:
    // Publishes p and stamps the one it replaces (and any still unstamped) retired now.
    void publish (std::shared_ptr<Playable> p, double now);
    // Frees every entry retired more than retireAgeSeconds before now.
    void prune (double now);
    // The published Playable, or null. Audio thread (any thread may read it).
    Playable* forAudio() const noexcept { return nowPlaying.load(); }
    // The kept entries, oldest first.
    const std::vector<KeepAliveEntry>& getEntries() const noexcept { return keepAlive; }

private:
    std::atomic<Playable*> nowPlaying { nullptr };
    std::vector<KeepAliveEntry> keepAlive;
};

} // namespace vellora
