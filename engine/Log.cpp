/*
 * Formats transfer log entries as text and appends time-stamped lines to one file in the temporary
 * folder. The file is deleted once it passes 1 MiB.
 */
#include "Log.h"
#include "TransferLog.h"

namespace vellora
{

juce::String formatTransferLogEntry (const TransferLogEntry& e)
{
    juce::String text;
    // Any kind other than started or ended is written as an indented block line; the beat gets
    // four decimals and the tempo two.
    text << (e.kind == TransferLogEntry::started ? "Transfer started"
             : e.kind == TransferLogEntry::ended ? "Transfer ended"
                                                 : "  block")
         << ": playing " << (e.hostPlaying ? "yes" : "no")
         << ", beat " << juce::String (e.beat, 4)
         << ", " << juce::String (e.bpm, 2) << " bpm, "
         << juce::String (e.blockSamples) << " samples, "
         << juce::String (static_cast<juce::int64> (e.recordedSamples)) << " recorded";
    return text;
}

juce::File getLogFile()
{
    return juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("Vellora.log");
}

juce::String formatLogLine (juce::Time time, const juce::String& message)
{
    // The time stamp is ISO 8601 with milliseconds.
    return time.toISO8601 (true) + "  " + message + "\n";
}

void log (const juce::String& message)
{
    constexpr juce::int64 maxLogBytes = 1024 * 1024;
    const auto file = getLogFile();

    // Size is checked before appending, so the file can pass 1 MiB by one line before it starts
    // over empty.
    if (file.existsAsFile() && file.getSize() > maxLogBytes)
        file.deleteFile();

    // appendText opens, converts every lone LF to CR LF, writes and closes; a failure loses the line.
    file.appendText (formatLogLine (juce::Time::getCurrentTime(), message), false, false, "\r\n");
}

} // namespace vellora
