#pragma once

#include "SealedBody.h"

#include <juce_gui_extra/juce_gui_extra.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace vellora::web
{

// A body that is written later, off the message thread, straight into the shared memory it
// travels to the view in: `write` hands `size` bytes in all to the append function it is given,
// in order and in pieces of any size (any thread, once, after the provider has returned). Whatever
// it reads must stay valid and unchanged that long. Requests for bodies of one identity that are
// waiting or held at the same time share one written body.
struct DeferredBody
{
    using Append = std::function<void (const std::byte* data, size_t size)>;

    size_t size = 0;
    std::function<void (const Append& append)> write;
    BodyIdentity identity;
};

// One answer of the resource provider: the body and its content type. The body is `data`, or,
// when `deferred` is set, the bytes it writes (then `data` is empty).
struct Resource
{
    std::vector<std::byte> data;
    juce::String mimeType;
    std::shared_ptr<const DeferredBody> deferred;

    // The whole body as bytes: `data`, or the deferred body written into a new vector.
    std::vector<std::byte> bytes() const;
};

// Given the request path under the root ("/", "/take/2", "/app.js?v=3", escapes undecoded);
// no resource means the request is not answered with content. Message thread.
using ResourceProvider = std::function<std::optional<Resource> (const juce::String& path)>;

// A function the page calls by name with a list of values; it answers through the completion,
// once, from any thread. Message thread.
using NativeFunctionArgs = juce::Array<juce::var>;
using NativeFunctionCompletion = std::function<void (juce::var)>;
using NativeFunction = std::function<void (const NativeFunctionArgs&, NativeFunctionCompletion)>;

// What the page is given beyond plain browsing: its named functions (in registration order) and
// the provider that answers every request under the root.
struct NativeIntegration
{
    bool enabled = false;
    std::vector<std::pair<juce::Identifier, NativeFunction>> functions;
    ResourceProvider provider;
};

// The browser's options: where the view keeps its data, and native integration. Each call
// returns a changed copy.
class BrowserOptions
{
public:
    // The folder where the view process keeps its web data (cache, storage); empty: the
    // browser's own default.
    [[nodiscard]] BrowserOptions withUserDataFolder (const juce::File& folder) const;
    // The page stays loaded while the browser is hidden or out of any window. The bridged
    // browser always does this; the option records that the page relies on it.
    [[nodiscard]] BrowserOptions withKeepPageLoadedWhenBrowserIsHidden() const;
    [[nodiscard]] BrowserOptions withNativeIntegrationEnabled (bool enabled = true) const;
    [[nodiscard]] BrowserOptions withNativeFunction (const juce::Identifier& name, NativeFunction function) const;
    [[nodiscard]] BrowserOptions withResourceProvider (ResourceProvider provider) const;

    const juce::File& getUserDataFolder() const noexcept { return userDataFolder; }
    bool keepsPageLoadedWhenBrowserIsHidden() const noexcept { return keepPageLoaded; }
    const NativeIntegration& getNativeIntegration() const noexcept { return integration; }

private:
    juce::File userDataFolder;
    bool keepPageLoaded = false;
    NativeIntegration integration;
};

} // namespace vellora::web
