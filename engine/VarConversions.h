#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

namespace vellora
{

// Values from the page or a saved state, read as JUCE's var reads them but without its undefined
// behaviour: JUCE reads a text's exponent into an int that a long exponent overflows, negates the
// lowest int when a text names it, and converts a double beyond an int's range (or a NaN) to int.
// Any thread but the audio thread.

// A decimal integer read as the C library does: leading white space, one sign, digits up to the
// first other character. No digits give 0; a value beyond the 32-bit range gives the nearest limit.
int readDecimalInt (const juce::String& text);

// A decimal number read by the grammar JUCE reads (leading white space, one sign, digits with one
// point, an exponent, or "inf" or "nan"), in the C locale whatever the program's locale, and
// rounded correctly where JUCE drops digits past its 17th. No number gives 0; an exponent beyond a
// double's range gives an infinity or 0.
double readDecimalDouble (const juce::String& text);

// As a 32-bit int: whole numbers in range as JUCE converts them, fractions cut toward zero, text
// as readDecimalInt; a number beyond the range gives the nearest limit and a NaN gives 0. Void,
// objects and lists give 0.
int32_t toInt32 (const juce::var& value);

// As a double: text as readDecimalDouble, anything else as JUCE converts it.
double toDouble (const juce::var& value);

// As a bool: text is true when it reads as a whole number other than 0 or is "true" in any case;
// anything else as JUCE converts it.
bool toBool (const juce::var& value);

// As text, as JUCE converts it, except a double NaN, which JUCE turns into text through an
// undefined float-to-int conversion: it reads as "NaN".
juce::String toText (const juce::var& value);

} // namespace vellora
