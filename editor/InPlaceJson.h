#pragma once

#include <juce_core/juce_core.h>

namespace vellora::web
{

// Reads a JSON object or list as juce::JSON::parse does, by the same grammar with the same quirks
// (single-quoted strings, a minus sign that takes whatever follows as a digit, text after the
// value ignored, no value at all read as void), but in place: each string is unescaped within the
// text's own bytes and made into a juce::String from there, so the value costs what it holds and
// no second copy of the text. The text is overwritten and holds nothing useful afterwards.
//
// The text must be valid UTF-8 that ends at its first zero byte, nest no deeper than the thread's
// stack allows (it recurses once per level) and hold nothing scanJsonShape calls unsafe. Escaped
// surrogates become their character when a high one is followed by a low one, else U+FFFD; so
// does an escaped U+0000, which a juce::String cannot hold. Every text of the value is valid
// UTF-8. A failure says what was wrong and at which byte. Any thread.
juce::Result parseJsonInPlace (char* text, juce::var& result);

} // namespace vellora::web
