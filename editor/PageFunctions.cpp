/*
 * Builds the page's native functions as name and function pairs, which
 * EditorPage::withPageFunctions adds to the browser options in list order. Functions for the
 * page's own processor capture its address. Those for another instance look it up by the id in
 * their first argument, and do nothing or answer an empty list when none is found. Nine answer
 * true after their action; the rest answer with data.
 */
#include "PageFunctions.h"
#include "Pcm16.h"
#include "EditorPage.h"
#include "PageResources.h"
#include "SpaceKeyX11.h"
#include "VarConversions.h"
#include "VelloraProcessor.h"

#include <cstring>

namespace vellora
{

int intArgument (const juce::Array<juce::var>& args, int index)
{
    return toInt32 (args[index]);
}

juce::String textArgument (const juce::Array<juce::var>& args, int index)
{
    return toText (args[index]);
}

void forwardSpaceToHost (juce::Component& browser)
{
    // getPeer is null while the component is on no window, so nothing is sent; otherwise the
    // peer's native handle is passed on as an integer window handle.
    if (auto* peer = browser.getPeer())
        x11::sendSpaceToRootOwner ((unsigned long) (juce::pointer_sized_uint) peer->getNativeHandle());
}

namespace
{

using Args = juce::Array<juce::var>;
using Completion = std::function<void (juce::var)>;

juce::var helloObject (VelloraProcessor& own)
{
    auto hello = std::make_unique<juce::DynamicObject>();
    hello->setProperty ("take", own.getTakeVersion());
    hello->setProperty ("session", own.getSession());
    hello->setProperty ("version", VELLORA_VERSION);  // the project version, from CMakeLists.txt
    hello->setProperty ("rev", VelloraProcessor::getTracksVersion());
    return juce::var (hello.release());
}

void setEditsOf (const Args& args)
{
    if (auto* instance = VelloraProcessor::findInstance (intArgument (args, 0)))
    {
        // The third argument chooses whether the edits are heard; the second is handed on as the
        // var the page sent.
        const bool hear = toBool (args[2]);
        instance->setEdits (args[1], hear);
    }
}

juce::var partIdsOf (const Args& args)
{
    if (auto* instance = VelloraProcessor::findInstance (intArgument (args, 0)))
        return instance->getPartIds();

    // An unknown id still answers a list, an empty one, so the page gets a list either way.
    return juce::Array<juce::var>();
}

void saveSessionOf (const Args& args)
{
    if (auto* instance = VelloraProcessor::findInstance (intArgument (args, 0)))
        instance->setSession (textArgument (args, 1));
}

// The page's text for its log line, cut after maxCharacters with its full size: the log keeps
// at most a mebibyte anyway, and a page message may bring hundreds.
juce::String pageLogText (const juce::String& text)
{
    constexpr int maxCharacters = 65536;
    // Size counts UTF-8 bytes but the cut counts characters: 40000 two-byte characters make 80000
    // bytes, so all 40000 are kept and the byte count is still added.
    const auto bytes = std::strlen (text.toRawUTF8());

    if (bytes <= (size_t) maxCharacters)
        return text;

    return text.substring (0, maxCharacters) + " ... (" + juce::String ((juce::int64) bytes) + " bytes in all)";
}

void hearEverywhere (const Args& args)
{
    // The first argument is applied to every instance, not only to this page's processor.
    VelloraProcessor::forEachInstance ([&args] (VelloraProcessor& instance)
                                       { instance.setHearEdited (toBool (args[0])); });
}

void audition (VelloraProcessor& own, const Args& args)
{
    // Argument order is rate, then the scale passed to decodePcm16, then the sample text; the
    // decoded samples are moved into the processor.
    const auto text = textArgument (args, 2);
    const double scale = toDouble (args[1]);
    auto samples = decodePcm16 (text, scale);
    const double rate = toDouble (args[0]);
    own.setAuditionSample (std::move (samples), rate);
}

// Wraps an action that answers true.
PageFunction answeringTrue (std::function<void (const Args&)> action)
{
    // The action is moved into the returned function, which answers true after it has run,
    // whatever it did.
    return [action = std::move (action)] (const Args& args, Completion complete)
    {
        action (args);
        complete (true);
    };
}

} // namespace

std::vector<std::pair<juce::Identifier, PageFunction>> makePageFunctions (VelloraProcessor& own, juce::Component& browser)
{
    auto* self = &own;
    auto* web = &browser;

    return {
        { "kq_hello", [self] (const Args&, Completion complete) { complete (helloObject (*self)); } },
        { "kq_tracks", [self] (const Args&, Completion complete) { complete (VelloraProcessor::getTracks (*self)); } },
        { "kq_transfer", [self] (const Args&, Completion complete)
          {
              self->toggleTransfer();
              complete (static_cast<int> (self->getTransferState()));  // the page sees 0, 1 or 2
          } },
        { "kq_edits", answeringTrue (setEditsOf) },
        { "kq_log", answeringTrue ([] (const Args& args) { vellora::log ("page: " + pageLogText (textArgument (args, 0))); }) },
        { "kq_parts", [] (const Args& args, Completion complete) { complete (partIdsOf (args)); } },
        { "kq_hear", answeringTrue (hearEverywhere) },
        { "kq_save", answeringTrue (saveSessionOf) },
        { "kq_audition", answeringTrue ([self] (const Args& args) { audition (*self, args); }) },
        { "kq_detune", answeringTrue ([self] (const Args& args) { self->setAuditionDetune (toDouble (args[0])); }) },
        { "kq_space", answeringTrue ([web] (const Args&) { forwardSpaceToHost (*web); }) },
        { "kq_preview", answeringTrue ([] (const Args& args) { VelloraProcessor::preview (toDouble (args[0])); }) },
        { "kq_stop_audition", answeringTrue ([self] (const Args&) { self->stopAudition(); }) },
    };
}

} // namespace vellora

vellora::web::BrowserOptions EditorPage::withPageFunctions (vellora::web::BrowserOptions browserOptions)
{
    // The temporary vector lives through the loop; each function is moved out into a fresh copy of
    // the options.
    for (auto& [name, function] : vellora::makePageFunctions (processor, web))
        browserOptions = browserOptions.withNativeFunction (name, std::move (function));

    return browserOptions;
}
