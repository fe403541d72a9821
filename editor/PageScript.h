#pragma once

#include <juce_core/juce_core.h>

#include <string>

namespace vellora::web
{

// The script added to the page at document start: defines window.__JUCE__ with
// initialisationData (the function names, platform "linux") and backend (addEventListener,
// removeEventListener, emitEvent, and emitByBackend, through which the program delivers its
// events). emitEvent posts "EVENT\nRESULT_ID\nJSON" to the view's script message handler.
std::string makePageScript (const juce::StringArray& functionNames);

// The script that hands one event of the program to the page's listeners.
std::string makeEventScript (const juce::String& eventId, const juce::var& payload);

} // namespace vellora::web
