/*
 * Swaps the audio thread's Playable pointer and keeps each replaced one until prune finds it old
 * enough.
 */
#include "PlayableHandOver.h"

#include <algorithm>

namespace vellora
{

void PlayableHandOver::publish (std::shared_ptr<Playable> p, double now)
{
    // Runs before the push, so the new entry stays unstamped; retiredAt 0 marks the published one.
    for (auto& entry : keepAlive)
        if (entry.retiredAt <= 0.0)
            entry.retiredAt = now;

    nowPlaying.exchange (p.get());
    keepAlive.push_back ({ std::move (p), 0.0 });
}

void PlayableHandOver::prune (double now)
{
    keepAlive.erase (std::remove_if (keepAlive.begin(), keepAlive.end(),
                                     [now] (const KeepAliveEntry& e) { return e.retiredAt > 0.0 && now - e.retiredAt > retireAgeSeconds; }),
                     keepAlive.end());
}

} // namespace vellora
