#pragma once

#include "BrowserOptions.h"
#include "ViewProtocol.h"

#include <deque>
#include <memory>

namespace vellora::web
{

class ViewProcess;
struct PageMessage;

// The page's browser: a view process of our own (WebKitGTK in a GtkPlug) embedded by XEmbed,
// with the same navigation callbacks as juce::WebBrowserComponent. The page under
// getResourceProviderRoot() ("juce://juce.backend/") is answered by the options' resource
// provider, may call their native functions through window.__JUCE__ and receives the program's
// events. Everything between page and program goes over a private socketpair; nothing listens
// on any address.
//
// A view process that ends is logged with the reason. While the browser is in a window a new one
// starts at once (at most a few times a minute), otherwise the next time the browser is put into
// a window; it loads the last address again. Destruction returns at once: the process is ended and
// reaped in the background.
class BridgedBrowser : public juce::Component
{
public:
    using Options = BrowserOptions;
    using Resource = web::Resource;

    explicit BridgedBrowser (const Options& options);                 // message thread
    ~BridgedBrowser() override;                                        // message thread

    // True when the view program is there to be started.
    static bool areOptionsSupported (const Options& options);

    // "juce://juce.backend/": the address under which every request goes to the provider.
    juce::String getResourceProviderRoot() const { return view::pageRoot; }

    // Loads the address in the view. Headers and post data are not supported and are ignored.
    void goToURL (const juce::String& url, const juce::StringArray* headers = nullptr,
                  const juce::MemoryBlock* postData = nullptr);             // message thread

    // Sends the event to the page while this component's visible flag is set; dropped otherwise.
    void emitEventIfBrowserIsVisible (const juce::Identifier& eventId, const juce::var& object);   // message thread

    // Sends the event to the page, in the order of the calls. Message thread.
    void emitEvent (const juce::Identifier& eventId, const juce::var& object);

    // The running view process, or -1 while none runs.
    int getViewProcessId() const;

    // The navigation callbacks, on the message thread, as juce::WebBrowserComponent has them.
    virtual bool pageAboutToLoad (const juce::String& newURL);
    virtual void pageFinishedLoading (const juce::String& url);
    virtual bool pageLoadHadNetworkError (const juce::String& errorInfo);
    virtual void windowCloseRequest();
    virtual void newWindowAttemptingToLoad (const juce::String& newURL);

    void resized() override;
    void parentHierarchyChanged() override;

    struct Link;

private:
    void startView();
    void viewEnded (const juce::String& why);
    // Starts a new view process when none runs and the browser is in a window. Message thread.
    void replaceViewIfShown();
    void handleFrame (char type, std::string payload);
    void handlePageMessage (const PageMessage& message);
    void answerRequest (uint32_t id, const juce::String& path);

    NativeIntegration integration;
    juce::File dataFolder;
    std::string pageScript;
    juce::String lastUrl;
    std::shared_ptr<Link> link;
    std::shared_ptr<ViewProcess> process;
    std::unique_ptr<juce::Component> embedded;

    // When view processes were started in place of ones that ended (milliseconds, hi-res counter).
    static constexpr size_t maxReplacementsPerMinute = 3;
    static constexpr double replacementWindowMs = 60000.0;
    std::deque<double> replacements;
    bool replacementPending = false;

    JUCE_DECLARE_NON_COPYABLE (BridgedBrowser)
};

} // namespace vellora::web
