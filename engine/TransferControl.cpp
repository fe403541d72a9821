/*
 * The message-thread side of a transfer: the page's button arms, disarms or stops it, and the 50
 * ms timer drains its records, keeps recorder chunks allocated ahead and collects a finished
 * recording. A collected recording becomes the new take through installTake, which replaces the
 * take and drops the edits under the state lock, then publishes it after the lock is released and
 * tells the track list. toggleTransferFrom copes with the audio thread starting an armed transfer
 * between the state read and the disarm.
 */
#include "VelloraProcessor.h"
#include "TakeFlac.h"

#include <cmath>

namespace vellora
{

namespace
{
void logShortOfMemory()
{
    log ("Transfer short of memory: a recording chunk could not be allocated");
}
} // namespace

void VelloraProcessor::toggleTransfer()
{
    toggleTransferFrom (transfer.getState());
}

void VelloraProcessor::toggleTransferFrom (TransferState found)
{
    // Only the idle state arms; armTransfer may still refuse.
    if (found == TransferState::idle)
    {
        armTransfer();
        return;
    }

    // disarm fails when the audio thread moved armed to transferring since the read; the press
    // then falls through and becomes a stop request.
    if (found == TransferState::armed && transfer.disarm())
    {
        log ("Transfer disarmed");
        return;
    }

    // Running, or started by the audio thread since the state was read.
    transfer.requestStop();
    log ("Transfer stopped from the button");
}

void VelloraProcessor::armTransfer()
{
    if (transfer.isTakeWaiting())
        return;  // a finished recording waits for the timer; arming now would overwrite it

    // The recording's rate places every block on the beat axis; a rate that is not a positive
    // number could only give a take that cannot be played or saved.
    if (! (std::isfinite (hostSampleRate) && hostSampleRate > 0.0))
    {
        log ("Transfer not armed: sample rate " + juce::String (hostSampleRate));
        return;
    }

    // Arming goes ahead even when the first chunk could not be allocated; the shortage is only
    // logged below.
    const bool shortOfMemory = transfer.arm (getTotalNumInputChannels(), hostSampleRate);

    log ("Transfer armed: " + juce::String (getTotalNumInputChannels()) + " in, "
         + juce::String (getTotalNumOutputChannels()) + " out, "
         + juce::String (hostSampleRate) + " Hz, block " + juce::String (maxBlockSize)
         + ", host " + juce::PluginHostType().getHostDescription()
         + ", " + getWrapperTypeDescription (wrapperType));

    if (shortOfMemory)
        logShortOfMemory();
}

void VelloraProcessor::collectTake()
{
    int64_t lostSamples = 0;
    // lostSamples starts at 0, so unless the recorder reports losses a null result is logged as
    // nothing recorded.
    auto finished = transfer.finishRecording (&lostSamples);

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
        // One lock scope replaces the take, drops the edited take, parts, part order and session,
        // and raises the version, so no reader of the state sees the new take with the old edits.
        const auto state = takes.lock();
        state->take = newTake;
        state->edited = nullptr;
        state->parts.clear();
        state->partOrder.clear();
        state->session = {};
        // Encoding under the lock keeps takeFlac matching the take; an empty result is only logged
        // after the lock is released.
        state->takeFlac = encodeFlac (newTake->audio, newTake->sampleRate);
        encoded = state->takeFlac.getSize() > 0;
        ++state->takeVersion;
    }

    if (! encoded)
        log ("Take: not encoded as FLAC (" + juce::String (newTake->audio.getNumChannels()) + " channels at "
             + juce::String (newTake->sampleRate) + " Hz); a saved state cannot restore it");

    // With edited cleared, heard() now returns the take, so the take is what setPlayable finds to
    // publish.
    setPlayable (std::move (newTake));
    tracksChanged();
}

void VelloraProcessor::timerCallback()
{
    transfer.drainLog();

    // keepAllocating reports a failed chunk only the first time in a recording, so this line is
    // not repeated every tick.
    if (transfer.keepAllocating())
        logShortOfMemory();

    // takeFinished clears the flag it reads, so each finished transfer is collected once.
    if (transfer.takeFinished())
        collectTake();

    // This load orders every audio block finished so far before the frees that follow, so it must
    // stay ahead of pruneKeepAlive and pruneRetired.
    audioBlocksDone.load();
    const auto now = nowSeconds();
    pruneKeepAlive (now);
    audition.pruneRetired (now);
}

} // namespace vellora
