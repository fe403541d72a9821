#pragma once

#include <juce_core/juce_core.h>

namespace vellora
{

// Appends one line to the log file, deleting the file first when it has grown past 1 MiB.
// Message thread only; a failure loses the line.
void log (const juce::String& message);

// The file every log line goes to: "Vellora.log" in the temporary folder.
juce::File getLogFile();

// The log line for one message, time stamp included and CR LF at the end of every line.
juce::String formatLogLine (juce::Time time, const juce::String& message);

} // namespace vellora
