/*
 * Answers the page's requests for the editor. Paths that begin with the take prefix go to
 * takeResource, which wraps the chosen instance's take audio in a deferred body. Every other path
 * goes to fileResource, which turns the path into a name, refuses unsafe names and confines the
 * name to the web folder by comparing canonical paths. It then loads the file whole. The remaining
 * helpers are string and filesystem checks that fileResource applies in that order.
 */
#include "PageResources.h"
#include "EditorPage.h"
#include "VelloraProcessor.h"
#include "VarConversions.h"
#include "ViewProtocol.h"

#include <algorithm>
#include <filesystem>

namespace vellora
{

juce::String mimeTypeFor (const juce::String& name)
{
    // The endings are checked in order with a case-sensitive endsWith, and the first match wins.
    // For example, "app.JS" matches none and is served as application/octet-stream.
    static const std::pair<const char*, const char*> types[] = {
        { ".html", "text/html" },
        { ".js", "text/javascript" },
        { ".wasm", "application/wasm" },
        { ".css", "text/css" },
        { ".woff2", "font/woff2" },
        { ".txt", "text/plain; charset=utf-8" },
    };

    for (const auto& [ending, type] : types)
        if (name.endsWith (ending))
            return type;

    return "application/octet-stream";
}

std::vector<std::byte> toByteVector (const juce::MemoryBlock& block)
{
    const auto* bytes = static_cast<const std::byte*> (block.getData());
    return { bytes, bytes + block.getSize() };
}

bool isTakeRequest (const juce::String& path)
{
    return path.startsWith (view::takePathPrefix);
}

int takeRequestInstance (const juce::String& path)
{
    // Offset 6 skips "/take/", so "/take/3" reads "3". Plain "/take" gives 0, which takeResource
    // treats as the own instance.
    return path.startsWith ("/take/") ? readDecimalInt (path.substring (6)) : 0;
}

juce::String pageFileName (const juce::String& path)
{
    if (path == "/")
        return "index.html";

    // Example: "/js/app.js?v=1" has its first slash at 0 and gives "js/app.js", with the query cut
    // off. A path with no slash gives an empty name, which isRefusedName refuses.
    const int slash = path.indexOfChar ('/');

    if (slash < 0)
        return {};

    return path.substring (slash + 1).upToFirstOccurrenceOf ("?", false, false);
}

bool isRefusedName (const juce::String& name)
{
    // The check name[1] == ':' refuses names that begin with a drive letter, such as "C:x".
    return name.isEmpty()
        || name.contains ("..")
        || name.startsWithChar ('/')
        || name.startsWithChar ('\\')
        || name[1] == ':';
}

std::optional<juce::File> fileInsideFolder (const juce::File& folder, const juce::String& name)
{
    namespace fs = std::filesystem;
    std::error_code error;

    // canonical follows every link and fails on a path that does not exist, so both the folder and
    // the file must exist.
    const auto root = fs::canonical (fs::path (folder.getFullPathName().toStdString()), error);
    if (error)
        return std::nullopt;

    const auto target = fs::canonical (root / fs::path (name.toStdString()), error);
    if (error || ! fs::is_regular_file (target, error))
        return std::nullopt;

    // Inside means the folder's components are a strict prefix of the file's.
    const auto [rootEnd, targetIt] = std::mismatch (root.begin(), root.end(), target.begin(), target.end());
    if (rootEnd != root.end() || targetIt == target.end())
        return std::nullopt;

    return juce::File (target.string());
}

namespace
{

// The message thread only takes the take's shared pointer and version; the bytes are written
// where they travel, on another thread, from that pointer. The take and its version are the
// body's identity: a Playable never changes once published.
web::Resource takeResource (VelloraProcessor& own, const juce::String& path)
{
    const int number = takeRequestInstance (path);
    // A number below 1 picks the own processor. When findInstance finds nothing, a default-made
    // TakeAudioSource is used.
    auto* instance = number < 1 ? &own : VelloraProcessor::findInstance (number);
    auto source = instance != nullptr ? instance->getTakeAudioSource() : VelloraProcessor::TakeAudioSource();
    auto body = std::make_shared<web::DeferredBody>();
    body->size = source.size();
    body->identity = { source.take, source.version };
    // The writer owns the source, taken by move, so it does not depend on this function's frame
    // when it runs later on another thread.
    body->write = [source = std::move (source)] (const web::DeferredBody::Append& append) { source.forEachPiece (append); };
    return { {}, "application/octet-stream", std::move (body) };
}

std::optional<web::Resource> fileResource (const juce::String& path, const std::function<juce::File()>& webFolder)
{
    const auto name = pageFileName (path);

    if (isRefusedName (name))
        return std::nullopt;

    // webFolder is called on each request, so the folder is looked up anew every time.
    const auto file = fileInsideFolder (webFolder(), name);
    juce::MemoryBlock content;

    // A name outside the folder and a failed read are handled alike: both are logged and answered
    // with none.
    if (! file.has_value() || ! file->loadFileAsData (content))
    {
        vellora::log ("web: no file for " + path);
        return std::nullopt;
    }

    if (name == "index.html")
        vellora::log ("web: served index.html (" + juce::String ((juce::int64) content.getSize()) + " bytes)");

    // A file resource carries its bytes directly and has no deferred body.
    return web::Resource { toByteVector (content), mimeTypeFor (name), nullptr };
}

} // namespace

std::optional<web::Resource> serveResource (VelloraProcessor& own, const juce::String& path,
                                            const std::function<juce::File()>& webFolder)
{
    if (isTakeRequest (path))
        return takeResource (own, path);

    return fileResource (path, webFolder);
}

} // namespace vellora

std::optional<vellora::web::Resource> EditorPage::serveResource (const juce::String& path)
{
    return vellora::serveResource (processor, path, findWebFolder);
}
