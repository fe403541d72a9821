#pragma once

#include <juce_core/juce_core.h>

#include <vector>

// Helpers of the page's native functions. Message thread.
namespace vellora
{

// Argument index of a page call as a 32-bit int, as JUCE's var reads it (void, objects and lists
// give 0, fractions are cut toward zero), except that a number or numeric text beyond the 32-bit
// range gives the nearest limit instead of wrapping, and NaN gives 0.
int intArgument (const juce::Array<juce::var>& args, int index);

// The page's audition snippet: Base64 (JUCE's decoder, bytes up to the first character it
// refuses) of little-endian signed 16-bit samples, each scaled by the 32-bit float scale / 32767.
// An odd last byte is ignored. A scale that makes the factor infinite or NaN gives silence.
std::vector<float> decodeAuditionSamples (const juce::String& base64, double scale);

} // namespace vellora
