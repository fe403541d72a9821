#pragma once

#include <cstddef>

namespace vellora
{

// True when the bytes hold a value tree in JUCE's binary stream format that
// juce::ValueTree::readFromStream can read without running past them: every count and length
// fits in the bytes that follow it, no tree has more than 64 properties and trees and nested
// lists go at most 32 levels deep. JUCE's reader trusts the counts it finds, so hostile bytes could
// otherwise make it allocate gigabytes, loop for billions of steps or recurse off the stack.
bool isReadableTree (const void* data, size_t size) noexcept;

} // namespace vellora
