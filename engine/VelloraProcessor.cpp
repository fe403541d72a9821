#include "VelloraProcessor.h"
#include "InstanceRegistry.h"

namespace vellora
{

VelloraProcessor::VelloraProcessor (EditorFactory* factory)
    : AudioProcessor (BusesProperties()
                          .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                          .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      instanceId (++InstanceRegistry::get().nextId),
      editorFactory (factory)
{
    {
        auto& registry = InstanceRegistry::get();
        const std::lock_guard<std::mutex> hold (registry.lock);
        registry.instances.push_back (this);
    }

    tracksChanged();
    startTimer (50);
}

VelloraProcessor::~VelloraProcessor()
{
    {
        auto& registry = InstanceRegistry::get();
        const std::lock_guard<std::mutex> hold (registry.lock);
        auto& list = registry.instances;
        list.erase (std::remove (list.begin(), list.end(), this), list.end());
    }

    tracksChanged();
    page.reset();
    stopTimer();
    renderPool.removeAllJobs (true, 10000);

    // Owned snippets go before the pool and the takes, as they were declared after them.
    auditionForAudio = nullptr;
    auditionRetired.clear();
    auditionOwned.reset();
}

bool VelloraProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto out = layouts.getMainOutputChannelSet();

    if (out != juce::AudioChannelSet::mono() && out != juce::AudioChannelSet::stereo())
        return false;

    return layouts.getMainInputChannelSet() == out;
}

void VelloraProcessor::prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock)
{
    hostSampleRate = sampleRate;
    maxBlockSize = maximumExpectedSamplesPerBlock;
    player.prepare (sampleRate, maximumExpectedSamplesPerBlock, getTotalNumOutputChannels());
}

void VelloraProcessor::releaseResources()
{
    player.releaseVocoders();
}

juce::AudioProcessorEditor* VelloraProcessor::createEditor()
{
    return editorFactory != nullptr ? editorFactory->makeEditor (*this) : nullptr;
}

ProcessorPage* VelloraProcessor::getPage()
{
    if (page == nullptr && editorFactory != nullptr)
        page = editorFactory->makePage (*this);

    return page.get();
}

} // namespace vellora
