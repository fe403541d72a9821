/*
 * Logs the embedded browser's navigation, finds the folder the page's files come from and sets up
 * the editor page. Its browser is built from options that carry the page's native functions and a
 * resource provider calling back into serveResource. It is then sent to the provider's root, so
 * the first load is answered by the page itself.
 */
#include "EditorPage.h"
#include "VelloraProcessor.h"

// Lets every address load by returning true; the override only adds a log line.
bool LoggedWeb::pageAboutToLoad (const juce::String& newURL)
{
    vellora::log ("web: loading " + newURL);
    return true;
}

void LoggedWeb::pageFinishedLoading (const juce::String& url)
{
    vellora::log ("web: loaded " + url);
}

bool LoggedWeb::pageLoadHadNetworkError (const juce::String& errorInfo)
{
    vellora::log ("web: load failed: " + errorInfo);
    return true;
}

juce::File findWebFolder()
{
    const auto moduleFolder = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getParentDirectory();

    // The candidates are tried in order and the first holding index.html wins; with neither, the
    // build-time folder is returned without checking that it exists.
    for (const auto& candidate : { moduleFolder.getParentDirectory().getChildFile ("Resources/web"),
                                   moduleFolder.getChildFile ("web") })
        if (candidate.getChildFile ("index.html").existsAsFile())
            return candidate;

    return juce::File (VELLORA_DEV_WEB_FOLDER);
}

EditorPage::EditorPage (vellora::VelloraProcessor& owner)
    : processor (owner),
      web (options())
{
    // A second set of options is built here only for this check and the log line, then dropped.
    const bool supported = LoggedWeb::areOptionsSupported (options());
    vellora::log ("web: page made, files in " + findWebFolder().getFullPathName()
                           + ", options supported: " + (supported ? "yes" : "no"));
    web.goToURL (web.getResourceProviderRoot());
}

EditorPage& EditorPage::of (vellora::VelloraProcessor& processor)
{
    auto* page = dynamic_cast<EditorPage*> (processor.getPage());
    jassert (page != nullptr);  // only the editor factory makes pages
    return *page;
}

EditorPage* EditorPage::existing (const vellora::VelloraProcessor& processor)
{
    return dynamic_cast<EditorPage*> (processor.getExistingPage());
}

void EditorPage::showTracksVersion (int version)
{
    web.emitEventIfBrowserIsVisible ("kq_tracks", juce::var (version));
}

vellora::web::BrowserOptions EditorPage::options()
{
    // The view process keeps its web data in a folder of its own in the temporary folder.
    const auto dataFolder = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("Vellora-WebView2");

    return withPageFunctions (vellora::web::BrowserOptions()
                                  .withNativeIntegrationEnabled()
                                  .withKeepPageLoadedWhenBrowserIsHidden()
                                  .withUserDataFolder (dataFolder)
                                  .withResourceProvider ([this] (const juce::String& path) { return serveResource (path); }));
}
