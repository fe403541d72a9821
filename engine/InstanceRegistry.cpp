#include "InstanceRegistry.h"
#include "VelloraProcessor.h"

#include <algorithm>

namespace vellora
{

InstanceRegistry& InstanceRegistry::get()
{
    static InstanceRegistry registry;
    return registry;
}

std::vector<VelloraProcessor*> InstanceRegistry::copyInstances()
{
    const std::lock_guard<std::mutex> hold (lock);
    return instances;
}

VelloraProcessor* VelloraProcessor::findInstance (int id)
{
    auto& registry = InstanceRegistry::get();
    const std::lock_guard<std::mutex> hold (registry.lock);

    for (auto* instance : registry.instances)
        if (instance->instanceId == id)
            return instance;

    return nullptr;
}

void VelloraProcessor::forEachInstance (const std::function<void (VelloraProcessor&)>& operation)
{
    for (auto* instance : InstanceRegistry::get().copyInstances())
        operation (*instance);
}

void VelloraProcessor::tracksChanged()
{
    ++InstanceRegistry::get().tracksVersion;
    juce::MessageManager::callAsync ([] { emitTracksEvent(); });
}

int VelloraProcessor::getTracksVersion() noexcept
{
    return InstanceRegistry::get().tracksVersion.load();
}

void VelloraProcessor::emitTracksEvent()
{
    for (auto* instance : InstanceRegistry::get().copyInstances())
        if (auto* p = instance->getExistingPage())
            p->showTracksVersion (getTracksVersion());
}

void VelloraProcessor::updateTrackProperties (const TrackProperties& properties)
{
    {
        const std::lock_guard<std::mutex> hold (stateLock);
        // JUCE 7 reports a missing name as an empty one; either way the list falls back to "Track N".
        trackName = properties.name;
    }

    tracksChanged();
}

juce::String VelloraProcessor::getTrackName()
{
    const std::lock_guard<std::mutex> hold (stateLock);
    return trackName.isNotEmpty() ? trackName : "Track " + juce::String (instanceId);
}

} // namespace vellora
