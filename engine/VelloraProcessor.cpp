/*
 * Sets up and tears down an instance and answers the host's layout, preparation and editor calls.
 * The constructor registers the instance, announces the changed track list and starts the 50 ms
 * timer; the destructor unregisters first, so registry walks no longer find it, then drops the
 * page and stops the timer before waiting for the render pool's jobs.
 */
#include "VelloraProcessor.h"
#include "InstanceRegistry.h"

namespace vellora
{

VelloraProcessor::VelloraProcessor (EditorFactory* factory)
    : AudioProcessor (BusesProperties()
                          .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                          .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      instanceId (InstanceRegistry::get().nextInstanceId()),
      editorFactory (factory)
{
    InstanceRegistry::get().add (this);
    tracksChanged();
    startTimer (50);
}

VelloraProcessor::~VelloraProcessor()
{
    InstanceRegistry::get().remove (this);
    tracksChanged();
    page.reset();
    stopTimer();
    // Queued jobs are removed and a running render is waited for, up to 10 s, before the members
    // it touches are destroyed.
    renderPool.removeAllJobs (true, 10000);

    // The members go in reverse order: the audition voice's snippets first, then the pool,
    // then the take store.
}

bool VelloraProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto out = layouts.getMainOutputChannelSet();

    if (out != juce::AudioChannelSet::mono() && out != juce::AudioChannelSet::stereo())
        return false;

    // Only a mono input with mono output or a stereo input with stereo output passes.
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
    // The page is made on first request and kept, so later calls return the same object.
    if (page == nullptr && editorFactory != nullptr)
        page = editorFactory->makePage (*this);

    return page.get();
}

} // namespace vellora
