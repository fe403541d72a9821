#pragma once

#include "TransferLog.h"

#include <juce_core/juce_core.h>

namespace vellora
{

// The queue through which the audio thread hands transfer records to the log: a lock-free ring
// of 64 slots that holds at most 63 records. push is the audio thread's (the one producer) and
// never waits; a record that finds the queue full is dropped. drainToLog is the message
// thread's (the processor timer).
class TransferLogQueue
{
public:
    static constexpr int capacity = 64;

    // Queues a record, or drops it when the queue is full. Audio thread.
    void push (const TransferLogEntry& entry) noexcept;
    // Turns every waiting record into a log line, oldest first. Message thread.
    void drainToLog();
    // Records waiting to be drained.
    int getNumWaiting() const noexcept { return fifo.getNumReady(); }

private:
    juce::AbstractFifo fifo { capacity };
    TransferLogEntry entries[capacity] {};
};

} // namespace vellora
