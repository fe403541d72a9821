#include "TakeTransfer.h"

namespace vellora
{

bool TakeTransfer::arm (int numChannels, double rate)
{
    const bool shortOfMemory = recorder.prepare (numChannels, rate);
    loggedBlocks.store (0);
    stopRequested.store (false);

    // The prepared recorder is published with the armed state.
    auto expected = TransferState::idle;
    state.compare_exchange_strong (expected, TransferState::armed);
    return shortOfMemory;
}

bool TakeTransfer::disarm()
{
    auto expected = TransferState::armed;

    if (! state.compare_exchange_strong (expected, TransferState::idle))
        return false;

    recorder.reset();  // only now can the audio thread no longer start writing into it
    return true;
}

TransferState TakeTransfer::process (const juce::AudioBuffer<float>& buffer, bool playing, double beat, double tempo) noexcept
{
    const auto found = state.load();
    const int n = buffer.getNumSamples();

    if (found != TransferState::idle && loggedBlocks.load() < maxLoggedBlocks)
    {
        loggedBlocks.fetch_add (1);
        logQueue.push ({ TransferLogEntry::block, playing, beat, tempo, n, recorder.recordedSamples.load() });
    }

    if ((found == TransferState::armed && playing) || found == TransferState::transferring)
        run (buffer, found, playing, beat, tempo);

    return found;
}

void TakeTransfer::run (const juce::AudioBuffer<float>& buffer, TransferState found, bool playing,
                    double beat, double tempo) noexcept
{
    const int n = buffer.getNumSamples();

    if (found == TransferState::armed)
    {
        auto expected = TransferState::armed;
        if (! state.compare_exchange_strong (expected, TransferState::transferring))
            return;  // disarmed by the message thread first

        logQueue.push ({ TransferLogEntry::started, playing, beat, tempo, n, 0 });
    }

    if (playing && ! stopRequested.exchange (false) && recorder.write (buffer, n, beat, tempo))
        return;

    // The host stopped, the page asked to stop, or the recorder refused the block: this block is
    // not recorded. The finished take is flagged before the state leaves transferring, so the
    // message thread never sees an idle state with the take still unflagged.
    logQueue.push ({ TransferLogEntry::ended, playing, beat, tempo, n, recorder.recordedSamples.load() });
    takeReady.exchange (true);
    auto expected = TransferState::transferring;
    state.compare_exchange_strong (expected, TransferState::idle);
}

bool TakeTransfer::keepAllocating()
{
    const auto s = state.load();
    return (s == TransferState::armed || s == TransferState::transferring) && recorder.allocateAhead();
}

} // namespace vellora
