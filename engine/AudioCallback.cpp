/*
 * Runs once per audio block. It reads the host transport and stores whether the host is playing,
 * the beat and the tempo in atomics for other threads, then passes the block to the transfer step.
 * After that it plays the heard take, either following the host or as a preview that runs on its
 * own. Last, it adds the audition snippet. startPreview posts a seek beat, and host playback ends
 * any preview.
 */
#include "VelloraProcessor.h"

#include <cmath>

namespace vellora
{

void VelloraProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const juce::ScopedNoDenormals noDenormals;
    const int n = buffer.getNumSamples();

    // Output channels that have no matching input can hold garbage, so they are cleared first.
    for (int ch = getTotalNumInputChannels(); ch < getTotalNumOutputChannels(); ++ch)
        buffer.clear (ch, 0, n);

    bool playing = false;
    double beat = 0.0;
    // With no play head or no position, the block counts as stopped at beat 0 and 120 bpm.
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
    // While a preview runs with the host stopped, renderPlayback stores the preview's own beat
    // instead.
    if (playing || ! previewing.load())
        currentBeat.exchange (beat);
    hostBpm.exchange (tempo);

    const auto state = transfer.process (buffer, playing, beat, tempo);

    // Only an idle transfer and a block within maxBlockSize get playback rendered; otherwise the
    // buffer stays as the transfer step left it.
    if (state == TransferState::idle && n <= maxBlockSize)
        renderPlayback (buffer, n, playing, beat, tempo);

    // Added last, so the snippet sounds over playback and preview alike.
    audition.render (buffer, n, hostSampleRate);
    audioBlocksDone.fetch_add (1);
}

void VelloraProcessor::renderPlayback (juce::AudioBuffer<float>& buffer, int n, bool playing, double beat, double tempo) noexcept
{
    const auto* p = takes.forAudio();

    // The host starting ends any preview.
    if (playing)
        previewing.exchange (false);

    if (p != nullptr && playing)
    {
        player.render (*p, buffer, n, beat, tempo);
        return;
    }

    // With neither host playback nor a preview, the buffer keeps its input.
    if (! previewing.load())
    {
        player.resetModeMemory();
        return;
    }

    // -1 marks no pending seek, and the exchange uses each seek only once.
    const double seek = previewSeek.exchange (-1.0);
    if (seek >= 0.0)
    {
        previewBeat = seek;
        player.resetModeMemory();
    }

    // The input is cleared, so only the preview is heard.
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        buffer.clear (ch, 0, n);

    if (p != nullptr)
        player.render (*p, buffer, n, previewBeat, tempo);

    currentBeat.exchange (previewBeat);

    // A tempo or rate that gives no finite step holds the preview where it is rather than
    // losing its position for good.
    const double next = (double) n / hostSampleRate * tempo / 60.0 + previewBeat;
    // For example, 512 samples at 48000 Hz and 120 bpm advance by 512 / 48000 × 2 ≈ 0.0213 beats.
    if (std::isfinite (next))
        previewBeat = next;
}

void VelloraProcessor::startPreview (double beat) noexcept
{
    // The seek is stored before previewing is set, so a block that sees previewing also finds the
    // seek.
    previewSeek.exchange (beat);
    previewing.exchange (true);
}

} // namespace vellora
