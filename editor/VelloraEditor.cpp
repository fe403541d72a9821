#include "VelloraEditor.h"
#include "EditorPage.h"
#include "../engine/VelloraProcessor.h"

VelloraEditor::VelloraEditor (vellora::VelloraProcessor& owner)
    : AudioProcessorEditor (owner), processor (owner)
{
    addAndMakeVisible (processor.getPage().web);
    setResizable (true, true);
    setResizeLimits (720, 420, 4000, 3000);
    setSize (processor.editorWidth, processor.editorHeight);
}

VelloraEditor::~VelloraEditor()
{
    processor.editorWidth = getWidth();
    processor.editorHeight = getHeight();
    removeChildComponent (&processor.getPage().web);
}

void VelloraEditor::resized()
{
    processor.getPage().web.setBounds (getLocalBounds());
}
