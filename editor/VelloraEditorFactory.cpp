/*
 * One factory object gives each processor an EditorPage and builds a new VelloraEditor for every
 * window that is opened.
 */
#include "VelloraEditorFactory.h"
#include "EditorPage.h"
#include "VelloraEditor.h"

VelloraEditorFactory& VelloraEditorFactory::get()
{
    static VelloraEditorFactory factory;
    return factory;
}

std::unique_ptr<vellora::ProcessorPage> VelloraEditorFactory::makePage (vellora::VelloraProcessor& owner)
{
    return std::make_unique<EditorPage> (owner);
}

juce::AudioProcessorEditor* VelloraEditorFactory::makeEditor (vellora::VelloraProcessor& owner)
{
    return new VelloraEditor (owner);
}
