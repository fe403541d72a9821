#pragma once

#include "Log.h"

#include <juce_core/juce_core.h>

#include <cstdint>

namespace vellora
{

// One record of a transfer, queued by the audio thread and turned into a log line by the timer.
struct TransferLogEntry
{
    enum Kind : int32_t { block = 0, started = 1, ended = 2 };

    int32_t kind = block;
    bool hostPlaying = false;
    double beat = 0.0;
    double bpm = 0.0;
    int32_t blockSamples = 0;
    int64_t recordedSamples = 0;
};

// The log line text of a record, e.g. "Transfer started: playing yes, beat 8.0000, 120.00 bpm, 512 samples, 0 recorded".
juce::String formatTransferLogEntry (const TransferLogEntry& entry);

} // namespace vellora
