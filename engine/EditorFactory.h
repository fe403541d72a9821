#pragma once

#include "ProcessorPage.h"

#include <memory>

namespace juce { class AudioProcessorEditor; }

namespace vellora
{

class VelloraProcessor;

// Makes a processor's page and its editor window. The editor library implements it and the
// plug-in factory hands it to each processor, so the engine makes its editor without knowing
// the editor's classes. It outlives every processor it was given to. Message thread.
class EditorFactory
{
public:
    virtual ~EditorFactory() = default;

    // The page of owner, made once on the first opening of its editor.
    virtual std::unique_ptr<ProcessorPage> makePage (VelloraProcessor& owner) = 0;
    // A new editor window for owner; the host owns and deletes it.
    virtual juce::AudioProcessorEditor* makeEditor (VelloraProcessor& owner) = 0;
};

} // namespace vellora
