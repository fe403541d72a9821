#pragma once

namespace vellora
{

// Seconds from a high-resolution clock; only ever used for differences.
double nowSeconds() noexcept;

// How long an object replaced on the message thread stays alive before it is freed: far longer
// than any audio block that may still be reading it.
constexpr double retireAgeSeconds = 1.0;

} // namespace vellora
