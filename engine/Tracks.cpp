/*
 * Gathers every registered instance's take and picks the mapped take whose first sample lies at
 * the smallest beat as a shared timeline for all instances. That reference turns beats into
 * seconds for the status, gives each track its offset in the track list, and turns a preview time
 * into a beat for every instance. takesOf and earliestTake feed beatToSeconds, getTracks and
 * preview, and each call takes its own snapshot of the registry.
 */
#include "VelloraProcessor.h"
#include "InstanceRegistry.h"

#include <algorithm>
#include <cmath>

namespace vellora
{

namespace
{

// The result keeps the order of instances, so takes[i] is always the take of instances[i].
VelloraProcessor::TakeSnapshot takesOf (const std::vector<VelloraProcessor*>& instances)
{
    VelloraProcessor::TakeSnapshot takes;
    takes.reserve (instances.size());

    for (auto* instance : instances)
        takes.push_back (instance->getTake());

    return takes;
}

// sampleAtBeat places the beat on the reference's sample axis, and dividing by its rate gives
// seconds: sample 88200 at 44100 Hz is 2.0 s.
double secondsAtBeat (const Playable& reference, double beat) noexcept
{
    return sampleAtBeat (reference, beat) / reference.sampleRate;
}

// Seconds on the reference take's timeline at which the take's first sample lies; 0.0 when
// either is missing or unmapped.
double offsetOf (const std::shared_ptr<Playable>& t, const std::shared_ptr<Playable>& reference) noexcept
{
    if (t == nullptr || ! t->hasMap() || reference == nullptr)
        return 0.0;

    // The take's first sample is placed on the beat axis through its own map, then that beat on
    // the reference's timeline: a take starting at beat 8, where the reference's sample is 176400
    // at 44100 Hz, gives 4.0 s.
    return secondsAtBeat (*reference, beatAtSample (*t, 0.0));
}

} // namespace

VelloraProcessor::TakeSnapshot VelloraProcessor::snapshotTakes()
{
    return takesOf (InstanceRegistry::get().copyInstances());
}

std::shared_ptr<Playable> VelloraProcessor::earliestTake (const TakeSnapshot& takes)
{
    std::shared_ptr<Playable> best;

    for (const auto& t : takes)
    {
        // A missing or unmapped take cannot be placed on the beat axis, so it never becomes the
        // reference.
        if (t == nullptr || ! t->hasMap())
            continue;

        // The strict comparison keeps the earlier entry on ties: starts at beats 4, 2 and 2 pick
        // the second take.
        if (best == nullptr || beatAtSample (*best, 0.0) > beatAtSample (*t, 0.0))
            best = t;
    }

    return best;
}

double VelloraProcessor::beatToSeconds (double beat)
{
    const auto reference = earliestTake (snapshotTakes());
    // Callers read -1.0 as no time; getStatus turns it into hasTime false.
    return reference != nullptr ? secondsAtBeat (*reference, beat) : -1.0;
}

juce::Array<juce::var> VelloraProcessor::getTracks (VelloraProcessor& self)
{
    auto instances = InstanceRegistry::get().copyInstances();
    // Sorting by instance id gives the page a track order that does not depend on the registry's
    // order.
    std::sort (instances.begin(), instances.end(),
               [] (const VelloraProcessor* a, const VelloraProcessor* b) { return a->getInstanceId() < b->getInstanceId(); });

    // The takes come from the sorted list, so takes[i] stays paired with instances[i] for the
    // offset below.
    const auto takes = takesOf (instances);
    const auto reference = earliestTake (takes);
    juce::Array<juce::var> tracks;

    for (size_t i = 0; i < instances.size(); ++i)
    {
        auto& instance = *instances[i];
        auto track = std::make_unique<juce::DynamicObject>();
        track->setProperty ("id", instance.getInstanceId());
        track->setProperty ("name", instance.getTrackName());
        track->setProperty ("take", instance.getTakeVersion());
        // Comparing addresses flags exactly the instance that asked.
        track->setProperty ("self", &instance == &self);
        track->setProperty ("session", instance.getSession());
        track->setProperty ("off", offsetOf (takes[i], reference));
        tracks.add (juce::var (track.release()));
    }

    return tracks;
}

void VelloraProcessor::preview (double seconds)
{
    const auto reference = earliestTake (snapshotTakes());
    double beat = -1.0;

    // A negative time leaves the beat at -1.0, which fails the test below and stops every preview.
    if (reference != nullptr && seconds >= 0.0)
        beat = beatAtSample (*reference, seconds * reference->sampleRate);

    // A beat that is not a finite, non-negative number cannot be placed: it stops the preview.
    const bool start = std::isfinite (beat) && beat >= 0.0;

    // Every instance gets the same beat, so their previews start together on the shared timeline.
    forEachInstance ([beat, start] (VelloraProcessor& instance)
    {
        if (start)
            instance.startPreview (beat);
        else
            instance.stopPreview();
    });
}

StatusSnapshot VelloraProcessor::getStatus()
{
    StatusSnapshot status;
    status.previewing = previewing.load();
    // A running preview counts as playing even while the host's transport is stopped.
    status.playing = hostPlaying.load() || status.previewing;
    status.bpm = hostBpm.load();
    status.recordedSamples = transfer.getRecordedSamples();

    const double beat = currentBeat.load();
    // The registry snapshot is taken here, before this instance's state lock below, keeping the
    // rule that the state lock is not held while the registry's lock is taken.
    status.seconds = beatToSeconds (beat);
    status.hasTime = status.seconds >= 0.0;

    const auto state = takes.lock();

    // The take's own map gives the tempo at the current beat: 44100 Hz * 60 / 22050 samples per
    // beat is 120 bpm.
    if (const auto& take = state->take; take != nullptr && take->hasMap())
        status.takeBpm = take->sampleRate * 60.0 / samplesPerBeatAt (*take, beat);

    return status;
}

} // namespace vellora
