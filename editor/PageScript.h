#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <string>
#include <vector>

namespace vellora::web
{

// The page side of the bridge as one <script> element: defines window.__JUCE__ with
// initialisationData and backend (addEventListener, removeEventListener, emitEvent), posts
// events and native calls to bridgePath + "emit" and listens to bridgePath + "events".
std::string makePageScript (const std::string& bridgePath, const juce::StringArray& functionNames);

// The HTML with the script inserted right after its <head> tag (after <html>, or after the
// doctype, when there is no head tag); every other byte stays as it was.
std::vector<std::byte> withPageScript (const std::vector<std::byte>& html, const std::string& script);

} // namespace vellora::web
