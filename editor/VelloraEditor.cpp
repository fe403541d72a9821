/*
 * The editor window adopts the page's browser, takes its size from the processor and gives the
 * size back on close. A 33 ms timer posts the engine's status to the page as a kq_status event,
 * sent only while the browser is visible.
 */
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
    const auto size = processor.getEditorSize();
    setSize (size.getWidth(), size.getHeight());
    startTimer (33);
}

VelloraEditor::~VelloraEditor()
{
    processor.setEditorSize (getWidth(), getHeight());
    // The browser belongs to the page, so here it is only detached, not deleted.
    removeChildComponent (web);
}

void VelloraEditor::resized()
{
    web->setBounds (0, 0, getWidth(), getHeight());
}

void VelloraEditor::timerCallback()
{
    const auto status = processor.getStatus();

    // The var built from it below holds this object by reference count, so it needs no delete.
    auto* object = new juce::DynamicObject();
    object->setProperty ("transfer", static_cast<int> (processor.getTransferState()));
    object->setProperty ("take", processor.getTakeVersion());
    object->setProperty ("playing", status.playing);
    object->setProperty ("preview", status.previewing);
    // "t" is null when the status has no time, so the page can tell "no position" apart from
    // position zero.
    object->setProperty ("t", status.hasTime ? juce::var (status.seconds) : juce::var());
    object->setProperty ("bpm", status.bpm);
    object->setProperty ("takeBpm", status.takeBpm);
    // Converts samples to seconds, and the max keeps a sample rate of zero from dividing by zero;
    // 96000 samples at 48000 Hz give 2.0.
    object->setProperty ("recorded", (double) status.recordedSamples / std::max (processor.getSampleRate(), 1.0));
    object->setProperty ("rev", vellora::VelloraProcessor::getTracksVersion());

    web->emitEventIfBrowserIsVisible ("kq_status", juce::var (object));
}
