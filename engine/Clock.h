#pragma once

namespace vellora
{

// Seconds from a high-resolution clock; only ever used for differences.
double nowSeconds() noexcept;

} // namespace vellora
