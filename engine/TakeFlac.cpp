#include "TakeFlac.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <limits>
#include <memory>
#include <new>

namespace vellora
{

juce::MemoryBlock encodeFlac (const juce::AudioBuffer<float>& audio, double sampleRate)
{
    // The writer turns the rate into an unsigned integer; one that cannot be converted is refused
    // like any other rate the encoder cannot take.
    if (! (sampleRate > 0.0 && sampleRate < 4294967296.0))
        return {};

    juce::MemoryBlock result;
    auto stream = std::make_unique<juce::MemoryOutputStream> (result, false);

    juce::FlacAudioFormat format;
    std::unique_ptr<juce::AudioFormatWriter> writer (
        format.createWriterFor (stream.get(), sampleRate, (unsigned int) audio.getNumChannels(), 24, {}, 0));

    if (writer == nullptr)
        return {};  // the stream made for the attempt goes with it, and the result stays empty

    stream.release();  // the writer owns the stream now
    writer->writeFromFloatArrays (audio.getArrayOfReadPointers(), audio.getNumChannels(), audio.getNumSamples());
    writer.reset();    // completes the stream and trims the block to the bytes written
    return result;
}

bool decodeFlac (const juce::MemoryBlock& bytes, juce::AudioBuffer<float>& audio)
{
    juce::FlacAudioFormat format;
    std::unique_ptr<juce::AudioFormatReader> reader (
        format.createReaderFor (new juce::MemoryInputStream (bytes, false), true));

    // The length comes from the stream's header: one that does not fit the buffer's sample count,
    // or a buffer that cannot be allocated, is refused like a stream that cannot be read.
    if (reader == nullptr || ! (reader->sampleRate > 0.0)
        || reader->lengthInSamples < 0 || reader->lengthInSamples > std::numeric_limits<int>::max())
        return false;

    // No FLAC frame is shorter than 10 bytes or holds more than 65,536 samples per channel, so a
    // header that claims more samples than the bytes could hold is refused before it sizes a buffer.
    constexpr juce::int64 mostSamplesPerByte = 65536 / 10 + 1;
    if (reader->lengthInSamples > (juce::int64) bytes.getSize() * mostSamplesPerByte)
        return false;

    const auto numChannels = (int) reader->numChannels;
    const auto numSamples = (int) reader->lengthInSamples;

    try
    {
        audio.setSize (numChannels, numSamples);
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }

    return reader->read (audio.getArrayOfWritePointers(), numChannels, 0, numSamples);
}

} // namespace vellora
