/*
 * Implements the process-wide list of processors. Processors add and remove themselves, and find
 * looks one up by instance number. Walks run over a copy of the list, so callbacks run without the
 * registry lock. A track change raises the version and posts an event, which tells each open page
 * the new number on the message thread.
 */
#include "InstanceRegistry.h"
#include "VelloraProcessor.h"

#include <algorithm>

namespace vellora
{

InstanceRegistry& InstanceRegistry::get()
{
    // A function-local static, built on the first call, once even across threads.
    static InstanceRegistry registry;
    return registry;
}

void InstanceRegistry::add (VelloraProcessor* processor)
{
    const std::lock_guard<std::mutex> hold (lock);
    instances.push_back (processor);
}

void InstanceRegistry::remove (VelloraProcessor* processor)
{
    const std::lock_guard<std::mutex> hold (lock);
    // Removes every copy of the pointer; a pointer not in the list changes nothing.
    instances.erase (std::remove (instances.begin(), instances.end(), processor), instances.end());
}

VelloraProcessor* InstanceRegistry::find (int id)
{
    const std::lock_guard<std::mutex> hold (lock);

    // A linear search that returns the first match.
    for (auto* instance : instances)
        if (instance->getInstanceId() == id)
            return instance;

    return nullptr;
}

std::vector<VelloraProcessor*> InstanceRegistry::copyInstances()
{
    const std::lock_guard<std::mutex> hold (lock);
    return instances;
}

VelloraProcessor* VelloraProcessor::findInstance (int id)
{
    return InstanceRegistry::get().find (id);
}

void VelloraProcessor::forEachInstance (const std::function<void (VelloraProcessor&)>& operation)
{
    for (auto* instance : InstanceRegistry::get().copyInstances())
        operation (*instance);
}

void VelloraProcessor::tracksChanged()
{
    InstanceRegistry::get().raiseTracksVersion();
    // The version is raised before the event is posted, so every page is shown the new number.
    juce::MessageManager::callAsync ([] { emitTracksEvent(); });
}

int VelloraProcessor::getTracksVersion() noexcept
{
    return InstanceRegistry::get().getTracksVersion();
}

void VelloraProcessor::emitTracksEvent()
{
    // Processors whose page has not been made yet are skipped.
    for (auto* instance : InstanceRegistry::get().copyInstances())
        if (auto* p = instance->getExistingPage())
            p->showTracksVersion (getTracksVersion());
}

void VelloraProcessor::updateTrackProperties (const TrackProperties& properties)
{
    // JUCE 7 reports a missing name as an empty one; either way the list falls back to "Track N".
    takes.lock()->trackName = properties.name;
    tracksChanged();
}

juce::String VelloraProcessor::getTrackName()
{
    const auto state = takes.lock();
    // For example, instance 3 with no name gives "Track 3".
    return state->trackName.isNotEmpty() ? state->trackName : "Track " + juce::String (instanceId);
}

} // namespace vellora
