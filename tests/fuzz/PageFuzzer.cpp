// libFuzzer target: random calls from the page. Each input is a list of steps; a step either
// calls one of the thirteen native functions with a random argument list (any mix of void,
// numbers with NaN and infinities, texts, lists, objects, nested a few levels), asks the
// resource provider for a random path, or hands random bytes to the page-message decoder as
// the view would pass them (and runs the call it decodes, if any). Every call must complete
// exactly once, no take may change, a take request must always be answered, a decoded call
// must name its function, and an audio block runs after every step.

#include "PageFunctions.h"
#include "PageMessage.h"
#include "PageResources.h"
#include "TakeFlac.h"
#include "VelloraProcessor.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <juce_events/juce_events.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

using vellora::VelloraProcessor;

namespace
{

std::shared_ptr<vellora::Playable> smallTake (double startBeat)
{
    auto take = std::make_shared<vellora::Playable>();
    take->audio.setSize (2, 64);
    take->audio.clear();
    take->mapSamples = { 0.0, 64.0 };
    take->mapBeats = { startBeat, startBeat + 0.01 };
    return take;
}

void giveTake (VelloraProcessor& p, std::shared_ptr<vellora::Playable> take)
{
    p.installTake (std::move (take));
}

// Lives until the process ends: JUCE, two prepared instances with takes, a page's functions and
// a web folder with a link that leads out of it.
struct World
{
    World()
    {
        base = juce::File::createTempFile ("vellora-page-fuzz");
        web = base.getChildFile ("web");
        web.getChildFile ("sub").createDirectory();
        web.getChildFile ("index.html").replaceWithText ("<html></html>");
        web.getChildFile ("sub/app.js").replaceWithText ("1;");
        base.getChildFile ("secret.txt").replaceWithText ("outside");
        base.getChildFile ("secret.txt").createSymbolicLink (web.getChildFile ("leak.txt"), true);
        setenv ("TMPDIR", base.getFullPathName().toRawUTF8(), 1);  // the log file stays private

        // The page's own instance is mono: arming its transfer then allocates half the chunks.
        auto mono = own.getBusesLayout();
        mono.inputBuses.getReference (0) = juce::AudioChannelSet::mono();
        mono.outputBuses.getReference (0) = juce::AudioChannelSet::mono();
        own.setBusesLayout (mono);

        for (auto* p : { &own, &other })
        {
            p->setRateAndBufferSizeDetails (48000.0, 64);
            p->prepareToPlay (48000.0, 64);
        }

        giveTake (own, smallTake (1.0));
        giveTake (other, smallTake (0.5));
    }

    juce::ScopedJuceInitialiser_GUI juceRunning;
    VelloraProcessor own, other;
    juce::Component browser;
    std::vector<std::pair<juce::Identifier, vellora::PageFunction>> functions = vellora::makePageFunctions (own, browser);
    juce::File base, web;
    juce::AudioBuffer<float> block { 1, 64 };

    // What a step does: call function i (i below functions.size()), ask for a resource
    // (functions.size()), decode a message (functions.size() + 1), or nothing but the audio
    // block (functions.size() + 2). kq_transfer takes no arguments, and each arming allocates the
    // recorder's chunks afresh (megabytes, which AddressSanitizer maps and faults in anew every
    // time: nine tenths of the fuzzer's time when it came as often as the others). So a step that
    // picks it calls it only when a 16-bit code follows, which the fuzzer's comparison tracing
    // finds; without the code the step does nothing.
    size_t nextChoice (FuzzedDataProvider& in) const
    {
        const auto which = in.ConsumeIntegralInRange<size_t> (0, functions.size() + 1);

        if (which == transferIndex && in.ConsumeIntegral<uint16_t>() != 0x7a5e)
            return functions.size() + 2;

        return which;
    }

