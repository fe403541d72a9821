#pragma once

#include "TakePlayer.h"

#include <ostream>

namespace vellora
{

// Lets GoogleTest print a player's mode by its number.
inline void PrintTo (RenderMode mode, std::ostream* os)
{
    *os << "mode " << static_cast<int> (mode);
}

} // namespace vellora
