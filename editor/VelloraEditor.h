#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace vellora { class VelloraProcessor; }
struct LoggedWeb;

// The editor window: shows the browser of the processor's page over its whole area, within
// fixed size limits, remembers its size in the processor, and sends the page the engine's
// status every 33 ms. The browser belongs to the page: the editor only adopts and releases it.
class VelloraEditor : public juce::AudioProcessorEditor,
                      private juce::Timer
{
public:
    explicit VelloraEditor (vellora::VelloraProcessor& owner);   // message thread
    ~VelloraEditor() override;

    void resized() override;

private:
    void timerCallback() override;

    vellora::VelloraProcessor& processor;
    LoggedWeb* web;
};
