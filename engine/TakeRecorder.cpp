#include "TakeRecorder.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace vellora
{

bool TakeRecorder::prepare (int numChannels, double rate)
{
    reset();
    channels = numChannels >= 2 ? numChannels : 1;
    sampleRate = rate;
    chunks.resize ((size_t) channels * maxRows);
    mapSamples.assign (mapCapacity, 0.0);
    mapBeats.assign (mapCapacity, 0.0);
    return allocateAhead();
}

double TakeRecorder::predictedBeat() const noexcept
{
    return (double) lastBlockSize * lastBpm / 60.0 / sampleRate + lastBeat;
}

bool TakeRecorder::write (const juce::AudioBuffer<float>& input, int numSamples, double beat, double bpm) noexcept
{
    // A block whose start or end is not a finite beat cannot be placed on the map, and one the
    // buffer does not hold cannot be copied: either ends the take.
    if (! std::isfinite ((double) numSamples * bpm / 60.0 / sampleRate + beat)
        || numSamples < 0 || numSamples > input.getNumSamples() || input.getNumChannels() < 1)
        return false;

    const int64_t r = recordedSamples.load();
    const double offBy = std::abs (beat - predictedBeat());

    // Written as "not within" so that a prediction that is not a number fails the test too.
    if (r > 0 && ! (offBy <= jumpLimit))
        return false;

    const int64_t rowsNeeded = (r + numSamples + chunkLength - 1) / chunkLength;

    if (rowsNeeded > rowsAllocated.load())
        return false;

    const int32_t i = mapCount.load();
    const bool pointDue = i == 0 || ! (offBy <= driftLimit) || ! (std::abs (bpm - lastBpm) <= tempoLimit);

    if (pointDue && i < (int32_t) mapSamples.size())
    {
        mapSamples[(size_t) i] = (double) r;
        mapBeats[(size_t) i] = beat;
        mapCount.store (i + 1);
    }

    copyBlock (input, r, numSamples);

    recordedSamples.store (r + numSamples);
    lastBeat = beat;
    lastBpm = bpm;
    lastBlockSize = numSamples;
    return true;
}

void TakeRecorder::copyBlock (const juce::AudioBuffer<float>& input, int64_t start, int numSamples) noexcept
{
    const int lastInputChannel = input.getNumChannels() - 1;

    for (int f = 0; f < numSamples;)
    {
        const int64_t p = start + f;
        const auto row = (size_t) (p / chunkLength);
        const auto offset = (int) (p % chunkLength);
        const int count = std::min (chunkLength - offset, numSamples - f);

        for (int c = 0; c < channels; ++c)
            juce::FloatVectorOperations::copy (chunks[row * (size_t) channels + (size_t) c].get() + offset,
                                               input.getReadPointer (std::min (c, lastInputChannel), f),
                                               count);

        f += count;
    }
}

bool TakeRecorder::allocateAhead()
{
    const int64_t target = recordedSamples.load() / chunkLength + rowsAhead;

    for (int64_t row = rowsAllocated.load(); row < target; ++row)
    {
        const auto first = (size_t) row * (size_t) channels;

        if (chunks.size() < first + (size_t) channels)
            break;  // the table is full

        for (size_t slot = first; slot < first + (size_t) channels; ++slot)
        {
            // Zero-filled here so that the pages are touched on this thread: the audio thread's
            // first write into a chunk must not take a page fault.
            if (chunks[slot] == nullptr)
                chunks[slot].reset (new (std::nothrow) float[chunkLength]());

            if (chunks[slot] == nullptr)
            {
                // The chunks made so far stay in their slots for the next attempt; the row stays
                // unpublished, so the audio thread never writes into it.
                const bool firstFailure = ! allocationFailed;
                allocationFailed = true;
                return firstFailure;
            }
        }

        rowsAllocated.store ((int32_t) row + 1);
    }

    return false;
}

std::unique_ptr<Playable> TakeRecorder::finish (int64_t* lostSamples)
{
    const int64_t n = recordedSamples.load();
    const int32_t m = mapCount.load();
    std::unique_ptr<Playable> take;

    if (n >= 2 && m >= 1)
    {
        try
        {
            take = std::make_unique<Playable>();
            take->audio.setSize (channels, (int) n);
            take->mapSamples.reserve ((size_t) m + 1);  // room for the closing point
            take->mapBeats.reserve ((size_t) m + 1);
            take->mapSamples.assign (mapSamples.begin(), mapSamples.begin() + m);
            take->mapBeats.assign (mapBeats.begin(), mapBeats.begin() + m);
        }
        catch (const std::bad_alloc&)
        {
            take.reset();  // too long to hold twice in memory: the recording is lost, nothing crashes

            if (lostSamples != nullptr)
                *lostSamples = n;
        }
    }

    if (take != nullptr)
    {
        take->sampleRate = sampleRate;

        // Row by row, freeing each row once it is copied, so that the recording is never held twice.
        for (int64_t start = 0; start < n; start += chunkLength)
        {
            const auto row = (size_t) (start / chunkLength);
            const auto count = (int) std::min<int64_t> (chunkLength, n - start);

            for (int c = 0; c < channels; ++c)
            {
                auto& chunk = chunks[row * (size_t) channels + (size_t) c];
                take->audio.copyFrom (c, (int) start, chunk.get(), count);
                chunk.reset();
            }
        }

        // The closing point: where the next block would have started.
        const auto closingSample = (double) n;
        const double closingBeat = predictedBeat();

        if (take->mapSamples.back() >= closingSample)
        {
            take->mapSamples.back() = closingSample;
            take->mapBeats.back() = closingBeat;
        }
        else
        {
            take->mapSamples.push_back (closingSample);
            take->mapBeats.push_back (closingBeat);
        }
    }

    reset();
    return take;
}

void TakeRecorder::reset()
{
    chunks.clear();
    rowsAllocated.store (0);
    recordedSamples.store (0);
    mapCount.store (0);
    lastBlockSize = 0;
    allocationFailed = false;
}

} // namespace vellora
