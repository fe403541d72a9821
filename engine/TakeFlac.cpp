#include "TakeFlac.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <FLAC/stream_decoder.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

namespace vellora
{

namespace
{

// Decodes a FLAC stream with libFLAC into audio, already sized to the channels and length its
// header gives, and returns whether every sample could be decoded cleanly: the decoder reports
// no error (lost sync, a bad frame header, a frame whose check sum fails) before the last sample
// came, and every frame has the header's channels and bits. JUCE's own reader fills what it cannot
// decode with zeros and reports success, so the samples are read here instead, converted as
// JUCE converts them (shifted to 32 bits, times 1 / 0x7fffffff).
bool decodeWhole (const juce::MemoryBlock& bytes, juce::AudioBuffer<float>& audio, int bitsPerSample)
{
    struct Walk
    {
        const char* next;
        size_t remaining;
        juce::AudioBuffer<float>& audio;
        int shift;
        int decoded = 0;
        bool failed = false;
    };

    Walk walk { static_cast<const char*> (bytes.getData()), bytes.getSize(), audio, 32 - bitsPerSample };

    const auto read = [] (const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* size, void* context)
    {
        auto& w = *static_cast<Walk*> (context);
        const auto n = std::min (*size, w.remaining);

        if (n == 0)
        {
            *size = 0;
            return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
        }

        std::memcpy (buffer, w.next, n);
        w.next += n;
        w.remaining -= n;
        *size = n;
        return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
    };

    const auto write = [] (const FLAC__StreamDecoder*, const FLAC__Frame* frame, const FLAC__int32* const* buffer, void* context)
    {
        auto& w = *static_cast<Walk*> (context);
        const int numChannels = w.audio.getNumChannels();

        // The decoder hands a frame it could not decode on as silence, right after reporting the error.
        if (w.failed || (int) frame->header.channels != numChannels || (int) frame->header.bits_per_sample != 32 - w.shift)
        {
            w.failed = true;
            return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
        }

        const int n = std::min ((int) frame->header.blocksize, w.audio.getNumSamples() - w.decoded);
        constexpr float scale = 1.0f / (float) 0x7fffffff;

        for (int c = 0; c < numChannels; ++c)
        {
            auto* dest = w.audio.getWritePointer (c, w.decoded);

            for (int i = 0; i < n; ++i)
                dest[i] = (float) (int32_t) ((uint32_t) buffer[c][i] << w.shift) * scale;
        }

        w.decoded += n;
        return w.decoded < w.audio.getNumSamples() ? FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE
                                                   : FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    };

    const auto error = [] (const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* context)
    {
        static_cast<Walk*> (context)->failed = true;
    };

    auto* decoder = FLAC__stream_decoder_new();

    if (decoder == nullptr)
        return false;

    if (FLAC__stream_decoder_init_stream (decoder, read, nullptr, nullptr, nullptr, nullptr, write, nullptr, error, &walk)
        == FLAC__STREAM_DECODER_INIT_STATUS_OK)
    {
        // Ends at the end of the bytes, at an error or with the last sample wanted; the count says which.
        FLAC__stream_decoder_process_until_end_of_stream (decoder);
    }

    FLAC__stream_decoder_delete (decoder);
    return ! walk.failed && walk.decoded == audio.getNumSamples();
}

} // namespace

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
    const bool written = writer->writeFromFloatArrays (audio.getArrayOfReadPointers(), audio.getNumChannels(), audio.getNumSamples());
    writer.reset();    // completes the stream and trims the block to the bytes written

    if (! written)
        return {};     // an encoder that failed part way leaves no stream worth keeping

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
    const auto bitsPerSample = (int) reader->bitsPerSample;

    if (! (bitsPerSample >= 1 && bitsPerSample <= 32))
        return false;

    reader.reset();

    try
    {
        audio.setSize (numChannels, numSamples);
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }

    return numSamples == 0 || decodeWhole (bytes, audio, bitsPerSample);
}

} // namespace vellora
