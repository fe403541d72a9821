#pragma once

namespace vellora
{

// The state of a transfer. The page sees the numbers.
enum class TransferState : int
{
    idle = 0,
    armed = 1,          // waiting for the host's transport
    transferring = 2
};

} // namespace vellora
