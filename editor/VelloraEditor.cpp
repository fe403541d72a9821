#include "VelloraEditor.h"
#include "EditorPage.h"
#include "../engine/VelloraProcessor.h"

VelloraEditor::VelloraEditor (vellora::VelloraProcessor& owner)
    : AudioProcessorEditor (owner),
      processor (owner),
      web (&owner.getPage().web)
{
    VelloraProcessor::log ("web: window opened");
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
}
