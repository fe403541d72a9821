#include "VelloraProcessor.h"
#include "LittleEndian.h"

namespace vellora
{

juce::MemoryBlock VelloraProcessor::getTakeAudio()
{
    const auto state = takes.lock();
    const auto& take = state->take;

    if (take == nullptr)
        return {};

    const auto& audio = take->audio;
    const int32_t channels = audio.getNumChannels();
    const int32_t samples = audio.getNumSamples();
    const float rate = (float) take->sampleRate;
    const int32_t version = state->takeVersion;
    constexpr size_t headerSize = 16;

    juce::MemoryBlock block (headerSize + 4 * (size_t) channels * (size_t) samples);
    auto* out = static_cast<char*> (block.getData());
    storeLittleEndian (out, &channels, 1);
    storeLittleEndian (out + 4, &rate, 1);
    storeLittleEndian (out + 8, &samples, 1);
    storeLittleEndian (out + 12, &version, 1);

    for (int c = 0; c < channels; ++c)
        storeLittleEndian (out + headerSize + 4 * (size_t) samples * (size_t) c, audio.getReadPointer (c), (size_t) samples);

    return block;
}

int VelloraProcessor::getTakeVersion()
{
    const auto state = takes.lock();
    return state->take != nullptr ? state->takeVersion : 0;
}

juce::String VelloraProcessor::getSession()
{
    return takes.lock()->session;
}

void VelloraProcessor::setSession (const juce::String& text)
{
    takes.lock()->session = text;
}

std::shared_ptr<Playable> VelloraProcessor::getTake()
{
    return takes.lock()->take;
}

juce::MemoryBlock VelloraProcessor::getTakeFlac()
{
    return takes.lock()->takeFlac;
}

} // namespace vellora
