#include "AuditionVoice.h"
#include "Clock.h"

#include <algorithm>
#include <cmath>

namespace vellora
{

AuditionVoice::~AuditionVoice()
{
    // The snippets go in the order the processor always freed them: unpublished first.
    forAudio = nullptr;
    retired.clear();
    owned.reset();
}

void AuditionVoice::setSample (std::vector<float> samples, double sampleRate)
{
    auto snippet = std::make_unique<AuditionSample>();
    snippet->samples = std::move (samples);
    snippet->sampleRate = sampleRate;

    stopping.exchange (false);
    detuneCents.exchange (0.0);

    const std::lock_guard<std::mutex> hold (lock);
    snippet->serial = ++serial;
    forAudio.exchange (snippet.get());

    if (owned != nullptr)
        retired.push_back ({ std::move (owned), nowSeconds() });

    owned = std::move (snippet);
}

void AuditionVoice::pruneRetired (double now)
{
    const std::lock_guard<std::mutex> hold (lock);
    const auto* current = forAudio.load();
    retired.erase (std::remove_if (retired.begin(), retired.end(),
                                   [now, current] (const RetiredAudition& r)
                                   { return now - r.retiredAt > retireAgeSeconds && r.sample.get() != current; }),
                   retired.end());
}

std::vector<const AuditionSample*> AuditionVoice::getRetired() const
{
    const std::lock_guard<std::mutex> hold (lock);
    std::vector<const AuditionSample*> list;

    for (const auto& r : retired)
        list.push_back (r.sample.get());

    return list;
}

void AuditionVoice::render (juce::AudioBuffer<float>& buffer, int n, double hostSampleRate) noexcept
{
    auto* q = forAudio.load();
    const uint64_t qSerial = q != nullptr ? q->serial : 0;

    // The serial tells a new snippet that took the address of a freed one from the one last seen.
    if (q != seen || qSerial != seenSerial)
    {
        seen = q;
        seenSerial = qSerial;
        pos = 0.0;
        gain = 1.0f;
    }

    if (q == nullptr || ! (gain > 0.0f))
        return;

    const double step = std::pow (2.0, detuneCents.load() / 1200.0) * (q->sampleRate / hostSampleRate);

    // A snippet that cannot be stepped forward (a rate or detune that is zero, negative or not
    // finite) stays silent rather than reading at an undefined position.
    if (! (std::isfinite (step) && step > 0.0))
    {
        gain = 0.0f;
        return;
    }

    const float decay = stopping.load() ? (float) std::exp (-1.0 / (hostSampleRate * 0.015)) : 1.0f;
    const auto* s = q->samples.data();
    const auto size = (double) q->samples.size();
    const int numChannels = buffer.getNumChannels();
    auto* const* channels = buffer.getArrayOfWritePointers();

    for (int i = 0; i < n; ++i)
    {
        if (! (gain > 1.0e-4f))
            break;

        // Compared in double first, so that the truncation below always fits.
        if (! (pos + 1.0 < size))
        {
            gain = 0.0f;
            break;
        }

        const auto k = (int64_t) pos;
        const auto f = (float) (pos - (double) k);
        const float v = ((1.0f - f) * s[k] + f * s[k + 1]) * gain;

        for (int ch = 0; ch < numChannels; ++ch)
            channels[ch][i] += v;

        gain = decay * gain;
        pos = step + pos;
    }

    if (! (gain > 1.0e-4f))
        gain = 0.0f;
}

} // namespace vellora
