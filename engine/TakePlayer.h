#pragma once

#include "Playable.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <vocoder.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace vellora
{

// How the player renders a block, by the speed the take runs at. The values are the numbers the
// player's modes have always been known by.
enum class RenderMode
{
    none = 0,      // no block since the mode memory was cleared
    copy = 1,      // one take sample per output sample: a straight copy on whole samples, else
                   // Catmull-Rom reads
    resample = 2,  // the take at its recorded speed on another rate: Catmull-Rom reads
    vocoder = 3,   // any other speed: Catmull-Rom reads through the voice's vocoder at pitch
                   // ratio 1 / speed
};

// Plays a Playable into the output block in sync with a beat and a tempo. It follows the tempo by
// Catmull-Rom resampling and, when the take runs faster or slower than it was recorded, keeps the
// recorded pitch with one phase vocoder per output voice (RenderMode::vocoder).
//
// Through the vocoders, the take is one continuous stream that runs their latency ahead of the
// host's beat. When the tempo changes or the beat moves a little, the stream is not jumped: its
// reading speed glides and then leans by a few per cent until it is back in step, and every
// vocoder frame gets the pitch ratio of the speed at which its own samples were read, so the pitch
// holds. Only a move too large to take back that way restarts the stream. A take with fewer
// channels than there are voices runs one vocoder per take channel; the other voices copy the last
// of them.
//
// prepare, releaseVocoders and the destructor run on the message thread while no audio block runs;
// everything else runs on the audio thread and allocates, frees and locks nothing.
class TakePlayer
{
public:
    TakePlayer() = default;
    ~TakePlayer();

    // Replaces the vocoders (one per output voice) and sizes every buffer for blocks of up to
    // maxBlockSize samples. Clears the mode memory.
    void prepare (double hostSampleRate, int maxBlockSize, int numOutputChannels);

    // Destroys the vocoders; the buffers stay.
    void releaseVocoders();

    // Mixes the take over the first n samples of io at the given beat and tempo. io holds the
    // live signal, which stays where the take does not sound. n is at most the prepared block size.
    void render (const Playable& p, juce::AudioBuffer<float>& io, int n, double beat, double bpm) noexcept;

    // Renders n samples of every voice in one mode into dest, from take position pos at step h.
    void renderMode (RenderMode mode, const Playable& p, juce::AudioBuffer<float>& dest, int n,
                     double pos, double h, float ratio) noexcept;

    // Forgets the previous block: the next one starts without a crossfade and, through the
    // vocoders, with fresh priming.
    void resetModeMemory() noexcept
    {
        lastMode = RenderMode::none;
        primed = false;
    }

    // The mode of the last block rendered, or none after a block that could not be placed.
    RenderMode getLastMode() const noexcept { return lastMode; }
    // Whether the vocoders' stream runs (primed, and not restarted since).
    bool isPrimed() const noexcept { return primed; }
    // The number of output voices prepared.
    int getVoices() const noexcept { return voices; }
    // The vocoders' latency in samples: how far their stream runs ahead of the beat.
    int getLatency() const noexcept { return latency; }

    // Test hook: sets the mode memory as blocks in `mode` would leave it, for host rates on which
    // no block can be rendered to get there.
    void setModeMemory (RenderMode mode, bool streamPrimed) noexcept
    {
        lastMode = mode;
        primed = streamPrimed;
    }

    // Catmull-Rom reads of take channel min(channel, channels - 1) at start + j * step.
    static void readCubic (const Playable& p, double start, double step, int count, int channel, float* dest) noexcept;

    // The Catmull-Rom value of s at position x; the take is silent outside its samples. x must be
    // finite and far inside the 64-bit range (render only reads positions that canPlace allowed).
    static float cubicAt (const float* s, std::int64_t length, double x) noexcept;
    static float sampleOrZero (const float* s, std::int64_t length, std::int64_t index) noexcept;

private:
    // Resampling through the vocoders, priming them when the stream is new or lies too far from
    // the beat to be steered back.
    void renderVocoder (const Playable& p, juce::AudioBuffer<float>& dest, int n,
                        double pos, double h, float ratio) noexcept;
    Vocoder* vocoderFor (int voice) const noexcept;
    void prime (const Playable& p, int voicesUsed, double pos, double h, float ratio) noexcept;
    float streamRatio (std::uint64_t frame, double takeRate) const noexcept;
    void crossfadeFrom (RenderMode oldMode, const Playable& p, int n, double pos, double h, float ratio) noexcept;
    void mixInto (const Playable& p, juce::AudioBuffer<float>& io, int n, double pos, double h) const noexcept;

    // The number of vocoder voices a take with this many channels needs.
    int voicesFor (const Playable& p) const noexcept { return std::min (voices, p.audio.getNumChannels()); }

    double sampleRate = 44100.0;
    int maxBlock = 0;
    int voices = 2;
    int latency = 0;
    std::vector<Vocoder*> vocoders;
    juce::AudioBuffer<float> out;
    juce::AudioBuffer<float> fadeOut;
    juce::AudioBuffer<float> primeIn;
    juce::AudioBuffer<float> primeOut;
    RenderMode lastMode = RenderMode::none;
    double nextReadPos = 0.0;
    bool primed = false;

    // The stream's reading speed at nextReadPos, in take samples per output sample.
    double readStep = 0.0;

    // Where each of the stream's recent samples was read in the take, by stream sample number
    // modulo its size (a power of two holding a vocoder window and a block, priming included).
    std::vector<double> streamPositions;
    std::uint64_t streamCount = 0;  // samples streamed since the last priming

    JUCE_DECLARE_NON_COPYABLE (TakePlayer)
};

} // namespace vellora
