#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <string>

namespace vellora
{

// UTF-8 as the standard defines it: no overlong forms, no surrogates (U+D800 to U+DFFF), nothing
// above U+10FFFF, no sequence cut short. Zero bytes count as valid. Any thread.
bool isValidUtf8 (const char* text, size_t size) noexcept;

// The bytes as valid UTF-8. A surrogate pair written as two three-byte sequences (as JUCE's JSON
// parser writes "\ud83d\ude00") becomes the four-byte form of its character; a lone surrogate and
// every other ill-formed sequence become U+FFFD, one for each maximal ill-formed part. Valid text
// comes back unchanged. Any thread.
std::string toValidUtf8 (const char* text, size_t size);

// The same for a JUCE string, which keeps whatever bytes it was made from. Returns the string
// itself when it is valid already. Any thread.
juce::String toValidText (const juce::String& text);

} // namespace vellora
