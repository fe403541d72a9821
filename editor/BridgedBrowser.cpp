/*
 * Runs a web page in a separate view process and shows that process's window embedded in this JUCE
 * component, bridging native functions and resources to the page. The constructor builds a page
 * script from the integration's function names and starts a view at once. Frames from the view's
 * reader thread are posted to the message thread through a shared Link, whose owner is cleared
 * when the browser is destroyed or the view ends, so work already posted never reaches a dead or
 * replaced browser. handleFrame dispatches each frame: it embeds the view's window, answers
 * resource requests, decides navigations, shows errors and cancels requests. When a view ends,
 * replaceViewIfShown starts a new one under a rate limit, and pageScript and lastUrl are sent to
 * each new process.
 */
#include "BridgedBrowser.h"
#include "PageMessage.h"
#include "PageScript.h"
#include "ViewProcess.h"
#include "ViewProgram.h"
#include "Log.h"

namespace vellora::web
{

// Ties one view process to the browser. Posted work finds `owner` null once the browser has
// gone or has moved on to another view process. Message thread.
struct BridgedBrowser::Link
{
    BridgedBrowser* owner = nullptr;
};

namespace
{

// Returns the bytes from `from` onward as a String, or an empty one if `from` is past the end, the
// rest exceeds int range, or it is not valid UTF-8; handleFrame passes 4 for payloads that
// decodeIdAndText reads as an id followed by text.
juce::String textOf (const std::string& bytes, size_t from = 0)
{
    // Testing size < from first also keeps the subtraction that follows from wrapping around.
    if (bytes.size() < from || bytes.size() - from > (size_t) std::numeric_limits<int>::max()
        || ! juce::CharPointer_UTF8::isValidString (bytes.data() + from, (int) (bytes.size() - from)))
        return {};

    return juce::String::fromUTF8 (bytes.data() + from, (int) (bytes.size() - from));
}

// An event reaches the page by having the view evaluate a script built by makeEventScript.
void sendEvent (ViewProcess& process, const juce::Identifier& eventId, const juce::var& object)
{
    process.send (view::ToView::evaluate, makeEventScript (eventId.toString(), object));
}

// Answers a call with {promiseId, result}, as JUCE's frontend library expects. Any thread.
void complete (const std::weak_ptr<ViewProcess>& to, const juce::var& resultId, const juce::var& result)
{
    // If the view process has gone, the answer is dropped rather than queued.
    if (const auto process = to.lock())
    {
        auto* answer = new juce::DynamicObject();
        answer->setProperty ("promiseId", resultId);
        answer->setProperty ("result", result);
        sendEvent (*process, "__juce__complete", juce::var (answer));
    }
}

// With no user data folder in the options (a default File), a fixed folder under the temp
// directory is used.
juce::File dataFolderOf (const BrowserOptions& options)
{
    const auto folder = options.getUserDataFolder();

    return folder != juce::File() ? folder
                                  : juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("Vellora-WebView2");
}

} // namespace

// The page script is built only when the integration is enabled; the view starts even before the
// component is in a window.
BridgedBrowser::BridgedBrowser (const Options& options)
    : integration (options.getNativeIntegration()),
      dataFolder (dataFolderOf (options))
{
    if (integration.enabled)
    {
        juce::StringArray names;

        for (const auto& function : integration.functions)
            names.add (function.first.toString());

        pageScript = makePageScript (names);
    }

    startView();
}

// Clearing owner first turns frames that are already posted into no-ops; the embedded window goes
// before its process is closed.
BridgedBrowser::~BridgedBrowser()
{
    if (link != nullptr)
        link->owner = nullptr;

    embedded.reset();

    if (process != nullptr)
        process->close();
}

// Only the presence of the view program is checked; the options are not looked at.
bool BridgedBrowser::areOptionsSupported (const Options&)
{
    return findViewProgram().existsAsFile();
}

int BridgedBrowser::getViewProcessId() const
{
    return process != nullptr ? (int) process->getProcessId() : -1;
}

// Each process gets its own Link, so callbacks from an earlier process can be shut off without
// touching this one.
void BridgedBrowser::startView()
{
    auto newLink = std::make_shared<Link>();
    newLink->owner = this;

    auto onFrame = [newLink] (ViewProcess::Frame frame)
    {
        // Each posted call keeps the frame's claim until it has run (or is dropped unrun), so the
        // reader reads no further while too much waits for the message thread.
        if (frame.type == (char) view::FromView::pageMessage)
        {
            // Decoded here, off the message thread, in the frame's own bytes, which go with the
            // decoding; only the decoded message is posted.
            auto message = std::make_shared<PageMessage> (decodePageMessageFrame (std::move (frame.payload), frame.length));

            juce::MessageManager::callAsync ([newLink, message, claim = std::move (frame.claim)]
            {
                if (auto* owner = newLink->owner)
                    owner->handlePageMessage (*message);
            });
            return;
        }

        // The whole frame, payload and claim included, moves into the posted call; mutable lets
        // the payload be moved on to handleFrame.
        juce::MessageManager::callAsync ([newLink, frame = std::move (frame)]() mutable
        {
            if (auto* owner = newLink->owner)
                owner->handleFrame (frame.type, std::move (frame.payload));
        });
    };

    auto onEnd = [newLink] (const juce::String& why)
    {
        juce::MessageManager::callAsync ([newLink, why]
        {
            if (auto* owner = newLink->owner)
                owner->viewEnded (why);
        });
    };

    juce::String failure;
    process = ViewProcess::start (findViewProgram(), dataFolder, std::move (onFrame), std::move (onEnd), &failure);

    // On failure the browser stays without a view until parentHierarchyChanged finds it placed in
    // a window again.
    if (process == nullptr)
    {
        vellora::log ("web: the view program " + findViewProgram().getFullPathName() + " did not start (" + failure + ")");
        return;
    }

    // The link is kept only once the process has started, so viewEnded and the destructor see it
    // only for a running view.
    link = std::move (newLink);

    // The user script and the last URL are sent again, so a replacement process reopens the same
    // page with the same bridge.
    if (! pageScript.empty())
        process->send (view::ToView::userScript, pageScript);

    if (lastUrl.isNotEmpty())
        process->send (view::ToView::goToUrl, lastUrl.toStdString());
}

// Runs only through a link whose owner is set, so link and process are both non-null here;
// clearing owner first silences any later frames from the dead process.
void BridgedBrowser::viewEnded (const juce::String& why)
{
    vellora::log ("web: the view process ended (" + why + ")");
    link->owner = nullptr;
    link.reset();
    embedded.reset();
    process->close();
    process.reset();
    replaceViewIfShown();
}

// Rate-limited restart. For example, with a limit of 3 and a 60000 ms window, starts at 0 s, 10 s
// and 20 s followed by an end at 30 s give waitMs = 0 + 60000 − 30000 = 30000, and the timer tries
// again once the first start has aged out.
void BridgedBrowser::replaceViewIfShown()
{
    if (process != nullptr || getParentComponent() == nullptr)
        return;

    const auto now = juce::Time::getMillisecondCounterHiRes();

    // Starts older than the window no longer count toward the limit.
    while (! replacements.empty() && now - replacements.front() >= replacementWindowMs)
        replacements.pop_front();

    if (replacements.size() < maxReplacementsPerMinute)
    {
        replacements.push_back (now);
        vellora::log ("web: starting a new view process for the window that shows the page");
        startView();
        return;
    }

    // A view that keeps ending is started again once the oldest of the recent starts is a
    // minute old, or when the browser is next put into a window.
    if (replacementPending)
        return;

    replacementPending = true;
    // Rounded up so the timer does not fire just before the oldest start leaves the window; the
    // log rounds milliseconds up to whole seconds.
    const auto waitMs = (int) std::ceil (replacements.front() + replacementWindowMs - now);
    vellora::log ("web: starting a new view process in " + juce::String ((waitMs + 999) / 1000) + " s ("
                           + juce::String ((int) replacements.size()) + " started in the last minute)");
    // The SafePointer is null if the browser was deleted while waiting, and the timer then does
    // nothing.
    juce::Timer::callAfterDelay (waitMs, [safe = juce::Component::SafePointer<BridgedBrowser> (this)]
    {
        if (safe != nullptr)
        {
            safe->replacementPending = false;
            safe->replaceViewIfShown();
        }
    });
}

// The URL is kept even without a view, for the next process to open; extra headers and post data
// are ignored.
void BridgedBrowser::goToURL (const juce::String& url, const juce::StringArray*, const juce::MemoryBlock*)
{
    lastUrl = url;

    if (process != nullptr)
        process->send (view::ToView::goToUrl, url.toStdString());
}

// Events are dropped while no view process runs.
void BridgedBrowser::emitEvent (const juce::Identifier& eventId, const juce::var& object)
{
    if (process != nullptr)
        sendEvent (*process, eventId, object);
}

void BridgedBrowser::emitEventIfBrowserIsVisible (const juce::Identifier& eventId, const juce::var& object)
{
    if (isVisible())
        emitEvent (eventId, object);
}

// Default handlers: every navigation is allowed, and a network error shows its text in place of
// the page (see handleFrame).
bool BridgedBrowser::pageAboutToLoad (const juce::String&) { return true; }
void BridgedBrowser::pageFinishedLoading (const juce::String&) {}
bool BridgedBrowser::pageLoadHadNetworkError (const juce::String&) { return true; }
void BridgedBrowser::windowCloseRequest() {}
void BridgedBrowser::newWindowAttemptingToLoad (const juce::String&) {}

void BridgedBrowser::resized()
{
    if (embedded != nullptr)
        embedded->setBounds (getLocalBounds());
}

// Unlike replaceViewIfShown, this start is not counted against the rate limit.
void BridgedBrowser::parentHierarchyChanged()
{
    if (process == nullptr && getParentComponent() != nullptr)
        startView();
}

// A weak reference, so a result that arrives later, possibly from another thread, neither keeps
// the process alive nor reaches a newer one.
void BridgedBrowser::handlePageMessage (const PageMessage& message)
{
    std::weak_ptr<ViewProcess> from = process;

    if (message.kind == PageMessage::Kind::refused)
    {
        vellora::log ("web: refused a page message: " + message.problem);

        // A refused call that has an id still gets a void result, so the page's promise settles.
        if (! message.resultId.isVoid())
            complete (from, message.resultId, {});

        return;
    }

    if (message.kind != PageMessage::Kind::call)
        return;

    // The first function with a matching name handles the call; its callback may answer later.
    for (const auto& [name, function] : integration.functions)
        if (name.toString() == message.functionName)
            return function (message.params, [from, resultId = message.resultId] (juce::var result) { complete (from, resultId, result); });

    // A call to an unknown name is answered with a void result.
    complete (from, message.resultId, {});
}

void BridgedBrowser::handleFrame (char type, std::string payload)
{
    switch ((view::FromView) type)
    {
        case view::FromView::plugId:
        {
            const auto window = view::decodePlugId (payload);

            if (! window.has_value())
                return;

            // Replaces any earlier embedded window; resized() then sizes it to the component
            // straight away.
            embedded = std::make_unique<juce::XEmbedComponent> ((unsigned long) *window, true, false);
            addAndMakeVisible (*embedded);
            resized();
            return;
        }

        case view::FromView::request:
            if (const auto request = view::decodeIdAndText (payload))
                answerRequest (request->id, textOf (payload, 4));
            return;

        case view::FromView::aboutToLoad:
            // The decision goes back under the navigation's own id, so the view can match it to
            // the load it is holding.
            if (const auto navigation = view::decodeIdAndText (payload))
            {
                const bool allow = pageAboutToLoad (textOf (payload, 4));

                if (process != nullptr)
                    process->send (view::ToView::decision, view::encodeDecision (navigation->id, allow));
            }
            return;

        case view::FromView::finished:
            return pageFinishedLoading (textOf (payload));

        case view::FromView::failed:
        {
            const auto error = textOf (payload);

            // As JUCE's own browser does: the error text in place of the page that failed.
            if (pageLoadHadNetworkError (error) && process != nullptr)
                process->send (view::ToView::goToUrl, ("data:text/plain;charset=utf-8," + juce::URL::addEscapeChars (error, false)).toStdString());
            return;
        }

        case view::FromView::newWindow:
            return newWindowAttemptingToLoad (textOf (payload));

        case view::FromView::closeRequest:
            return windowCloseRequest();

        case view::FromView::note:
            return vellora::log ("web: " + textOf (payload));

        // Here rather than on the reader thread, so that it comes after its request was answered.
        case view::FromView::cancel:
            if (const auto id = view::decodeId (payload); id.has_value() && process != nullptr)
                process->cancel (*id);
            return;

        // Page messages are decoded and posted separately in startView, so they never arrive here.
        case view::FromView::pageMessage:
        case view::FromView::released:
        default:
            return;
    }
}

// A missing provider, an empty path, a provider with no result or an oversized body all produce a
// head marked as not found.
void BridgedBrowser::answerRequest (uint32_t id, const juce::String& path)
{
    std::optional<Resource> resource;

    if (integration.provider && path.isNotEmpty())
        resource = integration.provider (path);

    // The limit keeps the body at least 1024 bytes under the largest frame the view accepts.
    if (resource.has_value() && resource->data.size() > view::maxFrameToView - 1024)
    {
        vellora::log ("web: " + path + " is too large for the view (" + juce::String ((juce::int64) resource->data.size()) + " bytes)");
        resource.reset();
    }

    // The provider has already run by now; with no process, its result is discarded.
    if (process == nullptr)
        return;

    if (! resource.has_value())
    {
        process->send (view::ToView::resource, view::encodeResourceHead (id, false, {}));
        return;
    }

    const auto type = resource->mimeType.toStdString();

    if (resource->deferred != nullptr)
    {
        // Written and handed over off the message thread, in shared memory.
        const auto body = resource->deferred;
        // Only the size, type and identity travel in the frame; the body's writer fills shared
        // memory through the append callback.
        process->sendSharedBody (id, type, body->size, [body] (const DeferredBody::Append& append)
        {
            if (body->write != nullptr)
                body->write (append);
        }, body->identity);
        return;
    }

    // The body is moved into the frame right after its head.
    process->send (view::ToView::resource, view::encodeResourceHead (id, true, type), std::move (resource->data));
}

} // namespace vellora::web
