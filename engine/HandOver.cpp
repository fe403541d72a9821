#include "VelloraProcessor.h"

#include <algorithm>

namespace vellora
{

double nowSeconds() noexcept
{
    return juce::Time::getMillisecondCounterHiRes() / 1000.0;
}

void VelloraProcessor::setPlayable (std::shared_ptr<Playable> p)
{
    const std::lock_guard<std::mutex> hold (stateLock);

    const auto& heard = (hearEdited && edited != nullptr) ? edited : take;
    if (p != heard)
        return;  // a newer publication overtook this one; it stands

    for (auto& entry : keepAlive)
        if (entry.retiredAt <= 0.0)
            entry.retiredAt = nowSeconds();

    nowPlaying.exchange (p.get());
    keepAlive.push_back ({ std::move (p), 0.0 });
}

std::shared_ptr<Playable> VelloraProcessor::getHeardPlayable()
{
    const std::lock_guard<std::mutex> hold (stateLock);
    return (hearEdited && edited != nullptr) ? edited : take;
}

void VelloraProcessor::setHearEdited (bool hear)
{
    {
        const std::lock_guard<std::mutex> hold (stateLock);
        hearEdited = hear;
    }

    if (auto heard = getHeardPlayable())
        setPlayable (std::move (heard));
}

void VelloraProcessor::pruneKeepAlive (double now)
{
    keepAlive.erase (std::remove_if (keepAlive.begin(), keepAlive.end(),
                                     [now] (const KeepAliveEntry& e) { return e.retiredAt > 0.0 && now - e.retiredAt > 1.0; }),
                     keepAlive.end());
}

void VelloraProcessor::setAuditionSample (std::vector<float> samples, double sampleRate)
{
    auto snippet = std::make_unique<AuditionSample>();
    snippet->samples = std::move (samples);
    snippet->sampleRate = sampleRate;

    auditionStopping.exchange (false);
    detuneCents.exchange (0.0);

    const std::lock_guard<std::mutex> hold (stateLock);
    snippet->serial = ++auditionSerial;
    auditionForAudio.exchange (snippet.get());

    if (auditionOwned != nullptr)
        auditionRetired.push_back ({ std::move (auditionOwned), nowSeconds() });

    auditionOwned = std::move (snippet);
}

void VelloraProcessor::pruneRetiredAuditions (double now)
{
    const auto* current = auditionForAudio.load();
    auditionRetired.erase (std::remove_if (auditionRetired.begin(), auditionRetired.end(),
                                           [now, current] (const RetiredAudition& r)
                                           { return now - r.retiredAt > 1.0 && r.sample.get() != current; }),
                           auditionRetired.end());
}

} // namespace vellora
