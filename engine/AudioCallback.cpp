#include "VelloraProcessor.h"

#include <cmath>

namespace vellora
{

void VelloraProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const juce::ScopedNoDenormals noDenormals;
    const int n = buffer.getNumSamples();

    for (int ch = getTotalNumInputChannels(); ch < getTotalNumOutputChannels(); ++ch)
        buffer.clear (ch, 0, n);

    bool playing = false;
    double beat = 0.0;
    double tempo = 120.0;

    if (auto* head = getPlayHead())
    {
        if (const auto position = head->getPosition())
        {
            playing = position->getIsPlaying();
            beat = position->getPpqPosition().orFallback (0.0);
            tempo = position->getBpm().orFallback (120.0);
        }
    }

    hostPlaying.exchange (playing);
    if (playing || ! previewing.load())
        currentBeat.exchange (beat);
    hostBpm.exchange (tempo);

    const int state = transferState.load();

    if (state != 0 && loggedBlocks.load() < 12)
    {
        loggedBlocks.fetch_add (1);
        pushLogEntry ({ TransferLogEntry::block, playing, beat, tempo, n, recorder.recordedSamples.load() });
    }

    if ((state == 1 && playing) || state == 2)
        runTransfer (buffer, state, playing, beat, tempo);

    if (state == 0 && n <= maxBlockSize)
        renderPlayback (buffer, n, playing, beat, tempo);

    renderAudition (buffer, n);
    audioBlocksDone.fetch_add (1);
}

void VelloraProcessor::renderPlayback (juce::AudioBuffer<float>& buffer, int n, bool playing, double beat, double tempo) noexcept
{
    const auto* p = nowPlaying.load();

    if (playing)
        previewing.exchange (false);

    if (p != nullptr && playing)
    {
        player.render (*p, buffer, n, beat, tempo);
        return;
    }

    if (! previewing.load())
    {
        player.resetModeMemory();
        return;
    }

    const double seek = previewSeek.exchange (-1.0);
    if (seek >= 0.0)
    {
        previewBeat = seek;
        player.resetModeMemory();
    }

    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        buffer.clear (ch, 0, n);

    if (p != nullptr)
        player.render (*p, buffer, n, previewBeat, tempo);

    currentBeat.exchange (previewBeat);

    // A tempo or rate that gives no finite step holds the preview where it is rather than
    // losing its position for good.
    const double next = (double) n / hostSampleRate * tempo / 60.0 + previewBeat;
    if (std::isfinite (next))
        previewBeat = next;
}

void VelloraProcessor::renderAudition (juce::AudioBuffer<float>& buffer, int n) noexcept
{
    auto* q = auditionForAudio.load();
    const uint64_t serial = q != nullptr ? q->serial : 0;

    // The serial tells a new snippet that took the address of a freed one from the one last seen.
    if (q != auditionSeen || serial != auditionSeenSerial)
    {
        auditionSeen = q;
        auditionSeenSerial = serial;
        auditionPos = 0.0;
        auditionGain = 1.0f;
    }

    if (q == nullptr || ! (auditionGain > 0.0f))
        return;

    const double step = std::pow (2.0, detuneCents.load() / 1200.0) * (q->sampleRate / hostSampleRate);

    // A snippet that cannot be stepped forward (a rate or detune that is zero, negative or not
    // finite) stays silent rather than reading at an undefined position.
    if (! (std::isfinite (step) && step > 0.0))
    {
        auditionGain = 0.0f;
        return;
    }

    const float decay = auditionStopping.load() ? (float) std::exp (-1.0 / (hostSampleRate * 0.015)) : 1.0f;
    const auto* s = q->samples.data();
    const auto size = (double) q->samples.size();
    const int numChannels = buffer.getNumChannels();
    auto* const* channels = buffer.getArrayOfWritePointers();

    for (int i = 0; i < n; ++i)
    {
        if (! (auditionGain > 1.0e-4f))
            break;

        // Compared in double first, so that the truncation below always fits.
        if (! (auditionPos + 1.0 < size))
        {
            auditionGain = 0.0f;
            break;
        }

        const auto k = (int64_t) auditionPos;
        const auto f = (float) (auditionPos - (double) k);
        const float v = ((1.0f - f) * s[k] + f * s[k + 1]) * auditionGain;

        for (int ch = 0; ch < numChannels; ++ch)
            channels[ch][i] += v;

        auditionGain = decay * auditionGain;
        auditionPos = step + auditionPos;
    }

    if (! (auditionGain > 1.0e-4f))
        auditionGain = 0.0f;
}

} // namespace vellora
