/*
 * Checks the FLAC codec used for a take's audio: encodeFlac turns a float buffer and a rate into
 * FLAC bytes, and decodeFlac fills a buffer from such bytes and reports success. Round trips are
 * compared sample by sample within one 24-bit step, and streams written by JUCE's own FLAC writer
 * must decode to exactly what JUCE's reader gives. A decode that fails must leave the target
 * buffer untouched, and a stream cut short or damaged must be refused rather than padded. Inputs
 * FLAC cannot hold (no channels, more than eight, or an unusable rate) give an empty block.
 */
#include "TakeFlac.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <limits>

using namespace vellora;

namespace
{
// One step of a 24-bit sample, 1 / 2^23, which is the tolerance a 24-bit round trip is held to.
constexpr float lsb24 = 1.0f / 8388608.0f;

// The phase step grows with the channel number, so each channel has its own frequency and a
// swapped or duplicated channel would fail the comparison.
juce::AudioBuffer<float> makeSine (int channels, int samples, float amplitude)
{
    juce::AudioBuffer<float> audio (channels, samples);

    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < samples; ++i)
            audio.setSample (c, i, amplitude * std::sin (0.01f * (float) i * (float) (c + 1)));

    return audio;
}

// A cleared buffer with 0.25 in its first sample, so a failed decode that resized, cleared or
// wrote the buffer is caught by the three checks after it.
juce::AudioBuffer<float> makeMarked (int channels, int samples)
{
    juce::AudioBuffer<float> audio (channels, samples);
    audio.clear();
    audio.setSample (0, 0, 0.25f);
    return audio;
}
} // namespace

TEST (TakeFlac, StereoRoundTripWithin24BitResolution)
{
    // Odd length, so the last FLAC frame is short.
    const auto original = makeSine (2, 48001, 0.9f);
    // 48001 samples in two channels encode to a non-empty block that must decode to the same
    // shape.
    const auto bytes = encodeFlac (original, 48000.0);
    ASSERT_GT (bytes.getSize(), 0u);

    juce::AudioBuffer<float> decoded;
    ASSERT_TRUE (decodeFlac (bytes, decoded));
    ASSERT_EQ (decoded.getNumChannels(), 2);
    ASSERT_EQ (decoded.getNumSamples(), original.getNumSamples());

    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < original.getNumSamples(); ++i)
            ASSERT_NEAR (decoded.getSample (c, i), original.getSample (c, i), lsb24) << "channel " << c << " sample " << i;
}

TEST (TakeFlac, SamplesBeyondFullScaleComeBackAtFullScale)
{
    juce::AudioBuffer<float> audio (1, 4);
    const float values[] = { 1.5f, -3.0f, 1.0f, -0.5f };
    // Samples beyond full scale come back clamped to plus or minus one, while in-range values such
    // as -0.5 pass unchanged.
    const float expected[] = { 1.0f, -1.0f, 1.0f, -0.5f };
    for (int i = 0; i < 4; ++i)
        audio.setSample (0, i, values[i]);

    juce::AudioBuffer<float> decoded;
    ASSERT_TRUE (decodeFlac (encodeFlac (audio, 44100.0), decoded));
    ASSERT_EQ (decoded.getNumSamples(), 4);

    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR (decoded.getSample (0, i), expected[i], lsb24) << i;

    EXPECT_EQ (audio.getSample (0, 0), 1.5f);  // the encoded buffer keeps its floats
}

TEST (TakeFlac, FractionalRateIsWrittenWithoutTheFraction)
{
    // The rate 44100.7 is written as 44100 and the samples as 24 bits, read back here through
    // JUCE's own reader rather than decodeFlac.
    const auto bytes = encodeFlac (makeSine (1, 1000, 0.5f), 44100.7);

    juce::FlacAudioFormat format;
    std::unique_ptr<juce::AudioFormatReader> reader (
        format.createReaderFor (new juce::MemoryInputStream (bytes, false), true));
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->sampleRate, 44100.0);
    EXPECT_EQ (reader->bitsPerSample, 24u);
}

TEST (TakeFlac, UnreadableBytesLeaveTheBufferAsItWas)
{
    const auto valid = encodeFlac (makeSine (2, 5000, 0.5f), 48000.0);
    // A fixed byte pattern, i * 37 + 11 truncated to a char, so the case is the same on every run.
    juce::MemoryBlock garbage (4096);
    for (size_t i = 0; i < garbage.getSize(); ++i)
        garbage[i] = (char) (i * 37 + 11);

    juce::MemoryBlock wrongMagic (valid);
    // Only the first byte is changed, so the rest of the stream is still a valid encoding.
    wrongMagic[0] = 'X';

    // Just the first three bytes of a valid stream, too short to hold a header.
    juce::MemoryBlock headerOnly (valid.getData(), 3);

    const juce::MemoryBlock cases[] = { {}, garbage, wrongMagic, headerOnly };

    for (const auto& bytes : cases)
    {
        auto audio = makeMarked (3, 7);
        EXPECT_FALSE (decodeFlac (bytes, audio)) << bytes.getSize() << " bytes";
        EXPECT_EQ (audio.getNumChannels(), 3);
        EXPECT_EQ (audio.getNumSamples(), 7);
        EXPECT_EQ (audio.getSample (0, 0), 0.25f);
    }
}

