#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace vellora { class VelloraProcessor; }

// The editor window: shows the page's browser over its whole area.
class VelloraEditor : public juce::AudioProcessorEditor
{
public:
    explicit VelloraEditor (vellora::VelloraProcessor& owner);
    ~VelloraEditor() override;

    void resized() override;

private:
    vellora::VelloraProcessor& processor;
};
