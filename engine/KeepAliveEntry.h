#pragma once

#include "Playable.h"

#include <memory>

namespace vellora
{

// One published Playable, kept alive for the audio thread. retiredAt is 0 while it is the
// published one, else the nowSeconds() at which it was replaced.
struct KeepAliveEntry
{
    std::shared_ptr<Playable> playable;
    double retiredAt = 0.0;
};

} // namespace vellora
