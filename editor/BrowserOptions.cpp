/*
 * Each builder copies the options, changes one field of the copy and returns it; the options it
 * was called on stay as they were, so calls chain.
 */
#include "BrowserOptions.h"

namespace vellora::web
{

BrowserOptions BrowserOptions::withUserDataFolder (const juce::File& folder) const
{
    auto copy = *this;
    copy.userDataFolder = folder;
    return copy;
}

BrowserOptions BrowserOptions::withKeepPageLoadedWhenBrowserIsHidden() const
{
    auto copy = *this;
    copy.keepPageLoaded = true;
    return copy;
}

BrowserOptions BrowserOptions::withNativeIntegrationEnabled (bool enabled) const
{
    auto copy = *this;
    copy.integration.enabled = enabled;
    return copy;
}

// Appends without checking names, so a name given twice is listed twice, in call order.
BrowserOptions BrowserOptions::withNativeFunction (const juce::Identifier& name, NativeFunction function) const
{
    auto copy = *this;
    copy.integration.functions.emplace_back (name, std::move (function));
    return copy;
}

BrowserOptions BrowserOptions::withResourceProvider (ResourceProvider provider) const
{
    auto copy = *this;
    copy.integration.provider = std::move (provider);
    return copy;
}

} // namespace vellora::web
