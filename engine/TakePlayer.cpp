#include "TakePlayer.h"

#include <algorithm>
#include <cmath>

namespace vellora
{

namespace
{
// Take positions are kept below this magnitude (2^52), where doubles still hold every whole
// sample index and floor() fits a 64-bit integer with room to spare.
constexpr double maxTakePosition = 4503599627370496.0;

// Whether a block starting at take position pos and stepping h per output sample can be placed
// at all. A map, beat, tempo or rate that is not a finite positive number, or one so large that
// the block's reads (priming included) would leave the safe range, cannot; such a block is
// treated as lying outside the take.
bool canPlace (double pos, double h, double takeRate, int n, int latency) noexcept
{
    const double reach = std::abs (pos) + ((double) n + 2.0 * latency + 2.0) * h;
    return h > 0.0 && takeRate > 0.0 && std::isfinite (takeRate) && reach < maxTakePosition;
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

    if (! canPlace (pos, h, p.sampleRate, n, latency) || pos + n * h < -margin || pos > length + margin)
    {
        resetModeMemory();
        return;
    }

    const int mode = std::abs (h - 1.0) < 1.0e-9 ? 1 : (std::abs (g - 1.0) < 1.0e-4 ? 2 : 3);

    // Limited here already, as the vocoder would, so that a speed near 0 or infinity never has
    // to be rounded to a float it does not fit.
    const auto ratio = (float) std::clamp (1.0 / g, 0.25, 4.0);

    renderMode (mode, p, out, n, pos, h, ratio);

    if (lastMode != 0 && lastMode != mode)
        crossfadeFrom (lastMode, p, n, pos, h, ratio);

    if (mode != 3)
        primed = false;

    lastMode = mode;
    mixInto (p, io, n, pos, h);
}

void TakePlayer::crossfadeFrom (int oldMode, const Playable& p, int n, double pos, double h, float ratio) noexcept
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

void TakePlayer::renderMode (int mode, const Playable& p, juce::AudioBuffer<float>& dest, int n,
                             double pos, double h, float ratio) noexcept
{
    if (mode == 3)
    {
        renderVocoder (p, dest, n, pos, h, ratio);
        return;
    }

    const double u = std::round (pos);

    if (mode == 1 && std::abs (pos - u) < 0.001)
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
    auto* in = primeIn.getWritePointer (0);

    if (! primed || std::abs (nextReadPos - readPos) > 0.05 * p.sampleRate)
    {
        for (int i = 0; i < voices; ++i)
        {
            auto* v = vocoderFor (i);
            vocoder_reset (v);
            vocoder_set_ratio (v, ratio);
            readCubic (p, pos - latency * h, h, 2 * latency, i, in);
            vocoder_process (v, in, primeOut.getWritePointer (0), 2 * latency);
        }

        nextReadPos = readPos;
        primed = true;
    }

    // The drift between where the stream stands and where the beat says it should stand is
    // spread over the block, so the stream reaches readPos + (n - 1) h at the last sample.
    const double spread = (readPos - nextReadPos) / n;

    for (int i = 0; i < voices; ++i)
    {
        auto* v = vocoderFor (i);
        vocoder_set_ratio (v, ratio);
        readCubic (p, nextReadPos + spread, h + spread, n, i, in);
        vocoder_process (v, in, dest.getWritePointer (i), n);
    }

    nextReadPos = readPos + n * h;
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
