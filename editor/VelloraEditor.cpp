#include "VelloraEditor.h"
#include "EditorPage.h"
#include "VelloraProcessor.h"

VelloraEditor::VelloraEditor (vellora::VelloraProcessor& owner)
    : AudioProcessorEditor (owner),
      processor (owner),
      web (&EditorPage::of (owner).web)
{
    vellora::log ("web: window opened");
    addAndMakeVisible (web);
    setResizable (true, true);
    setResizeLimits (720, 420, 4000, 3000);
    setSize (processor.editorWidth, processor.editorHeight);
    startTimer (33);
}

VelloraEditor::~VelloraEditor()
{
    processor.editorWidth = getWidth();
    processor.editorHeight = getHeight();
    removeChildComponent (web);
}

void VelloraEditor::resized()
{
    web->setBounds (0, 0, getWidth(), getHeight());
}

void VelloraEditor::timerCallback()
{
    const auto status = processor.getStatus();

    auto* object = new juce::DynamicObject();
    object->setProperty ("transfer", processor.transferState.load());
    object->setProperty ("take", processor.getTakeVersion());
    object->setProperty ("playing", status.playing);
    object->setProperty ("preview", status.previewing);
    object->setProperty ("t", status.hasTime ? juce::var (status.seconds) : juce::var());
    object->setProperty ("bpm", status.bpm);
    object->setProperty ("takeBpm", status.takeBpm);
    object->setProperty ("recorded", (double) status.recordedSamples / std::max (processor.getSampleRate(), 1.0));
    object->setProperty ("rev", VelloraProcessor::getTracksVersion());

    web->emitEventIfBrowserIsVisible ("kq_status", juce::var (object));
}
