// Shows a page folder in the real view, in a window on the current display, with the program's
// own resource provider and thirteen native functions on two real instances. Before showing it,
// it records a take into the first instance through processBlock (a test play head that plays
// for 20 blocks of 512 samples at 48 kHz; input sample i of channel c is ((i % 1000) - 500) /
// 1000, negated on channel 1). It sends kq_status every 33 ms and kq_tracks whenever the tracks
// version changes, with the engine's values. Prints the root address as its first line and
// "ids OWN OTHER" as its second; writes each kq_log text as a line "page: TEXT"; each line
// "rename" on its standard input has the host report the first instance's track as "Renamed",
// each line "restate" saves the first instance's state and loads it again; runs until its
// standard input closes.
//
//   functions_test_server PAGE_FOLDER
#include "TestPlayHead.h"
#include "PageFunctions.h"
#include "PageResources.h"
#include "BridgedBrowser.h"
#include "VelloraProcessor.h"

#include <X11/Xlib.h>

#include <iostream>
#include <thread>

using namespace vellora;

namespace
{

constexpr double rate = 48000.0;
constexpr int blockSize = 512;

void recordTake (VelloraProcessor& p, vellora::test::TestPlayHead& head)
{
    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer midi;
    int position = 0;

    auto block = [&] (bool playing)
    {
        head.playing = playing;
        for (int i = 0; i < blockSize; ++i)
        {
            const float v = (float) ((position + i) % 1000 - 500) / 1000.0f;
            buffer.setSample (0, i, v);
            buffer.setSample (1, i, -v);
        }
        p.processBlock (buffer, midi);
        if (playing)
        {
            position += blockSize;
            head.beat += blockSize / rate * 2.0;
        }
    };

    p.toggleTransfer();
    for (int b = 0; b < 20; ++b)
        block (true);
    block (false);

    while (p.getTakeVersion() == 0)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
}

juce::var statusObject (VelloraProcessor& p)
{
    const auto status = p.getStatus();
    auto o = std::make_unique<juce::DynamicObject>();
    o->setProperty ("transfer", static_cast<int> (p.getTransferState()));
    o->setProperty ("take", p.getTakeVersion());
    o->setProperty ("playing", status.playing);
    o->setProperty ("preview", status.previewing);
    o->setProperty ("t", status.hasTime ? juce::var (status.seconds) : juce::var());
    o->setProperty ("bpm", status.bpm);
    o->setProperty ("takeBpm", status.takeBpm);
    o->setProperty ("recorded", (double) status.recordedSamples / std::max (p.getSampleRate(), 1.0));
    o->setProperty ("rev", VelloraProcessor::getTracksVersion());
    return juce::var (o.release());
}

struct Events : juce::Timer
{
    Events (web::BridgedBrowser& b, VelloraProcessor& p) : browser (b), processor (p) { startTimer (33); }

    void timerCallback() override
    {
        browser.emitEvent ("kq_status", statusObject (processor));

        if (const int rev = VelloraProcessor::getTracksVersion(); rev != sentRev)
            browser.emitEvent ("kq_tracks", sentRev = rev);
    }

    web::BridgedBrowser& browser;
    VelloraProcessor& processor;
    int sentRev = -1;
};

// With no window manager, X errors about atoms that no one set are expected; log them, go on.
int logXError (Display*, XErrorEvent* event)
{
    std::cerr << "X error " << (int) event->error_code << std::endl;
    return 0;
}

} // namespace

int main (int argc, char** argv)
{
    if (argc < 2)
    {
        std::cerr << "usage: functions_test_server PAGE_FOLDER" << std::endl;
        return 2;
    }

    const juce::ScopedJuceInitialiser_GUI juceRunning;
    const juce::File folder { juce::String (argv[1]) };
    VelloraProcessor own, other;
    vellora::test::TestPlayHead head;
    head.beat = 4.0;

    for (auto* p : { &own, &other })
    {
        p->setPlayHead (&head);
        p->setRateAndBufferSizeDetails (rate, blockSize);
        p->prepareToPlay (rate, blockSize);
    }

    recordTake (own, head);
    head.playing = false;

    juce::Component functionsWindow;  // no editor window: kq_space sends nothing
    web::BrowserOptions options = web::BrowserOptions().withNativeIntegrationEnabled()
        .withResourceProvider ([&own, folder] (const juce::String& path) { return serveResource (own, path, [folder] { return folder; }); });

    for (auto& [name, function] : makePageFunctions (own, functionsWindow))
    {
        if (name.toString() == "kq_log")
            function = [log = function] (const juce::Array<juce::var>& args, std::function<void (juce::var)> complete)
            {
                std::cout << "page: " << textArgument (args, 0) << std::endl;
                log (args, std::move (complete));
            };

        options = options.withNativeFunction (name, std::move (function));
    }

    web::BridgedBrowser browser (options);
    XSetErrorHandler (logXError);
    juce::DocumentWindow window ("functions test", juce::Colours::black, 0, true);
    window.setUsingNativeTitleBar (false);
    window.setContentNonOwned (&browser, false);
    window.setBounds (0, 0, 1000, 700);
    window.setVisible (true);
    browser.goToURL (browser.getResourceProviderRoot());

    std::cout << browser.getResourceProviderRoot() << std::endl;
    std::cout << "ids " << own.getInstanceId() << " " << other.getInstanceId() << std::endl;
    Events events (browser, own);

    std::thread waitForStdinToClose ([&own]
    {
        std::string line;
        while (std::getline (std::cin, line))
            if (line == "rename")
                juce::MessageManager::callAsync ([&own]
                {
                    juce::AudioProcessor::TrackProperties properties;
                    properties.name = "Renamed";
                    own.updateTrackProperties (properties);
                });
            else if (line == "restate")
                juce::MessageManager::callAsync ([&own]
                {
                    juce::MemoryBlock state;
                    own.getStateInformation (state);
                    own.setStateInformation (state.getData(), (int) state.getSize());
                });
        juce::MessageManager::getInstance()->stopDispatchLoop();
    });

    juce::MessageManager::getInstance()->runDispatchLoop();
    waitForStdinToClose.join();

    for (auto* p : { &own, &other })
        p->releaseResources();
    return 0;
}
