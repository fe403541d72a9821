#include "PageFunctions.h"
#include "PageResources.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace vellora
{

int intArgument (const juce::Array<juce::var>& args, int index)
{
    const auto& value = args[index];

    if (value.isString())
        return readDecimalInt (value.toString());

    constexpr int lowest = std::numeric_limits<int>::min();
    constexpr int highest = std::numeric_limits<int>::max();

    if (value.isDouble())
    {
        const double d = value;
        return std::isnan (d) ? 0 : (int) std::clamp (d, (double) lowest, (double) highest);
    }

    if (value.isInt64())
        return (int) std::clamp<juce::int64> (value, lowest, highest);

    return (int) value;
}

std::vector<float> decodeAuditionSamples (const juce::String& base64, double scale)
{
    juce::MemoryOutputStream bytes;
    juce::Base64::convertFromBase64 (bytes, base64);

    float factor = (float) scale / 32767.0f;
    if (! std::isfinite (factor))
        factor = 0.0f;

    const auto* data = static_cast<const uint8_t*> (bytes.getData());
    std::vector<float> samples (bytes.getDataSize() / 2);

    for (size_t i = 0; i < samples.size(); ++i)
    {
        const auto value = (int16_t) (uint16_t) (data[2 * i] | (data[2 * i + 1] << 8));
        samples[i] = (float) value * factor;
    }

    return samples;
}

} // namespace vellora
