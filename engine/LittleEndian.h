#pragma once

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace vellora
{

// Plain arrays of numbers as little-endian bytes without header or padding, the layout of the
// take audio and of the saved state's binary properties.

// Writes count values at dest (count x sizeof (Number) bytes).
template <typename Number>
void storeLittleEndian (void* dest, const Number* values, size_t count) noexcept
{
    if (count == 0)
        return;  // dest and values may be null then

    auto* out = static_cast<char*> (dest);
    std::memcpy (out, values, count * sizeof (Number));

    if constexpr (juce::ByteOrder::isBigEndian())
        for (size_t i = 0; i < count; ++i)
            std::reverse (out + i * sizeof (Number), out + (i + 1) * sizeof (Number));
}

// The whole values that the block holds; bytes after the last whole value are ignored.
template <typename Number>
std::vector<Number> loadLittleEndian (const juce::MemoryBlock& block)
{
    std::vector<Number> values (block.getSize() / sizeof (Number));

    if (values.empty())
        return values;

    auto* bytes = reinterpret_cast<char*> (values.data());
    std::memcpy (bytes, block.getData(), values.size() * sizeof (Number));

    if constexpr (juce::ByteOrder::isBigEndian())
        for (size_t i = 0; i < values.size(); ++i)
            std::reverse (bytes + i * sizeof (Number), bytes + (i + 1) * sizeof (Number));

    return values;
}

template <typename Number>
juce::MemoryBlock toLittleEndianBlock (const std::vector<Number>& values)
{
    juce::MemoryBlock block (values.size() * sizeof (Number));
    storeLittleEndian (block.getData(), values.data(), values.size());
    return block;
}

} // namespace vellora
