#include "VelloraProcessor.h"

namespace vellora
{

juce::String formatTransferLogEntry (const TransferLogEntry& e)
{
    juce::String text;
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
    return time.toISO8601 (true) + "  " + message + "\n";
}

void log (const juce::String& message)
{
    constexpr juce::int64 maxLogBytes = 1024 * 1024;
    const auto file = getLogFile();

    if (file.existsAsFile() && file.getSize() > maxLogBytes)
        file.deleteFile();

    // appendText opens, converts every lone LF to CR LF, writes and closes; a failure loses the line.
    file.appendText (formatLogLine (juce::Time::getCurrentTime(), message), false, false, "\r\n");
}

void VelloraProcessor::pushLogEntry (const TransferLogEntry& entry) noexcept
{
    const auto scope = logFifo.write (1);

    if (scope.blockSize1 > 0)
        logEntries[scope.startIndex1] = entry;
    else if (scope.blockSize2 > 0)
        logEntries[scope.startIndex2] = entry;
}

void VelloraProcessor::drainLogEntries()
{
    const auto scope = logFifo.read (logFifo.getNumReady());

    for (int i = 0; i < scope.blockSize1; ++i)
        log (formatTransferLogEntry (logEntries[scope.startIndex1 + i]));

    for (int i = 0; i < scope.blockSize2; ++i)
        log (formatTransferLogEntry (logEntries[scope.startIndex2 + i]));
}

} // namespace vellora
