#include "BridgedBrowser.h"

namespace vellora::web
{

BridgedBrowser::BridgedBrowser (const Options& options)
    : juce::WebBrowserComponent (options.getBrowserOptions()),
      server (options.getNativeIntegration())
{
}

bool BridgedBrowser::areOptionsSupported (const Options& options)
{
    return juce::WebBrowserComponent::areOptionsSupported (options.getBrowserOptions());
}

void BridgedBrowser::emitEventIfBrowserIsVisible (const juce::Identifier& eventId, const juce::var& object)
{
    server.emitEventIfVisible (*this, eventId, object);
}

} // namespace vellora::web
