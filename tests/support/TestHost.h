#pragma once

#include "TestPlayHead.h"
#include "VelloraProcessor.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <chrono>
#include <functional>

namespace vellora::test
{

// Pumps the message loop until the condition holds or the time runs out; returns the condition.
inline bool pumpUntil (const std::function<bool()>& condition, int timeoutMs = 5000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);

    while (! condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;

        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    }

    return true;
}

// Pumps the message loop for the given time.
inline void pumpFor (int ms)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (ms);
}

// A processor prepared as a host would, with a test play head and a block buffer.
struct TestHost
{
    explicit TestHost (double sampleRate = 48000.0, int blockSize = 512, int channels = 2)
        : TestHost (nullptr, sampleRate, blockSize, channels)
    {
    }

    // A processor with an editor, as the plug-in factory makes it.
    explicit TestHost (EditorFactory& editors) : TestHost (&editors, 48000.0, 512, 2) {}

    TestHost (EditorFactory* editors, double sampleRate, int blockSize, int channels)
        : processor (editors), buffer (channels, blockSize)
    {
        if (channels == 1)
        {
            auto layout = processor.getBusesLayout();
            layout.inputBuses.getReference (0) = juce::AudioChannelSet::mono();
            layout.outputBuses.getReference (0) = juce::AudioChannelSet::mono();
            processor.setBusesLayout (layout);
        }

        processor.setPlayHead (&playHead);
        processor.setRateAndBufferSizeDetails (sampleRate, blockSize);
        processor.prepareToPlay (sampleRate, blockSize);
    }

    ~TestHost() { processor.releaseResources(); }

    // Runs one block of n samples (the whole buffer when n is 0) through processBlock.
    void process (int n = 0)
    {
        if (n > 0 && n != buffer.getNumSamples())
            buffer.setSize (buffer.getNumChannels(), n, true, false, true);

        processor.processBlock (buffer, midi);
    }

    VelloraProcessor processor;
    TestPlayHead playHead;
    juce::AudioBuffer<float> buffer;
    juce::MidiBuffer midi;
};

} // namespace vellora::test
