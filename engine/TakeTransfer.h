#pragma once

#include "Playable.h"
#include "TakeRecorder.h"
#include "TransferLogQueue.h"
#include "TransferState.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <memory>

namespace vellora
{

// A transfer: the recording of the host's input while the host plays, from arming through the
// finished recording that the timer collects. It owns the recorder and the queue of transfer
// records.
//
// Threads: arm, disarm, requestStop, keepAllocating, takeFinished, finishRecording and
// drainLog run on the message thread; process runs on the audio thread and never allocates,
// locks or frees. No lock: the state (an atomic changed only by compare-and-exchange) decides
// which thread may touch the recorder. The message thread prepares and resets it only while the
// audio thread cannot be writing (idle, or armed before it is published); the audio thread
// writes only while transferring, a state it took itself; the finished recording is flagged
// (takeReady) before the state leaves transferring, and only then does the message thread
// collect it. loggedBlocks is the audio thread's except for its reset by arming, which comes
// before the armed state is published.
class TakeTransfer
{
public:
    static constexpr int maxLoggedBlocks = 12;   // per-block records per arming

    TransferState getState() const noexcept { return state.load(); }
    int64_t getRecordedSamples() const noexcept { return recorder.recordedSamples.load(); }

    // True while a finished recording waits for the timer to collect it.
    bool isTakeWaiting() const noexcept { return takeReady.load(); }

    // Prepares the recorder for numChannels at rate and publishes the armed state, if it is still
    // idle. Returns true when a first recording chunk could not be allocated. Message thread, idle.
    bool arm (int numChannels, double rate);
    // Changes armed to idle and empties the recorder; false when the audio thread started the
    // transfer first. Message thread.
    bool disarm();
    // Asks the running transfer to end with its next block. Any thread.
    void requestStop() noexcept { stopRequested.store (true); }
    bool isStopRequested() const noexcept { return stopRequested.load(); }

    // A block's part of the transfer: queues its block record (at most maxLoggedBlocks per
    // arming) and, while armed with the host playing or while transferring, starts, records or
    // ends the transfer. Returns the state the block began with. Audio thread.
    TransferState process (const juce::AudioBuffer<float>& buffer, bool playing, double beat, double tempo) noexcept;

    // Keeps the recorder's chunks allocated ahead while armed or transferring; true when a chunk
    // could not be allocated for the first time in this recording. Message thread (the timer).
    bool keepAllocating();
    // True once for each finished transfer: the caller then collects it. Message thread.
    bool takeFinished() noexcept { return takeReady.exchange (false); }
    // The recording as a Playable, or null when nothing was recorded; leaves the recorder empty.
    // Message thread, after takeFinished.
    // lostSamples, when given, receives how many recorded samples could not be copied.
    std::unique_ptr<Playable> finishRecording (int64_t* lostSamples = nullptr) { return recorder.finish (lostSamples); }

    // Turns every waiting transfer record into a log line. Message thread.
    void drainLog() { logQueue.drainToLog(); }
    int getNumLogRecordsWaiting() const noexcept { return logQueue.getNumWaiting(); }

    // The recorder, for inspection by the tests and benchmarks. Message thread.
    const TakeRecorder& getRecorder() const noexcept { return recorder; }

private:
    // Starts, records or ends the transfer in one block. Audio thread.
    void run (const juce::AudioBuffer<float>& buffer, TransferState found, bool playing, double beat, double tempo) noexcept;

    TakeRecorder recorder;
    TransferLogQueue logQueue;
    std::atomic<int> loggedBlocks { 0 };          // block records since arming; reset by arming
    std::atomic<TransferState> state { TransferState::idle };
    std::atomic<bool> takeReady { false };
    std::atomic<bool> stopRequested { false };
};

} // namespace vellora
