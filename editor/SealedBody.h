#pragma once

// The sealed shared-memory body of a take answer: a memfd written once from the pieces a writer
// hands over, then sealed against any change. A view process's body thread makes it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace vellora::web
{

// `WriteBody` hands a body's bytes, in pieces, to the `AppendBody` it is given.
using AppendBody = std::function<void (const std::byte* data, size_t size)>;
using WriteBody = std::function<void (const AppendBody& append)>;

// What a body holds: bodies of one identity hold the same bytes, so requests that want them at the
// same time can share one. The source the bytes are made from lives as long as the body, so its
// address stands for no other bytes meanwhile. A body without a source is like no other.
struct BodyIdentity
{
    std::shared_ptr<const void> source;
    int64_t version = 0;

    bool sameBytesAs (const BodyIdentity& other) const noexcept
    {
        return source != nullptr && source == other.source && version == other.version;
    }
};

// A memfd holding the `size` bytes that `write` hands over, sealed against any change; -1 when
// the memory cannot be had or the pieces do not add up to `size`. The pieces go in by pwrite,
// which fills the memfd's pages without faulting them into this process first.
int makeSealedBody (size_t size, const WriteBody& write);

} // namespace vellora::web