    size_t transferIndex = (size_t) std::distance (functions.begin(), std::find_if (functions.begin(), functions.end(),
                                                   [] (const auto& f) { return f.first.toString() == "kq_transfer"; }));
    juce::MidiBuffer midi;
};

// Text as the page's JSON brings it: valid Unicode. Bytes that are not valid UTF-8 are read as
// Latin-1 code points.
juce::String randomText (FuzzedDataProvider& in)
{
    const auto bytes = in.ConsumeRandomLengthString (256);

    if (juce::CharPointer_UTF8::isValidString (bytes.c_str(), (int) bytes.size()))
        return juce::String::fromUTF8 (bytes.c_str(), (int) bytes.size());

    juce::String text;
    for (const auto c : bytes)
        text += juce::String::charToString ((juce::juce_wchar) (uint8_t) c);
    return text;
}

juce::var randomValue (FuzzedDataProvider& in, int depth)
{
    switch (in.ConsumeIntegralInRange (0, depth > 0 ? 9 : 7))
    {
        case 0: return {};
        case 1: return in.ConsumeBool();
        case 2: return in.ConsumeIntegral<int>();
        case 3: return (juce::int64) in.ConsumeIntegral<int64_t>();
        case 4: return in.ConsumeFloatingPoint<double>();
        case 5: return in.PickValueInArray ({ std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                                              -std::numeric_limits<double>::infinity(), -0.0, 1.0e300, 4294967297.0 });
        case 6: return randomText (in);
        case 7: return juce::Base64::toBase64 (randomText (in));
        case 8:
        {
            juce::Array<juce::var> list;
            for (int n = in.ConsumeIntegralInRange (0, 4); n > 0; --n)
                list.add (randomValue (in, depth - 1));
            return list;
        }
        default:
        {
            auto object = std::make_unique<juce::DynamicObject>();
            for (int n = in.ConsumeIntegralInRange (0, 4); n > 0; --n)
                object->setProperty (in.PickValueInArray ({ "id", "pcm", "scale", "start", "gains", "x" }), randomValue (in, depth - 1));
            return juce::var (object.release());
        }
    }
}

juce::String randomPath (FuzzedDataProvider& in, const VelloraProcessor& other)
{
    const juce::String prefixes[] = { "/", "/take", "/take/", "/take/" + juce::String (other.getInstanceId()),
                                      "//", "/sub/", "/leak", "/index.html", "" };
    return prefixes[in.ConsumeIntegralInRange<size_t> (0, std::size (prefixes) - 1)] + randomText (in);
}

int takeVersionOf (VelloraProcessor& p)
{
    return p.getTakeVersion();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    static auto& world = *new World();
    FuzzedDataProvider in (data, size);
    const int ownVersion = takeVersionOf (world.own), otherVersion = takeVersionOf (world.other);

    for (int step = 0; step < 16 && in.remaining_bytes() > 0; ++step)
    {
        const auto which = world.nextChoice (in);

        if (which == world.functions.size() + 1)
        {
            const auto bytes = in.ConsumeRandomLengthString (4096);
            const auto fullSize = in.ConsumeBool() ? (uint64_t) bytes.size() : in.ConsumeIntegral<uint64_t>();
            const auto message = vellora::web::decodePageMessage (bytes.data(), bytes.size(), fullSize);

            if (message.kind == vellora::web::PageMessage::Kind::call)
            {
                if (message.eventId != "__juce__invoke")
                    std::abort();

                for (auto& [name, function] : world.functions)
                    if (name.toString() == message.functionName)
                    {
                        int completions = 0;
                        function (message.params, [&completions] (juce::var) { ++completions; });

                        if (completions != 1)
                            std::abort();
                    }
            }
        }
        else if (which == world.functions.size() + 2)
        {
            // the audio block only
        }
        else if (which == world.functions.size())
        {
            const auto path = randomPath (in, world.other);
            const auto answer = vellora::serveResource (world.own, path, [&] { return world.web; });

            if (vellora::isTakeRequest (path) && ! answer.has_value())
                std::abort();
        }
        else
        {
            juce::Array<juce::var> args;
            for (int n = in.ConsumeIntegralInRange (0, 4); n > 0; --n)
                args.add (randomValue (in, 3));

            int completions = 0;
            world.functions[which].second (args, [&completions] (juce::var) { ++completions; });

            if (completions != 1)
                std::abort();
        }

        world.block.clear();
        world.own.processBlock (world.block, world.midi);
    }

    if (takeVersionOf (world.own) != ownVersion || takeVersionOf (world.other) != otherVersion)
        std::abort();

    // Let render jobs finish, then deliver every message posted so far (the timers' among them,
    // which retire what the calls replaced) without waiting for more: a message posted last marks
    // the end, so the loop never sleeps for want of one.
    while (world.own.getRenderPool().getNumJobs() > 0 || world.other.getRenderPool().getNumJobs() > 0)
        juce::Thread::sleep (0);

    bool delivered = false;
    juce::MessageManager::callAsync ([&delivered] { delivered = true; });

    while (! delivered)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (0);

    return 0;
}
