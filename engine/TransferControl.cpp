#include "VelloraProcessor.h"
#include "TakeFlac.h"

#include <cmath>

namespace vellora
{

namespace
{
void logShortOfMemory()
{
    VelloraProcessor::log ("Transfer short of memory: a recording chunk could not be allocated");
}
} // namespace

void VelloraProcessor::toggleTransfer()
{
    toggleTransferFrom (transferState.load());
}

void VelloraProcessor::toggleTransferFrom (int found)
{
    if (found == 0)
    {
        armTransfer();
        return;
    }

    int expected = 1;

    if (found == 1 && transferState.compare_exchange_strong (expected, 0))
    {
        recorder.reset();  // only now can the audio thread no longer start writing into it
        log ("Transfer disarmed");
        return;
    }

    // Running, or started by the audio thread since the state was read.
    stopRequested.store (true);
    log ("Transfer stopped from the button");
}

void VelloraProcessor::armTransfer()
{
    if (takeReady.load())
        return;  // a finished recording waits for the timer; arming now would overwrite it

    // The recording's rate places every block on the beat axis; a rate that is not a positive
    // number could only give a take that cannot be played or saved.
    if (! (std::isfinite (hostSampleRate) && hostSampleRate > 0.0))
    {
        log ("Transfer not armed: sample rate " + juce::String (hostSampleRate));
        return;
    }

    const bool shortOfMemory = recorder.prepare (getTotalNumInputChannels(), hostSampleRate);
    loggedBlocks.store (0);
    stopRequested.store (false);

    // The prepared recorder is published with the armed state.
    int expected = 0;
    transferState.compare_exchange_strong (expected, 1);

    log ("Transfer armed: " + juce::String (getTotalNumInputChannels()) + " in, "
         + juce::String (getTotalNumOutputChannels()) + " out, "
         + juce::String (hostSampleRate) + " Hz, block " + juce::String (maxBlockSize)
         + ", host " + juce::PluginHostType().getHostDescription()
         + ", " + getWrapperTypeDescription (wrapperType));

    if (shortOfMemory)
        logShortOfMemory();
}

void VelloraProcessor::runTransfer (const juce::AudioBuffer<float>& buffer, int state, bool playing,
                                    double beat, double tempo) noexcept
{
    const int n = buffer.getNumSamples();

    if (state == 1)
    {
        int expected = 1;
        if (! transferState.compare_exchange_strong (expected, 2))
            return;  // disarmed by the message thread first

        pushLogEntry ({ TransferLogEntry::started, playing, beat, tempo, n, 0 });
    }

    if (playing && ! stopRequested.exchange (false) && recorder.write (buffer, n, beat, tempo))
        return;

    // The host stopped, the page asked to stop, or the recorder refused the block: this block is
    // not recorded. The finished take is flagged before the state leaves 2, so the message thread
    // never sees an idle state with the take still unflagged.
    pushLogEntry ({ TransferLogEntry::ended, playing, beat, tempo, n, recorder.recordedSamples.load() });
    takeReady.exchange (true);
    int expected = 2;
    transferState.compare_exchange_strong (expected, 0);
}

void VelloraProcessor::collectTake()
{
    int64_t lostSamples = 0;
    auto finished = recorder.finish (&lostSamples);

    if (finished == nullptr)
    {
        log (lostSamples > 0 ? "No take: " + juce::String (lostSamples) + " recorded samples could not be copied (out of memory)"
                             : juce::String ("No take: nothing was recorded"));
        return;
    }

    log ("Take: " + juce::String (finished->audio.getNumSamples()) + " samples, "
         + juce::String (finished->audio.getNumChannels()) + " channels");

    installTake (std::move (finished));
}

void VelloraProcessor::installTake (std::shared_ptr<Playable> newTake)
{
    bool encoded = false;

    {
        const std::lock_guard<std::mutex> hold (stateLock);
        take = newTake;
        edited = nullptr;
        parts.clear();
        partOrder.clear();
        session = {};
        takeFlac = encodeFlac (newTake->audio, newTake->sampleRate);
        encoded = takeFlac.getSize() > 0;
        ++takeVersion;
    }

    if (! encoded)
        log ("Take: not encoded as FLAC (" + juce::String (newTake->audio.getNumChannels()) + " channels at "
             + juce::String (newTake->sampleRate) + " Hz); a saved state cannot restore it");

    setPlayable (std::move (newTake));
    tracksChanged();
}

void VelloraProcessor::timerCallback()
{
    drainLogEntries();

    const int state = transferState.load();
    if ((state == 1 || state == 2) && recorder.allocateAhead())
        logShortOfMemory();

    if (takeReady.exchange (false))
        collectTake();

    audioBlocksDone.load();
    const auto now = nowSeconds();
    const std::lock_guard<std::mutex> hold (stateLock);
    pruneKeepAlive (now);
    pruneRetiredAuditions (now);
}

} // namespace vellora
