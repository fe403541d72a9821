#pragma once

#include "BrowserOptions.h"
#include "PageServer.h"

namespace vellora::web
{

// JUCE's embedded browser with native integration: the page under getResourceProviderRoot() is
// answered by the options' resource provider, may call their native functions and receives
// the program's events. The page server is a member, so it stops before the browser goes.
class BridgedBrowser : public juce::WebBrowserComponent
{
public:
    using Options = BrowserOptions;
    using Resource = web::Resource;

    explicit BridgedBrowser (const Options& options);                 // message thread

    static bool areOptionsSupported (const Options& options);

    // "http://127.0.0.1:PORT/TOKEN/": the address under which every request goes to the provider.
    juce::String getResourceProviderRoot() const { return server.getRoot(); }

    // Sends the event to the page while this component's visible flag is set; dropped otherwise.
    void emitEventIfBrowserIsVisible (const juce::Identifier& eventId, const juce::var& object);   // message thread

    // The address with the private token replaced by "TOKEN", for log lines.
    juce::String withoutToken (const juce::String& address) const { return server.withoutToken (address); }

private:
    PageServer server;
};

} // namespace vellora::web
