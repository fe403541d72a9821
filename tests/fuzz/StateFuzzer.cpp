// libFuzzer target: arbitrary bytes as a saved state. A load must never crash, hang or leave the
// instance half-changed, whatever loads must save, load and save again to the same bytes, and the
// parts it holds must mix into finite audio.
// Every input starts from the same instance state, so a finding reproduces on its own.

#include "TakeFlac.h"
#include "VelloraProcessor.h"

#include <juce_events/juce_events.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <thread>

using vellora::VelloraProcessor;

namespace
{

// The state every input is loaded over: a short stereo take with one part.
juce::MemoryBlock baselineState()
{
    VelloraProcessor p;
    auto take = std::make_shared<vellora::Playable>();
    take->audio.setSize (2, 32);
    take->audio.clear();
    take->mapSamples = { 0.0, 32.0 };
    take->mapBeats = { 1.0, 1.001 };

    p.installTake (take);
    p.setSession ("baseline");

    // Part "x": 0.5 and 0.25 (16-bit 16384 and 8192 at scale 1/32768) from sample 3, gain 2.
    const char pcm[] { 0x00, 0x40, 0x00, 0x20 };
    auto x = std::make_unique<juce::DynamicObject>();
    x->setProperty ("id", "x");
    x->setProperty ("pcm", juce::Base64::toBase64 (pcm, sizeof (pcm)));
    x->setProperty ("scale", 1.0 / 32768.0);
    x->setProperty ("start", 3);
    x->setProperty ("gains", juce::Array<juce::var> { 2.0 });
    p.setEdits (juce::Array<juce::var> { juce::var (x.release()) }, true);

    while (p.getRenderPool().getNumJobs() > 0)
        std::this_thread::sleep_for (std::chrono::microseconds (50));

    juce::MemoryBlock block;
    p.getStateInformation (block);
    return block;
}

// Lives until the process ends: JUCE, the two instances and the baseline bytes.
struct Instances
{
    juce::ScopedJuceInitialiser_GUI juceRunning;
    VelloraProcessor loaded, reloaded;
    juce::MemoryBlock baseline = baselineState();
};

juce::MemoryBlock save (VelloraProcessor& p)
{
    juce::MemoryBlock block;
    p.getStateInformation (block);
    return block;
}

// Lets queued render jobs finish and every message posted so far run, so nothing piles up between
// inputs. The loop is run until a message posted last has run: with a message waiting it never
// sleeps (an empty queue costs it a millisecond's sleep per round).
void settle (VelloraProcessor& p)
{
    while (p.getRenderPool().getNumJobs() > 0)
        std::this_thread::sleep_for (std::chrono::microseconds (50));

    auto reached = std::make_shared<bool> (false);
    juce::MessageManager::callAsync ([reached] { *reached = true; });

    while (! *reached)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (0);
}

int takeVersion (VelloraProcessor& p)
{
    return p.getTakeVersion();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    static auto& instances = *new Instances();
    auto& p = instances.loaded;

    p.setStateInformation (instances.baseline.getData(), (int) instances.baseline.getSize());
    settle (p);
    const auto before = save (p);
    const int versionBefore = takeVersion (p);

    p.setStateInformation (data, (int) std::min<size_t> (size, 1u << 30));
    settle (p);

    if (takeVersion (p) == versionBefore)
    {
        // Refused: the instance must be exactly as it was.
        if (save (p) != before)
            std::abort();

        return 0;
    }

    // Whatever the parts hold, the edited take they mix into is finite and within the mix's bound.
    if (const auto edited = p.getEdited())
        for (int c = 0; c < edited->audio.getNumChannels(); ++c)
            for (int i = 0; i < edited->audio.getNumSamples(); ++i)
                if (! (std::abs (edited->audio.getSample (c, i)) <= vellora::maxMixedSample))
                    std::abort();

    const auto first = save (p);
    instances.reloaded.setStateInformation (first.getData(), (int) first.getSize());
    settle (instances.reloaded);

    if (save (instances.reloaded) != first)
        std::abort();

    return 0;
}
