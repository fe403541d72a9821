#pragma once

#include "BridgedBrowser.h"
#include "ProcessorPage.h"

#include <optional>

namespace vellora { class VelloraProcessor; }

// The embedded browser with three navigation log lines; addresses and error texts are logged
// as they stand. Message thread.
struct LoggedWeb : vellora::web::BridgedBrowser
{
    using BridgedBrowser::BridgedBrowser;

    bool pageAboutToLoad (const juce::String& newURL) override;
    void pageFinishedLoading (const juce::String& url) override;
    bool pageLoadHadNetworkError (const juce::String& errorInfo) override;
};

// The folder the page's files are served from, looked up anew on every call: "Resources/web"
// under the parent of the program module's folder, else "web" beside the module, whichever
// first holds a file "index.html"; else the repository's web folder fixed at build time.
juce::File findWebFolder();

// The page object: made by the processor (through the editor factory) on the first editor
// request and kept until the processor goes, so the loaded page survives closing and reopening
// the editor. Its resource provider and native functions hold its address, so it is never
// copied or moved. Message thread.
class EditorPage : public vellora::ProcessorPage
{
public:
    explicit EditorPage (vellora::VelloraProcessor& owner);

    // The page of a processor made with the editor factory, made on the first call.
    static EditorPage& of (vellora::VelloraProcessor& processor);
    // The page of a processor if one was made, else null.
    static EditorPage* existing (const vellora::VelloraProcessor& processor);

    void showTracksVersion (int version) override;

    // The resource provider: the page's files from the web folder and the take audio. Message thread.
    std::optional<vellora::web::Resource> serveResource (const juce::String& path);

    vellora::VelloraProcessor& processor;
    LoggedWeb web;

private:
    vellora::web::BrowserOptions options();
    // The options with the page's native functions added, in their fixed order.
    vellora::web::BrowserOptions withPageFunctions (vellora::web::BrowserOptions browserOptions);

    JUCE_DECLARE_NON_COPYABLE (EditorPage)
};
