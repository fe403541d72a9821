#include "VelloraProcessor.h"
#include "LittleEndian.h"

namespace vellora
{

VelloraProcessor::TakeAudioSource VelloraProcessor::getTakeAudioSource()
{
    const std::lock_guard<std::mutex> hold (stateLock);
    return { take, take != nullptr ? (int32_t) takeVersion : 0 };
}

size_t VelloraProcessor::TakeAudioSource::size() const
{
    if (take == nullptr)
        return 0;

    constexpr size_t headerSize = 16;
    return headerSize + 4 * (size_t) take->audio.getNumChannels() * (size_t) take->audio.getNumSamples();
}

void VelloraProcessor::TakeAudioSource::write (void* into) const
{
    if (take == nullptr)
        return;

    const auto& audio = take->audio;
    const int32_t channels = audio.getNumChannels();
    const int32_t samples = audio.getNumSamples();
    const float rate = (float) take->sampleRate;
    constexpr size_t headerSize = 16;

    auto* out = static_cast<char*> (into);
    storeLittleEndian (out, &channels, 1);
    storeLittleEndian (out + 4, &rate, 1);
    storeLittleEndian (out + 8, &samples, 1);
    storeLittleEndian (out + 12, &version, 1);

    for (int c = 0; c < channels; ++c)
        storeLittleEndian (out + headerSize + 4 * (size_t) samples * (size_t) c, audio.getReadPointer (c), (size_t) samples);
}

juce::MemoryBlock VelloraProcessor::getTakeAudio()
{
    const auto source = getTakeAudioSource();
    juce::MemoryBlock block (source.size());
    source.write (block.getData());
    return block;
}

int VelloraProcessor::getTakeVersion()
{
    const std::lock_guard<std::mutex> hold (stateLock);
    return take != nullptr ? takeVersion : 0;
}

juce::String VelloraProcessor::getSession()
{
    const std::lock_guard<std::mutex> hold (stateLock);
    return session;
}

void VelloraProcessor::setSession (const juce::String& text)
{
    const std::lock_guard<std::mutex> hold (stateLock);
    session = text;
}

std::shared_ptr<Playable> VelloraProcessor::getTake()
{
    const std::lock_guard<std::mutex> hold (stateLock);
    return take;
}

} // namespace vellora
