#pragma once

#include "BrowserOptions.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

// Helpers of the page's resource provider (EditorPage::serveResource). Message thread.
namespace vellora
{

class VelloraProcessor;

// Answers one request of the page (EditorPage::serveResource with its parts passed in): take
// requests ("/take", "/take/N") with take audio of own or instance N, every other path with a
// file below the folder that webFolder looks up anew. Message thread.
std::optional<web::Resource> serveResource (VelloraProcessor& own, const juce::String& path,
                                            const std::function<juce::File()>& webFolder);

// The content type for a file name, chosen by its ending (case-sensitive).
juce::String mimeTypeFor (const juce::String& name);

// The block's bytes as a resource body.
std::vector<std::byte> toByteVector (const juce::MemoryBlock& block);

// True when the path asks for take audio ("/take", "/take/N", anything that begins with "/take").
bool isTakeRequest (const juce::String& path);

// The instance number a take request names: the number after "/take/", else 0.
int takeRequestInstance (const juce::String& path);

// The web-folder name a file request asks for: "index.html" for "/", else the text after the
// first "/" up to any "?", undecoded.
juce::String pageFileName (const juce::String& path);

// True for a name that is never looked up: empty, with "..", or absolute.
bool isRefusedName (const juce::String& name);

// The regular file at the name below the folder, when its real path (every link followed) lies
// inside the folder's real path. Anything else (no file, a folder, a device or pipe, a link that
// leads out) gives none.
std::optional<juce::File> fileInsideFolder (const juce::File& folder, const juce::String& name);

} // namespace vellora
