#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <string>

namespace vellora::web
{

// JSON text of a value, for the page's JSON.parse: valid JSON in valid UTF-8 whatever the value
// holds. Texts and property names are made valid UTF-8 (ill-formed bytes and lone surrogates
// read as U+FFFD); U+0000 to U+001F, U+007F, U+2028 and U+2029 are written as \uXXXX, as are
// '"' and '\' escaped. Numbers are written in their shortest exact form; NaN, infinities, void
// and undefined as null; values JSON has no form for (methods, binary data, objects that are no
// DynamicObject) as null too. Any thread.
std::string toPageJson (const juce::var& value);

// A JSON string literal of UTF-8 text, made valid and escaped as above; also a JavaScript string
// literal. Any thread.
std::string toJsonStringLiteral (const char* text, size_t size);

} // namespace vellora::web
