#pragma once

#include <juce_core/juce_core.h>

#include <vector>

namespace vellora
{

// Decodes Base64 16-bit little-endian PCM from the page into floats: each sample times the factor
// (float) scale / 32767.0f, formed in single precision. A trailing odd byte is ignored; a scale
// that is not a finite float gives silence rather than infinities.
std::vector<float> decodePcm16 (const juce::String& base64, double scale);

} // namespace vellora
