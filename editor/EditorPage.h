#pragma once

#include <juce_gui_extra/juce_gui_extra.h>

namespace vellora { class VelloraProcessor; }

// The page object: made by the processor on the first editor request and kept until the
// processor goes, so the loaded page survives closing and reopening the editor.
// For now it holds a plain component in place of the embedded browser.
class EditorPage
{
public:
    explicit EditorPage (vellora::VelloraProcessor& owner) : processor (owner) {}

    struct Web : juce::Component
    {
        void emitEventIfBrowserIsVisible (const juce::Identifier&, const juce::var&) {}
    };

    vellora::VelloraProcessor& processor;
    Web web;
};
