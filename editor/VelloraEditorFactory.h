#pragma once

#include "EditorFactory.h"

// The editor library's side of the processor's editor: each processor's EditorPage and its
// VelloraEditor windows. One object serves every processor of the process. Message thread.
class VelloraEditorFactory : public vellora::EditorFactory
{
public:
    // The process's factory, made on the first call and kept until the process ends.
    static VelloraEditorFactory& get();

    std::unique_ptr<vellora::ProcessorPage> makePage (vellora::VelloraProcessor& owner) override;
    juce::AudioProcessorEditor* makeEditor (vellora::VelloraProcessor& owner) override;
};
