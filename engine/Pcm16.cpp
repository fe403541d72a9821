#include "Pcm16.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace vellora
{

std::vector<float> decodePcm16 (const juce::String& base64, double scale)
{
    juce::MemoryOutputStream bytes;
    juce::Base64::convertFromBase64 (bytes, base64);

    // The scale rounded to a float, divided in single precision: 32767 then gives the scale itself.
    // A scale that is no finite float gives silence rather than infinities or NaNs.
    const float factor = std::abs (scale) <= (double) std::numeric_limits<float>::max() ? (float) scale / 32767.0f : 0.0f;

    const auto* raw = static_cast<const uint8_t*> (bytes.getData());
    std::vector<float> samples (bytes.getDataSize() / 2);

    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = (float) (int16_t) (uint16_t) (raw[2 * i] | (raw[2 * i + 1] << 8)) * factor;

    return samples;
}

} // namespace vellora
