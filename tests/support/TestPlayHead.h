#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace vellora::test
{

// A host's transport for tests and benchmarks: each block reports whatever the test last set.
struct TestPlayHead : juce::AudioPlayHead
{
    bool playing = false;
    double beat = 0.0;
    double bpm = 120.0;
    bool reportsPosition = true;

    juce::Optional<PositionInfo> getPosition() const override
    {
        if (! reportsPosition)
            return {};

        PositionInfo info;
        info.setIsPlaying (playing);
        info.setPpqPosition (beat);
        info.setBpm (bpm);
        return info;
    }
};

} // namespace vellora::test
