#pragma once

#include <cstddef>

namespace vellora
{

// True when juce::ValueTree::readFromStream can read the bytes as a value tree in JUCE's binary
// stream format without harm. That reader trusts the counts and lengths it finds: hostile bytes
// could make it allocate gigabytes, loop for billions of rounds or recurse off the stack. Refused
// are only counts of properties, children and list elements that add up to more than the bytes,
// a binary value longer than the bytes, the one compressed int JUCE cannot negate, trees or lists
// nested more than 32 levels deep, and a property name set again where JUCE's comparison of the
// held and the new value would reach two empty binary values (it hands their null pointers to
// memcmp). Everything else is left to JUCE's reader, which reads a stream cut short as far as it goes.
bool isReadableTree (const void* data, size_t size) noexcept;

} // namespace vellora
