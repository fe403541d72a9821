#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

namespace vellora
{

// A take's audio as one complete in-memory FLAC stream: 24 bits per sample, the buffer's channels
// and the rate as a whole number of hertz. Empty when the encoder refuses the buffer or the rate
// (FLAC takes 1 to 8 channels, and only rates its frame headers can name) or fails while writing.
// Message thread; takes no lock.
juce::MemoryBlock encodeFlac (const juce::AudioBuffer<float>& audio, double sampleRate);

// Reads a whole FLAC stream into audio, resized to the stream's channels and length. False, with
// audio untouched, when the bytes are not readable FLAC; false as well when not every sample of
// the length its header gives can be decoded (a stream cut short, or a damaged frame), and then
// audio holds whatever was decoded. The samples come out as JUCE's FLAC reader gives them.
// Message thread; takes no lock.
bool decodeFlac (const juce::MemoryBlock& bytes, juce::AudioBuffer<float>& audio);

} // namespace vellora
