// Serves a web folder through the browser layer for browser tests, with a few of the page's
// functions answering fixed values and the status event sent every 33 ms. Prints the root
// address as its first line and runs until its standard input closes.
//
//   page_test_server WEB_FOLDER
#include "PageServer.h"

#include <csignal>
#include <iostream>
#include <thread>

using namespace vellora::web;

namespace
{

// Chosen by suffix alone; any other name is sent as "application/octet-stream".
juce::String mimeTypeFor (const juce::String& name)
{
    if (name.endsWith (".html")) return "text/html";
    if (name.endsWith (".js"))   return "text/javascript";
    if (name.endsWith (".css"))  return "text/css";
    return "application/octet-stream";
}

// "/" maps to index.html; otherwise the leading slash and any query are dropped, so "/app.js?v=2"
// reads "app.js". Empty names, names containing "..", and names with no file in the folder give
// nothing.
std::optional<Resource> serveFile (const juce::File& folder, const juce::String& path)
{
    const auto name = path == "/" ? juce::String ("index.html") : path.substring (1).upToFirstOccurrenceOf ("?", false, false);

    if (name.isEmpty() || name.contains ("..") || ! folder.getChildFile (name).existsAsFile())
        return std::nullopt;

    juce::MemoryBlock content;
    folder.getChildFile (name).loadFileAsData (content);
    const auto* bytes = static_cast<const std::byte*> (content.getData());
    // The file's bytes are copied into the resource, so the memory block can go out of scope.
    return Resource { { bytes, bytes + content.getSize() }, mimeTypeFor (name) };
}

// The raw DynamicObject is returned as a juce::var, which takes a reference to it and keeps it
// alive.
juce::var object (std::initializer_list<std::pair<const char*, juce::var>> properties)
{
    auto* o = new juce::DynamicObject();

    for (const auto& [key, value] : properties)
        o->setProperty (key, value);

    return o;
}

// kq_tracks always answers one fixed track, and kq_log prints its first argument as "page: TEXT"
// so the test can read it from standard output, then answers true.
NativeIntegration integration (const juce::File& folder)
{
    NativeIntegration in;
    in.enabled = true;
    in.provider = [folder] (const juce::String& path) { return serveFile (folder, path); };
    in.functions.emplace_back ("kq_tracks", [] (const NativeFunctionArgs&, NativeFunctionCompletion complete)
    {
        complete (juce::Array<juce::var> { object ({ { "id", 1 }, { "name", "Test track" }, { "take", 0 },
                                                     { "self", true }, { "session", "" }, { "off", 0.0 } }) });
    });
    in.functions.emplace_back ("kq_log", [] (const NativeFunctionArgs& args, NativeFunctionCompletion complete)
    {
        std::cout << "page: " << args[0].toString() << std::endl;
        complete (true);
    });
    return in;
}

// Each tick sends the same fixed values, with rev always 42.
struct StatusTicker : juce::Timer
{
    explicit StatusTicker (PageServer& s) : server (s) { startTimer (33); }

    void timerCallback() override
    {
        server.emitEvent ("kq_status", object ({ { "transfer", 0 }, { "take", 0 }, { "playing", false }, { "preview", false },
                                                 { "t", juce::var() }, { "bpm", 120.0 }, { "takeBpm", 0.0 },
                                                 { "recorded", 0.0 }, { "rev", 42 } }));
    }

    PageServer& server;
};

} // namespace

int main (int argc, char** argv)
{
    if (argc < 2)
    {
        std::cerr << "usage: page_test_server WEB_FOLDER" << std::endl;
        return 2;
    }

    const juce::ScopedJuceInitialiser_GUI juce;
    PageServer server (integration (juce::File (juce::String (argv[1]))));

    // Exits before printing the root, so a reader waiting for the first line sees end of output
    // instead.
    if (! server.isRunning())
        return 1;

    std::cout << server.getRoot() << std::endl;
    StatusTicker ticker (server);

    // Reading blocks on its own thread; at end of input it stops the message loop, and main joins
    // the thread only after that loop returns.
    std::thread waitForStdinToClose ([]
    {
        std::string ignored;
        while (std::getline (std::cin, ignored)) {}
        juce::MessageManager::getInstance()->stopDispatchLoop();
    });

    juce::MessageManager::getInstance()->runDispatchLoop();
    waitForStdinToClose.join();
    return 0;
}
