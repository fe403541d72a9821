/*
 * Checks the log file and the transfer log: each message's first line gets a time stamp, every
 * line ends in CR LF, the file is replaced once it has grown past one mebibyte, transfer records
 * format to exact text, and the record queue keeps 63 of its 64 slots in order. The file-based
 * tests write through a PrivateLog fixture and read its text back.
 */
#include "PrivateLog.h"
#include "TestHost.h"

#include <gtest/gtest.h>


using namespace vellora;

namespace
{
// Each file-based test gets its own PrivateLog; readLog returns everything written to the log
// since.
struct PrivateTempFolder : ::testing::Test
{
    vellora::test::PrivateLog log;
    // The reference is bound after log is built, because members initialise in declaration order;
    // moving it above log would bind to an unbuilt member.
    const juce::File& folder = log.getFolder();

    juce::String readLog() const { return log.text(); }
};
} // namespace

using LogFile = PrivateTempFolder;

TEST_F (LogFile, LinesCarryAnIsoTimeStampAndEndWithCrLf)
{
    EXPECT_EQ (getLogFile(), folder.getChildFile ("Vellora.log"));
    vellora::log ("hello");
    vellora::log ("two\nlines");
    vellora::log ("ends\r\n");

    const auto text = readLog();
    juce::StringArray lines;
    lines.addTokens (text, "\n", {});
    // Splitting on LF gives "hello", "two", "lines", "ends", the empty line left by the message's
    // own CR LF, and the empty rest after the final LF.
    ASSERT_EQ (lines.size(), 6);  // five lines and the empty rest after the last LF
    EXPECT_TRUE (text.endsWith ("\r\n"));
    EXPECT_FALSE (text.replace ("\r\n", "").containsChar ('\n'));

    // 2026-12-14T15:04:05.123+01:00  hello  (or Z at offset zero)
    const juce::String first = lines[0].trimCharactersAtEnd ("\r");
    const auto stamp = first.upToFirstOccurrenceOf ("  ", false, false);
    EXPECT_TRUE (first.endsWith ("  hello"));
    EXPECT_EQ (stamp[4], '-');
    EXPECT_EQ (stamp[10], 'T');
    EXPECT_EQ (stamp[19], '.');
    // The stamp runs to 23 characters through the milliseconds, then either a six-character offset
    // such as +01:00 or a single Z.
    EXPECT_TRUE (stamp.length() == 23 + 6 || (stamp.length() == 24 && stamp.endsWith ("Z"))) << stamp;
    EXPECT_TRUE (juce::Time::fromISO8601 (stamp).toMilliseconds() > 0);

    EXPECT_TRUE (lines[1].endsWith ("  two\r"));
    EXPECT_EQ (lines[2], "lines\r");       // only the first line of a message is stamped
    EXPECT_TRUE (lines[3].endsWith ("  ends\r"));
    EXPECT_EQ (lines[4], "\r");             // a message ending in CR LF leaves an empty line
}

TEST_F (LogFile, IsDeletedOnlyOnceItHasGrownPastOneMebibyte)
{
    const auto file = folder.getChildFile ("Vellora.log");
    // At exactly 1048576 bytes the file is appended to; one byte more and it is replaced, so only
    // the new line of under 100 bytes remains.
    for (juce::int64 size : { juce::int64 (1048576), juce::int64 (1048577) })
    {
        file.replaceWithData (juce::MemoryBlock ((size_t) size, true).getData(), (size_t) size);
        vellora::log ("next");
        if (size == 1048576)
            EXPECT_GT (file.getSize(), size);
        else
            EXPECT_TRUE (readLog().endsWith ("  next\r\n") && file.getSize() < 100) << file.getSize();
    }
}

TEST (TransferLog, RecordsBecomeTheirExactLines)
{
    struct Case { TransferLogEntry entry; const char* text; };
    // Beats show four decimals and bpm two, so 93.456 becomes 93.46 and 1234.56789 becomes
    // 1234.5679; block records start with two spaces instead of "Transfer".
    const Case cases[] = {
        { { TransferLogEntry::block, false, 8.0, 120.0, 512, 0 }, "  block: playing no, beat 8.0000, 120.00 bpm, 512 samples, 0 recorded" },
        { { TransferLogEntry::started, true, -1.25, 93.456, 64, 0 }, "Transfer started: playing yes, beat -1.2500, 93.46 bpm, 64 samples, 0 recorded" },
        { { TransferLogEntry::ended, false, 1234.56789, 60.0, 0, 6000000000LL }, "Transfer ended: playing no, beat 1234.5679, 60.00 bpm, 0 samples, 6000000000 recorded" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (formatTransferLogEntry (c.entry), c.text);
}

TEST_F (LogFile, QueueHoldsSixtyThreeRecordsInOrderAcrossTheWrap)
{
    TransferLogQueue queue;
    auto push = [&queue] (int from, int count) {
        for (int i = from; i < from + count; ++i)
            queue.push ({ TransferLogEntry::block, true, (double) i, 120.0, 1, i });
    };

    push (0, 40);
    queue.drainToLog();  // moves the fifo's positions so the next batch wraps around the 64 slots
    // Only 63 of the 64 slots fill, so the record numbered 163 is lost.
    push (100, 64);      // the 64th is dropped
    EXPECT_EQ (queue.getNumWaiting(), 63);
    queue.drainToLog();
    push (500, 1);       // room again after the drain
    queue.drainToLog();

    juce::StringArray lines;
    lines.addLines (readLog());
    lines.removeEmptyStrings();
    // The 40 first records, the 63 kept and the one pushed after the drain give 104 lines, the
    // last at index 103.
    ASSERT_EQ (lines.size(), 40 + 63 + 1);
    for (int i = 0; i < 63; ++i)
        EXPECT_TRUE (lines[40 + i].endsWith (juce::String (100 + i) + " recorded")) << lines[40 + i];
    EXPECT_TRUE (lines[103].endsWith ("500 recorded"));
}
