#pragma once

#include <juce_core/juce_core.h>

#include <string>

namespace vellora::web
{

// The script added to the page at document start: in a document under the page's root it defines
// window.__JUCE__ with initialisationData (the function names, platform "linux") and backend
// (addEventListener, removeEventListener, emitEvent). emitEvent hands "EVENT\nRESULT_ID\nJSON" to
// the view's bridge; the listeners receive the events the bridge hands to the document.
std::string makePageScript (const juce::StringArray& functionNames);

// The script, run in the bridge's world, that hands one event of the program to the page's
// listeners; a document without the bridge's delivery function receives nothing.
std::string makeEventScript (const juce::String& eventId, const juce::var& payload);

} // namespace vellora::web
