#pragma once

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cstdlib>

namespace vellora::test
{

// Keeps the log of one test in a folder of its own: points the temporary folder (TMPDIR) at a
// fresh folder while it lives, and restores and removes it afterwards.
class PrivateLog
{
public:
    PrivateLog()
    {
        if (const char* old = std::getenv ("TMPDIR"))
            previous = old;

        folder.createDirectory();
        setenv ("TMPDIR", folder.getFullPathName().toRawUTF8(), 1);
    }

    ~PrivateLog()
    {
        if (previous.isNotEmpty())
            setenv ("TMPDIR", previous.toRawUTF8(), 1);
        else
            unsetenv ("TMPDIR");

        folder.deleteRecursively();
    }

    juce::String text() const { return folder.getChildFile ("Vellora.log").loadFileAsString(); }

    // How many lines carry exactly this message.
    int count (const juce::String& message) const
    {
        const auto lines = juce::StringArray::fromLines (text());
        return (int) std::count_if (lines.begin(), lines.end(), [&] (const juce::String& l) { return l.endsWith ("  " + message); });
    }

    bool has (const juce::String& part) const { return text().contains (part); }

    const juce::File& getFolder() const noexcept { return folder; }

private:
    juce::File folder { juce::File::createTempFile ("vellora-log") };
    juce::String previous;
};

} // namespace vellora::test
