/*
 * Serialises the current take for readers outside the audio engine. getTakeAudioSource snapshots
 * the take and its version under the takes lock, and size gives the byte count. forEachPiece hands
 * out a 16-byte little-endian header (channels, rate as float, samples, version), then each
 * channel's samples in turn. write and getTakeAudio lay those pieces end to end, so the
 * destination must hold size() bytes. The other accessors read or set single fields under the same
 * lock.
 */
#include "VelloraProcessor.h"
#include "LittleEndian.h"

#include <algorithm>
#include <cstring>

namespace vellora
{

VelloraProcessor::TakeAudioSource VelloraProcessor::getTakeAudioSource()
{
    const auto state = takes.lock();
    // With no take the version reads 0, as in getTakeVersion.
    return { state->take, state->take != nullptr ? (int32_t) state->takeVersion : 0 };
}

size_t VelloraProcessor::TakeAudioSource::size() const
{
    if (take == nullptr)
        return 0;

    constexpr size_t headerSize = 16;
    // For example, 2 channels of 1000 samples give 16 + 4 × 2 × 1000 = 8016 bytes, the sum of
    // every piece forEachPiece appends.
    return headerSize + 4 * (size_t) take->audio.getNumChannels() * (size_t) take->audio.getNumSamples();
}

void VelloraProcessor::TakeAudioSource::forEachPiece (const std::function<void (const std::byte*, size_t)>& append) const
{
    if (take == nullptr)
        return;

    const auto& audio = take->audio;
    const int32_t channels = audio.getNumChannels();
    const int32_t samples = audio.getNumSamples();
    const float rate = (float) take->sampleRate;

    std::byte header[16];
    storeLittleEndian (header, &channels, 1);
    storeLittleEndian (header + 4, &rate, 1);
    storeLittleEndian (header + 8, &samples, 1);
    storeLittleEndian (header + 12, &version, 1);
    append (header, sizeof (header));

    for (int c = 0; c < channels; ++c)
    {
        const float* from = audio.getReadPointer (c);

        // On little-endian hosts the floats are already in the stream's byte order and go out
        // straight from the channel's memory.
        if constexpr (! juce::ByteOrder::isBigEndian())
        {
            append (reinterpret_cast<const std::byte*> (from), 4 * (size_t) samples);
            continue;
        }

        std::byte converted[1 << 16];
        constexpr size_t perPiece = sizeof (converted) / 4;

        // Big-endian hosts convert through a 64 KiB stack buffer, 16384 samples per piece, with
        // the last piece shorter.
        for (size_t done = 0; done < (size_t) samples; done += perPiece)
        {
            const auto count = std::min (perPiece, (size_t) samples - done);
            storeLittleEndian (converted, from + done, count);
            append (converted, 4 * count);
        }
    }
}

void VelloraProcessor::TakeAudioSource::write (void* into) const
{
    auto* out = static_cast<std::byte*> (into);
    // The lambda moves out past each piece, so the pieces land back to back in append order.
    forEachPiece ([&out] (const std::byte* data, size_t size)
    {
        std::memcpy (out, data, size);
        out += size;
    });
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
