#include "TakePlayer.h"

#include <algorithm>
#include <cmath>

namespace vellora
{

namespace
{
// The pitch ratios the vocoders take: a speed outside their range is heard at the nearest limit.
constexpr double minPitchRatio = VOCODER_MIN_RATIO;
constexpr double maxPitchRatio = VOCODER_MAX_RATIO;

// Take positions are kept below this magnitude (2^52), where doubles still hold every whole
// sample index and floor() fits a 64-bit integer with room to spare.
constexpr double maxTakePosition = 4503599627370496.0;

// How the vocoders' stream is steered onto the beat after a tempo change or a small move of the
// beat. Its reading speed leans at most maxLean (a fraction of the beat's speed) away from the
// beat's speed, and changes by at most maxGlide of it per output sample, so a tempo step of 10 %
// glides over 2048 samples. Within the lean, what remains of the drift is taken back with a time
// constant of settleSeconds.
constexpr double maxLean = 0.05;
constexpr double maxGlide = 0.1 / 2048.0;
constexpr double settleSeconds = 0.06;

// A stream further from the beat than this (seconds of output) starts afresh: at the full lean it
// would need about 0.4 s to come back within 5 ms.
constexpr double maxDriftSeconds = 0.025;

// Each run of this many stream samples gets the pitch ratio for a vocoder frame in its middle.
constexpr int ratioRun = 32;

// Whether a block starting at take position pos and stepping h per output sample can be placed
// at all. A map, beat, tempo or rate that is not a finite positive number, or one so large that
// the block's reads (priming and the largest drift kept included) would leave the safe range,
// cannot; such a block is treated as lying outside the take.
bool canPlace (double pos, double h, double takeRate, double hostRate, int n, int latency) noexcept
{
    const double reach = std::abs (pos) + ((double) n + 2.0 * latency + 2.0 + maxDriftSeconds * hostRate) * h;
    return h > 0.0 && takeRate > 0.0 && std::isfinite (takeRate) && reach < maxTakePosition;
}

std::size_t powerOfTwoAtLeast (std::size_t n)
{
    std::size_t size = 1;
    while (size < n)
        size *= 2;
    return size;
}
} // namespace

TakePlayer::~TakePlayer()
{
    releaseVocoders();
}

void TakePlayer::prepare (double hostSampleRate, int maxBlockSize, int numOutputChannels)
{
    releaseVocoders();

    sampleRate = hostSampleRate;
    maxBlock = std::max (0, maxBlockSize);
    voices = std::max (1, numOutputChannels);

    for (int i = 0; i < voices; ++i)
    {
        auto* v = vocoder_create (sampleRate);
        vocoder_set_mode (v, 1);
        vocoder_set_stagger (v, i, voices);
        vocoders.push_back (v);
    }

    latency = vocoder_latency (vocoders.front());

    const int primeLength = std::max (maxBlock, 2 * latency);
    out.setSize (voices, maxBlock);
    fadeOut.setSize (voices, maxBlock);
    primeIn.setSize (1, primeLength);
    primeOut.setSize (1, primeLength);

    // A block's positions, and behind them one vocoder window for the ratio.
    streamPositions.assign (powerOfTwoAtLeast ((std::size_t) maxBlock + (std::size_t) latency + 2), 0.0);
    streamCount = 0;
    readStep = 0.0;

    resetModeMemory();
}

void TakePlayer::releaseVocoders()
{
    for (auto* v : vocoders)
        vocoder_destroy (v);

    vocoders.clear();
}

Vocoder* TakePlayer::vocoderFor (int voice) const noexcept
{
    // Null once released: the vocoder functions then write silence.
    return voice < (int) vocoders.size() ? vocoders[(size_t) voice] : nullptr;
}

void TakePlayer::render (const Playable& p, juce::AudioBuffer<float>& io, int n, double beat, double bpm) noexcept
{
    if (! p.hasMap() || p.audio.getNumSamples() == 0 || p.audio.getNumChannels() == 0)
        return;

    if (n <= 0 || n > maxBlock)
        return;

    const double pos = sampleAtBeat (p, beat);
    const double h = samplesPerBeatAt (p, beat) * bpm / 60.0 / sampleRate;
    const double g = sampleRate * h / p.sampleRate;
    const double length = (double) p.audio.getNumSamples();
    const double margin = ((double) n + latency) * h + 1.0;

    if (! canPlace (pos, h, p.sampleRate, sampleRate, n, latency) || pos + n * h < -margin || pos > length + margin)
    {
        resetModeMemory();
        return;
    }

    const auto mode = std::abs (h - 1.0) < 1.0e-9 ? RenderMode::copy
                    : std::abs (g - 1.0) < 1.0e-4 ? RenderMode::resample
                                                  : RenderMode::vocoder;

    // Limited here already, as the vocoder would, so that a speed near 0 or infinity never has
    // to be rounded to a float it does not fit.
    const auto ratio = (float) std::clamp (1.0 / g, minPitchRatio, maxPitchRatio);

    renderMode (mode, p, out, n, pos, h, ratio);

    if (lastMode != RenderMode::none && lastMode != mode)
        crossfadeFrom (lastMode, p, n, pos, h, ratio);

    if (mode != RenderMode::vocoder)
        primed = false;

    lastMode = mode;
    mixInto (p, io, n, pos, h);
}

void TakePlayer::crossfadeFrom (RenderMode oldMode, const Playable& p, int n, double pos, double h, float ratio) noexcept
{
    renderMode (oldMode, p, fadeOut, n, pos, h, ratio);

    for (int i = 0; i < voices; ++i)
    {
        auto* o = out.getWritePointer (i);
        const auto* f = fadeOut.getReadPointer (i);

        for (int j = 0; j < n; ++j)
        {
            const float w = (float) (j + 1) / (float) n;
            o[j] = (1.0f - w) * f[j] + w * o[j];
        }
    }
}

void TakePlayer::mixInto (const Playable& p, juce::AudioBuffer<float>& io, int n, double pos, double h) const noexcept
{
    const double length = (double) p.audio.getNumSamples();
    const double fadeLength = p.sampleRate * 0.005;
    const int numChannels = io.getNumChannels();
    auto* const* dst = io.getArrayOfWritePointers();
    const auto* const* src = out.getArrayOfReadPointers();

    for (int i = 0; i < n; ++i)
    {
        const double a = pos + i * h;
        const auto e = (float) std::clamp (std::min (a, length - a) / fadeLength, 0.0, 1.0);

        if (! (e > 0.0f))
            continue;

        for (int c = 0; c < numChannels; ++c)
            dst[c][i] = e * src[std::min (c, voices - 1)][i] + (1.0f - e) * dst[c][i];
    }
}

void TakePlayer::renderMode (RenderMode mode, const Playable& p, juce::AudioBuffer<float>& dest, int n,
                             double pos, double h, float ratio) noexcept
{
    if (mode == RenderMode::vocoder)
    {
        renderVocoder (p, dest, n, pos, h, ratio);
        return;
    }

    const double u = std::round (pos);

    if (mode == RenderMode::copy && std::abs (pos - u) < 0.001)
    {
        const auto length = (std::int64_t) p.audio.getNumSamples();
        const auto start = (std::int64_t) u;

        for (int i = 0; i < voices; ++i)
        {
            const auto* s = p.audio.getReadPointer (std::min (i, p.audio.getNumChannels() - 1));
            auto* d = dest.getWritePointer (i);

            for (int j = 0; j < n; ++j)
                d[j] = sampleOrZero (s, length, start + j);
        }

        return;
    }

    for (int i = 0; i < voices; ++i)
        readCubic (p, pos, h, n, i, dest.getWritePointer (i));
}

void TakePlayer::renderVocoder (const Playable& p, juce::AudioBuffer<float>& dest, int n,
                                double pos, double h, float ratio) noexcept
{
    // The vocoders are fed latency output samples ahead, so that their delayed output lines up
    // with pos.
    const double readPos = pos + latency * h;
    const int used = voicesFor (p);

    if (! primed || std::abs (nextReadPos - readPos) > maxDriftSeconds * sampleRate * h)
        prime (p, used, pos, h, ratio);

    // Where this block's stream samples are read: the speed glides toward the beat's speed and
    // leans by what remains of the drift, so the stream comes back in step without a jump.
    const auto mask = (std::uint64_t) streamPositions.size() - 1;
    const double lean = maxLean * h;
    const double glide = maxGlide * h;
    const double settle = settleSeconds * sampleRate;
    double at = nextReadPos;
    double step = readStep;

    for (int j = 0; j < n; ++j)
    {
        streamPositions[(streamCount + (std::uint64_t) j) & mask] = at;
        const double wanted = h + std::clamp ((readPos + j * h - at) / settle, -lean, lean);
        step += std::clamp (wanted - step, -glide, glide);
        at += step;
    }

    const auto length = (std::int64_t) p.audio.getNumSamples();
    auto* in = primeIn.getWritePointer (0);

    for (int i = 0; i < used; ++i)
    {
        auto* v = vocoderFor (i);
        const auto* s = p.audio.getReadPointer (i);
        auto* d = dest.getWritePointer (i);

        for (int start = 0; start < n; start += ratioRun)
        {
            const int count = std::min (ratioRun, n - start);
            const auto first = streamCount + (std::uint64_t) start;
            vocoder_set_ratio (v, streamRatio (first + (std::uint64_t) (count / 2), p.sampleRate));

            for (int j = 0; j < count; ++j)
                in[j] = cubicAt (s, length, streamPositions[(first + (std::uint64_t) j) & mask]);

            vocoder_process (v, in, d + start, count);
        }
    }

    // Voices beyond the take's channels would read the same channel as the last voice run.
    for (int i = used; i < voices; ++i)
        juce::FloatVectorOperations::copy (dest.getWritePointer (i), dest.getReadPointer (used - 1), n);

    streamCount += (std::uint64_t) n;
    nextReadPos = at;
    readStep = step;
}

void TakePlayer::prime (const Playable& p, int used, double pos, double h, float ratio) noexcept
{
    // 2 x latency samples at the beat's speed, ending just before readPos.
    const int count = 2 * latency;
    const double from = pos - latency * h;
    const auto mask = (std::uint64_t) streamPositions.size() - 1;
    auto* in = primeIn.getWritePointer (0);

    for (int j = 0; j < count; ++j)
        streamPositions[(std::uint64_t) j & mask] = from + j * h;

    for (int i = 0; i < used; ++i)
    {
        auto* v = vocoderFor (i);
        vocoder_reset (v);
        vocoder_set_ratio (v, ratio);
        readCubic (p, from, h, count, i, in);
        vocoder_process (v, in, primeOut.getWritePointer (0), count);
    }

    streamCount = (std::uint64_t) count;
    nextReadPos = pos + latency * h;
    readStep = h;
    primed = true;
}

float TakePlayer::streamRatio (std::uint64_t frame, double takeRate) const noexcept
{
    // A vocoder frame that runs at stream sample `frame` hears the frequencies of its window of
    // latency + 1 samples as the phase advance since the frame a hop (a quarter window) before:
    // that is, at the speed read between the centres of the two windows. Priming streams more
    // than a window before the first call.
    const auto window = (std::uint64_t) std::max (4, latency + 1);
    const auto hop = window / 4;
    const auto mask = (std::uint64_t) streamPositions.size() - 1;
    const auto centre = frame - window / 2;
    const double speed = (streamPositions[centre & mask] - streamPositions[(centre - hop) & mask]) / (double) hop;

    // Limited here already, as the vocoder would, so that a speed near 0 or infinity never has to
    // be rounded to a float it does not fit.
    return (float) std::clamp (takeRate / (speed * sampleRate), minPitchRatio, maxPitchRatio);
}

void TakePlayer::readCubic (const Playable& p, double start, double step, int count, int channel, float* dest) noexcept
{
    const auto* s = p.audio.getReadPointer (std::min (channel, p.audio.getNumChannels() - 1));
    const auto length = (std::int64_t) p.audio.getNumSamples();

    for (int j = 0; j < count; ++j)
        dest[j] = cubicAt (s, length, start + j * step);
}

float TakePlayer::cubicAt (const float* s, std::int64_t length, double x) noexcept
{
    const double whole = std::floor (x);
    const auto k = (std::int64_t) whole;
    const auto t = (float) (x - whole);

    const float p0 = sampleOrZero (s, length, k - 1);
    const float p1 = sampleOrZero (s, length, k);
    const float p2 = sampleOrZero (s, length, k + 1);
    const float p3 = sampleOrZero (s, length, k + 2);

    return p1 + (0.5f * t) * ((p2 - p0) + t * ((2.0f * p0 - 5.0f * p1 + 4.0f * p2 - p3) + t * (3.0f * (p1 - p2) + p3 - p0)));
}

float TakePlayer::sampleOrZero (const float* s, std::int64_t length, std::int64_t index) noexcept
{
    return index >= 0 && index < length ? s[index] : 0.0f;
}

} // namespace vellora
