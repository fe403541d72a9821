#pragma once

#include "TakeState.h"

#include <mutex>

namespace vellora
{

// A processor's take, its edits, its track name and the hand-over to the audio thread, behind
// one lock (the processor's state lock).
//
// Threads and lock: the message thread and the render thread reach the state only through
// lock(), which holds the lock for as long as its handle lives; every writer of the published
// Playable therefore holds it too. The audio thread never takes the lock: it reads only the
// published Playable (forAudio). The lock is never held while the instance registry's lock is
// taken, nor while a render job runs its mix.
class TakeStore
{
public:
    // The state, with the lock held until the handle goes.
    class Locked
    {
    public:
        explicit Locked (TakeStore& store) : hold (store.mutex), state (store.state) {}

        TakeState* operator->() const noexcept { return &state; }
        TakeState& operator*() const noexcept { return state; }

    private:
        std::unique_lock<std::mutex> hold;
        TakeState& state;
    };

    // Message or render thread; may wait.
    Locked lock() { return Locked (*this); }

    // The published Playable, or null. Audio thread; never waits.
    Playable* forAudio() const noexcept { return state.handOver.forAudio(); }

private:
    std::mutex mutex;
    TakeState state;
};

} // namespace vellora
