// Writes a few small real saved states as seeds for the state fuzzer:
// write_state_seeds OUTPUT_FOLDER

#include "TakeFlac.h"
#include "VelloraProcessor.h"

#include <juce_events/juce_events.h>

#include <chrono>
#include <cmath>
#include <iostream>
#include <thread>

using namespace vellora;

namespace
{

// Each channel holds a sine of amplitude 0.5 shifted by one radian per channel, so the saved audio
// is not silent: sample 20 of channel 1 is 0.5 × sin(1 + 1) ≈ 0.455. The two maps are moved in as
// given.
std::shared_ptr<Playable> smallTake (int channels, int samples, std::vector<double> mapSamples, std::vector<double> mapBeats)
{
    auto take = std::make_shared<Playable>();
    take->sampleRate = 48000.0;
    take->audio.setSize (channels, samples);

    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < samples; ++i)
            take->audio.setSample (c, i, 0.5f * std::sin (0.05f * (float) i + (float) c));

    take->mapSamples = std::move (mapSamples);
    take->mapBeats = std::move (mapBeats);
    return take;
}

// The take is installed first, and the session text and the hear flag are set on that instance
// afterwards.
void giveTake (VelloraProcessor& p, const std::shared_ptr<Playable>& take, const juce::String& session, bool hear)
{
    p.installTake (take);
    p.setSession (session);
    p.setHearEdited (hear);
}

// When gains is left void, the object gets no "gains" property at all, so the seeds hold parts
// both with and without it.
juce::var edit (const char* id, const juce::String& pcm, double scale, int start, juce::var gains = {})
{
    auto object = std::make_unique<juce::DynamicObject>();
    object->setProperty ("id", id);
    object->setProperty ("pcm", pcm);
    object->setProperty ("scale", scale);
    object->setProperty ("start", start);
    if (! gains.isVoid())
        object->setProperty ("gains", gains);
    return juce::var (object.release());
}

// Saving waits until the render pool has no jobs, polling once a millisecond, so the bytes are
// read after the queued renders have run. The file of that name is overwritten.
void write (VelloraProcessor& p, const juce::File& folder, const char* name)
{
    while (p.getRenderPool().getNumJobs() > 0)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));

    juce::MemoryBlock block;
    p.getStateInformation (block);
    folder.getChildFile (name).replaceWithData (block.getData(), block.getSize());
}

} // namespace

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: write_state_seeds OUTPUT_FOLDER\n";
        return 2;
    }

    const juce::ScopedJuceInitialiser_GUI juceRunning;
    // A relative OUTPUT_FOLDER is resolved against the current directory, while an absolute one is
    // used as given.
    const juce::File folder (juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]));
    folder.createDirectory();

    {
        // Each seed has its own processor in its own scope, so nothing set for one seed reaches
        // the next.
        VelloraProcessor p;
        write (p, folder, "no-take");
    }
    {
        VelloraProcessor p;
        giveTake (p, smallTake (2, 48, { 0.0, 48.0 }, { 4.0, 4.002 }), "{}", true);
        write (p, folder, "stereo-take");
    }
    {
        VelloraProcessor p;
        giveTake (p, smallTake (2, 64, { 0.0, 32.0, 64.0 }, { 0.0, 0.1, 0.15 }), "{\"v\":2}", true);
        // This seed holds a repeated id ("a" twice), an empty pcm, a negative start and a start of
        // 60 in a 64-sample take.
        p.setEdits (juce::Array<juce::var> { edit ("a", "AQACAAMA", 0.5, -2, juce::Array<juce::var> { 0.5, 1.5 }),
                                             edit ("b", "", 1.0, 10), edit ("a", "BAAFAA==", 1.0, 60) },
                    true);
        write (p, folder, "stereo-parts");
    }
    {
        VelloraProcessor p;
        // An empty session and hearing turned off give the one seed with the flag false, and the
        // only mono take.
        giveTake (p, smallTake (1, 40, { 0.0, 40.0 }, { 1.0, 1.01 }), "", false);
        p.setEdits (juce::Array<juce::var> { edit ("m", "/38AgA==", 1.0, 3) }, false);
        write (p, folder, "mono-hear-off");
    }

    return 0;
}