// FLAC bytes of the buffer at the given bits per sample, straight from JUCE's writer.
juce::MemoryBlock flacAt (const juce::AudioBuffer<float>& audio, int bits)
{
    juce::MemoryBlock bytes;
    juce::FlacAudioFormat format;
    std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (new juce::MemoryOutputStream (bytes, false),
                                                                             44100.0, (unsigned int) audio.getNumChannels(), bits, {}, 0));
    writer->writeFromFloatArrays (audio.getArrayOfReadPointers(), audio.getNumChannels(), audio.getNumSamples());
    // Destroying the writer finishes the stream, and the writer owns and deletes its output
    // stream, so bytes must not be read before this.
    writer.reset();
    return bytes;
}

// A whole stream decodes to exactly the samples JUCE's own FLAC reader gives.
TEST (TakeFlac, WholeStreamsDecodeAsJucesReaderReadsThem)
{
    // Both bit depths against one, two and three channels, each 10007 samples long so the last
    // frame is short.
    for (const int bits : { 16, 24 })
    {
        for (const int channels : { 1, 2, 3 })
        {
            const auto bytes = flacAt (makeSine (channels, 10007, 0.8f), bits);
            juce::FlacAudioFormat format;
            std::unique_ptr<juce::AudioFormatReader> reader (format.createReaderFor (new juce::MemoryInputStream (bytes, false), true));
            ASSERT_NE (reader, nullptr);
            juce::AudioBuffer<float> expected (channels, 10007);
            ASSERT_TRUE (reader->read (expected.getArrayOfWritePointers(), channels, 0, 10007));

            juce::AudioBuffer<float> decoded;
            ASSERT_TRUE (decodeFlac (bytes, decoded)) << bits << " bits, " << channels << " channels";
            ASSERT_EQ (decoded.getNumChannels(), channels);
            ASSERT_EQ (decoded.getNumSamples(), 10007);

            for (int c = 0; c < channels; ++c)
                ASSERT_EQ (std::memcmp (decoded.getReadPointer (c), expected.getReadPointer (c), 10007 * sizeof (float)), 0)
                    << bits << " bits, channel " << c;
        }
    }
}

// JUCE's reader fills what it cannot decode with zeros and reports success; a stream that lost its
// end or has a damaged frame must not pass for a whole one.
TEST (TakeFlac, StreamsWhoseSamplesCannotAllBeReadAreRefused)
{
    const auto original = makeSine (2, 20000, 0.5f);
    const auto valid = encodeFlac (original, 48000.0);
    const auto size = valid.getSize();
    ASSERT_GT (size, 200u);

    // A prefix of the valid stream of n bytes.
    const auto cut = [&] (size_t n) { return juce::MemoryBlock (valid.getData(), n); };
    auto damaged = valid;
    // One byte in the middle is XORed with 0x5a, damaging a frame while leaving the stream's
    // length as it was.
    damaged[size / 2] = (char) (damaged[size / 2] ^ 0x5a);

    struct Case { const char* name; juce::MemoryBlock bytes; };
    const Case cases[] = {
        { "half", cut (size / 2) },
        { "all but the last byte", cut (size - 1) },
        { "all but 5 bytes", cut (size - 5) },
        { "header and one frame's worth", cut (100) },
        { "a damaged frame", damaged },
    };

    for (const auto& c : cases)
    {
        juce::AudioBuffer<float> audio;
        EXPECT_FALSE (decodeFlac (c.bytes, audio)) << c.name;
    }

    // The same stream whole still decodes, and to the samples that went in.
    juce::AudioBuffer<float> audio;
    ASSERT_TRUE (decodeFlac (valid, audio));
    ASSERT_EQ (audio.getNumSamples(), 20000);
    EXPECT_NEAR (audio.getSample (1, 19999), original.getSample (1, 19999), lsb24);

    // A stream with no samples at all is whole.
    juce::AudioBuffer<float> none;
    // An encoded buffer of one channel and zero samples decodes successfully to zero samples.
    EXPECT_TRUE (decodeFlac (encodeFlac (juce::AudioBuffer<float> (1, 0), 48000.0), none));
    EXPECT_EQ (none.getNumSamples(), 0);
}

TEST (TakeFlac, WhatFlacCannotHoldGivesNoBytes)
{
    // Zero channels and nine channels each give an empty block.
    EXPECT_EQ (encodeFlac (juce::AudioBuffer<float> (0, 100), 48000.0).getSize(), 0u);
    EXPECT_EQ (encodeFlac (makeSine (9, 100, 0.5f), 48000.0).getSize(), 0u);

    const auto audio = makeSine (2, 100, 0.5f);
    // A zero, negative, NaN or infinite rate, or one of 65536 or more, gives no bytes.
    for (const double rate : { 0.0, -48000.0, 65536.0, 1.0e12, std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::infinity() })
        EXPECT_EQ (encodeFlac (audio, rate).getSize(), 0u) << rate;

    juce::AudioBuffer<float> decoded;
    // Eight channels still encode and decode with all eight kept.
    ASSERT_TRUE (decodeFlac (encodeFlac (makeSine (8, 100, 0.5f), 48000.0), decoded));
    EXPECT_EQ (decoded.getNumChannels(), 8);
}
