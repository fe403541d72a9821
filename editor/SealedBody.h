#pragma once

// The sealed shared-memory body of a take answer: a memfd written once from the pieces a writer
// hands over, then sealed against any change. A view process's body thread makes it.

#include <cstddef>
#include <functional>

namespace vellora::web
{

// `WriteBody` hands a body's bytes, in pieces, to the `AppendBody` it is given.
using AppendBody = std::function<void (const std::byte* data, size_t size)>;
using WriteBody = std::function<void (const AppendBody& append)>;

// A memfd holding the `size` bytes that `write` hands over, sealed against any change; -1 when
// the memory cannot be had or the pieces do not add up to `size`. The pieces go in by pwrite,
// which fills the memfd's pages without faulting them into this process first.
int makeSealedBody (size_t size, const WriteBody& write);

} // namespace vellora::web
