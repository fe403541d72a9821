#pragma once

// The editor window and its page with the real view process: needs a display (run under Xvfb).
// No window of this process is put on the screen. The page is tests/gui/page, copied as "web"
// beside the test program, which reports what reaches it through kq_log.

#include "EditorPage.h"
#include "VelloraEditor.h"
#include "VelloraEditorFactory.h"
#include "TestHost.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>

namespace vellora::test
{

inline juce::StringArray logLinesStartingWith (const juce::String& prefix)
{
    juce::StringArray lines, matching;
    lines.addLines (getLogFile().loadFileAsString());

    for (const auto& line : lines)
        if (const auto message = line.fromFirstOccurrenceOf ("  ", false, false); message.startsWith (prefix))
            matching.add (message.substring (prefix.length()));

    return matching;
}

// What the test page of instance `id` reported with the word `what`, in order.
inline juce::StringArray pageReports (const VelloraProcessor& p, const juce::String& what)
{
    return logLinesStartingWith ("page: " + juce::String (p.getInstanceId()) + " " + what);
}

inline bool pageReady (const VelloraProcessor& p)
{
    return pageReports (p, "ready").size() == 1;
}

inline bool processGone (int pid)
{
    return pid > 0 && ::kill (pid, 0) != 0 && errno == ESRCH;
}

inline int pageViewProcess (const VelloraProcessor& p)
{
    return EditorPage::existing (p)->web.getViewProcessId();
}

struct EditorWindow : ::testing::Test
{
    void SetUp() override { getLogFile().deleteFile(); }

    test::TestHost host { VelloraEditorFactory::get() };
};

} // namespace vellora::test
