#include "EditorPage.h"
#include "../engine/VelloraProcessor.h"

namespace
{

juce::String mimeTypeFor (const juce::String& name)
{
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

// The file name a path asks for: "/" is the start page; otherwise the text after the first "/"
// up to any query string, not decoded.
juce::String fileNameFor (const juce::String& path)
{
    if (path == "/")
        return "index.html";

    if (! path.containsChar ('/'))
        return {};

    return path.fromFirstOccurrenceOf ("/", false, false).upToFirstOccurrenceOf ("?", false, false);
}

// Only names that stay inside the web folder are looked up.
bool isServableName (const juce::String& name)
{
    const bool absolute = name.startsWithChar ('/') || name.startsWithChar ('\\') || name[1] == ':';
    return name.isNotEmpty() && ! name.contains ("..") && ! absolute;
}

std::vector<std::byte> toByteVector (const juce::MemoryBlock& block)
{
    const auto* bytes = static_cast<const std::byte*> (block.getData());
    return { bytes, bytes + block.getSize() };
}

} // namespace

std::optional<vellora::web::Resource> EditorPage::serveResource (const juce::String& path)
{
    const auto name = fileNameFor (path);

    if (! isServableName (name))
        return std::nullopt;

    const auto file = findWebFolder().getChildFile (name);
    juce::MemoryBlock content;

    if (! file.existsAsFile() || ! file.loadFileAsData (content))
    {
        VelloraProcessor::log ("web: no file for " + path);
        return std::nullopt;
    }

    if (name == "index.html")
        VelloraProcessor::log ("web: served index.html (" + juce::String ((juce::int64) content.getSize()) + " bytes)");

    return vellora::web::Resource { toByteVector (content), mimeTypeFor (name) };
}
