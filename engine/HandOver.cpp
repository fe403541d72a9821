/*
 * Publishes the heard take to the audio thread through handOver, under the take lock, and prunes
 * or clears what was published.
 */
#include "VelloraProcessor.h"

namespace vellora
{

double nowSeconds() noexcept
{
    // Milliseconds to seconds.
    return juce::Time::getMillisecondCounterHiRes() / 1000.0;
}

void VelloraProcessor::setPlayable (std::shared_ptr<Playable> p)
{
    const auto state = takes.lock();

    // A render that finished after the heard take changed is dropped here.
    if (p != state->heard())
        return;  // a newer publication overtook this one; it stands

    state->handOver.publish (std::move (p), nowSeconds());
}

std::shared_ptr<Playable> VelloraProcessor::getHeardPlayable()
{
    return takes.lock()->heard();
}

void VelloraProcessor::setHearEdited (bool hear)
{
    takes.lock()->hearEdited = hear;

    // Republishes whatever is now heard; if nothing is heard, nothing is published.
    if (auto heard = getHeardPlayable())
        setPlayable (std::move (heard));
}

void VelloraProcessor::pruneKeepAlive (double now)
{
    takes.lock()->handOver.prune (now);
}

void VelloraProcessor::clearPublished()
{
    takes.lock()->handOver.publish (nullptr, nowSeconds());
}

std::vector<KeepAliveEntry> VelloraProcessor::getKeepAlive()
{
    return takes.lock()->handOver.getEntries();
}

void VelloraProcessor::setAuditionSample (std::vector<float> samples, double sampleRate)
{
    audition.setSample (std::move (samples), sampleRate);
}

} // namespace vellora
