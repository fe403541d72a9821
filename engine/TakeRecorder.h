#pragma once

#include "Playable.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace vellora
{

// Captures a transfer's input and beat map without the audio thread ever allocating, locking or
// freeing: samples go into fixed-size chunks that the message thread allocates ahead of the write
// position, map points into storage reserved by prepare. Which thread may call what is kept apart
// by the processor's transfer state: write runs only while transferring; prepare and reset only
// while the audio thread cannot be writing; finish only after the audio thread ended the transfer.
class TakeRecorder
{
public:
    static constexpr int chunkLength = 262144;   // samples of one channel per chunk
    static constexpr int maxRows = 2048;         // rows of chunks the table can hold
    static constexpr int rowsAhead = 4;          // the row being written and three more
    static constexpr int mapCapacity = 65536;    // beat-map points one recording can hold
    static constexpr double jumpLimit = 0.01;    // beats off the prediction that end a transfer
    static constexpr double driftLimit = 0.0001; // beats off the prediction that add a map point
    static constexpr double tempoLimit = 0.000001;  // tempo change (bpm) that adds a map point

    TakeRecorder() = default;

    // Empties the recorder, sets up the chunk table and map storage and allocates the first rows.
    // Returns true when a first row could not be allocated (see allocateAhead). Message thread, while idle.
    bool prepare (int numChannels, double rate);

    // Records one block whose first channels hold the input; false, with nothing written, when the
    // block cannot be taken (a beat jump, no chunk ready, a block that ends at no finite beat) and
    // the transfer must end. Audio thread; never allocates, locks or frees.
    bool write (const juce::AudioBuffer<float>& input, int numSamples, double beat, double bpm) noexcept;

    // Keeps chunks allocated up to four rows from the write position. Returns true when a chunk
    // could not be allocated for the first time in this recording, so the caller reports it once;
    // the rows that lack a chunk stay unpublished and the transfer ends when it reaches them.
    // Message thread.
    bool allocateAhead();

    // The recording as a new Playable with its closing map point, or null when it holds fewer than
    // two samples or no map point, or when the take could not be allocated; in that last case
    // lostSamples (when given) receives the samples per channel that were recorded and are lost.
    // Leaves the recorder empty. Message thread, after the transfer ended.
    std::unique_ptr<Playable> finish (int64_t* lostSamples = nullptr);

    // Frees every chunk and forgets the recording. Message thread, while the audio thread cannot be writing.
    void reset();

    int32_t channels = 2;
    double sampleRate = 44100.0;
    std::vector<std::unique_ptr<float[]>> chunks;  // the chunk of channel c in row r is at r * channels + c
    std::atomic<int32_t> rowsAllocated { 0 };       // rows below this have every channel's chunk
    std::atomic<int64_t> recordedSamples { 0 };     // samples per channel written so far
    std::vector<double> mapSamples;
    std::vector<double> mapBeats;
    std::atomic<int32_t> mapCount { 0 };            // map points in use
    double lastBeat = 0.0;                          // host beat at the start of the last block written
    double lastBpm = 0.0;                           // host tempo of the last block written
    int32_t lastBlockSize = 0;                      // samples of the last block written
    bool allocationFailed = false;                  // message thread: a chunk could not be allocated

private:
    double predictedBeat() const noexcept;
    void copyBlock (const juce::AudioBuffer<float>& input, int64_t start, int numSamples) noexcept;

    JUCE_DECLARE_NON_COPYABLE (TakeRecorder)
};

} // namespace vellora
