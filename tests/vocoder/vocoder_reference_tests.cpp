// The vocoder against a reference pitch shifter written as plainly as possible.
//
// ReferenceShifter below restates the streaming loop and every stage of the
// spectral frame one line at a time: no ring runs, no partial tables, no
// skipped work, every array written in full, the C library's hypotf, atan2f,
// floorf and roundf where the frame's formulas use them. It shares no code
// with the vocoder library; only the transforms are the same: both call
// FFTW's real transforms of length 2N planned with FFTW_ESTIMATE (the
// transform is the platform's, not part of the frame's own arithmetic). Each
// reference is built after the vocoder it is compared with, so FFTW answers
// its request with the plans the vocoder loaded, and both round alike.
//
// The vocoder must give the same output bit for bit over a table of signals,
// ratios, modes, sample rates and stagger offsets. It adds two sums in a
// different order than one after the other, to keep them fast; the reference
// does the same so that the comparison stays exact:
//
//   - energy (the sum of the frame's squared samples): sample j is added into
//     partial sum j mod 8; the eight partial sums are then added in order,
//     starting from 0. Only the loudness threshold of the transient test
//     reads this sum.
//   - hfc (high-frequency content): bin k is added into partial sum k mod 4;
//     the result is (sum0 + sum1) + (sum2 + sum3). Only the onset test reads
//     it.
//
// Both orders round differently from a plain running sum only in the last
// bits of a value that is compared with a threshold, never used in the
// output itself. Everything else is done in the order of the plain
// formulas. The vocoder's other shortcuts (its own hypot, floor and round,
// phases taken only at peaks, no synthesis of an empty spectrum) give exactly
// the same values and need no entry here: this test is what shows it.
#include <fftw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "test_signals.h"
#include "vocoder.h"

namespace {

constexpr float kRefPi = 3.1415927f;
constexpr float kRefTwoPi = 6.2831855f;

// Arrays handed to FFTW come from its own allocator, so that they have the
// alignment FFTW plans for (the vocoder's arrays come from it too).
template <typename T>
struct FftwArray {
    explicit FftwArray(std::size_t n) : size(n) {
        data = static_cast<T*>(fftwf_malloc(n * sizeof(T)));
        std::memset(data, 0, n * sizeof(T));
    }
    ~FftwArray() { fftwf_free(data); }
    FftwArray(const FftwArray&) = delete;
    FftwArray& operator=(const FftwArray&) = delete;
    T& operator[](std::size_t i) { return data[i]; }
    T* data;
    std::size_t size;
};

class ReferenceShifter {
public:
    ReferenceShifter(double rate, std::uint64_t window_length)
        : N(window_length),
          F(2 * window_length),
          H(window_length / 4),
          B(window_length + 1),
          input_ring(N, 0.0f),
          output_ring(N, 0.0f),
          window(N, 0.0f),
          time_buffer(F),
          spectrum(B),
          shifted_spectrum(B),
          cepstrum(B),
          magnitude(B, 0.0f),
          phase(B, 0.0f),
          previous_phase(B, 0.0f),
          rotation(B, 0.0f),
          previous_rotation(B, 0.0f),
          envelope(B, 0.0f),
          log_magnitude(B, 0.0f),
          sample_rate(rate) {
        forward = fftwf_plan_dft_r2c_1d(int(F), time_buffer.data, spectrum.data, FFTW_ESTIMATE);
        inverse = fftwf_plan_dft_c2r_1d(int(F), shifted_spectrum.data, time_buffer.data, FFTW_ESTIMATE);
        for (std::uint64_t k = 0; k < N; ++k) {
            const float a = (float(k) * kRefTwoPi) / float(N);
            window[k] = 0.5f - 0.5f * cosf(a);
        }
    }
    ~ReferenceShifter() {
        fftwf_destroy_plan(forward);
        fftwf_destroy_plan(inverse);
    }

    void set_ratio(float r) { ratio = std::min(4.0f, std::max(0.25f, r)); }
    void set_mode(bool on) { fixed_lifter = on; }
    void set_stagger(std::uint64_t index, std::uint64_t count) {
        stagger_offset = ((index % count) * H) / count;
        sample_counter = stagger_offset;
    }

    void process(const std::vector<float>& x, std::vector<float>& y) {
        for (std::size_t i = 0; i < x.size(); ++i) {
            input_ring[sample_counter % N] = x[i];
            sample_counter += 1;
            if (sample_counter % H == 0) process_frame(sample_counter % N);
            y[i] = output_ring[sample_counter % N];
            output_ring[sample_counter % N] = 0.0f;
        }
    }

private:
    static float wrap(float a) { return a - floorf((a + kRefPi) / kRefTwoPi) * kRefTwoPi; }

    static float re(const fftwf_complex& c) { return c[0]; }
    static float im(const fftwf_complex& c) { return c[1]; }

    void process_frame(std::uint64_t s) {
        const std::uint64_t o = F - N / 2;

        // Windowed frame, centre sample at index 0, zero padding between.
        for (std::uint64_t t = 0; t < F; ++t) time_buffer[t] = 0.0f;
        float energy_part[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        for (std::uint64_t j = 0; j < N; ++j) {
            const float v = input_ring[(s + j) % N];
            energy_part[j % 8] += v * v;
            time_buffer[(o + j) % F] = v * window[j];
        }
        float energy = 0.0f;
        for (int i = 0; i < 8; ++i) energy += energy_part[i];

        // Forward transform.
        fftwf_execute_dft_r2c(forward, time_buffer.data, spectrum.data);

        // Magnitude, phase, largest magnitude, high-frequency content.
        float maxmag = 0.0f;
        float hfc_part[4] = {0, 0, 0, 0};
        for (std::uint64_t k = 0; k < B; ++k) {
            magnitude[k] = hypotf(re(spectrum[k]), im(spectrum[k]));
            phase[k] = atan2f(im(spectrum[k]), re(spectrum[k]));
            if (!std::isnan(magnitude[k]) && magnitude[k] > maxmag) maxmag = magnitude[k];
            hfc_part[k % 4] += (float(k) * magnitude[k]) * magnitude[k];
        }
        const float hfc = (hfc_part[0] + hfc_part[1]) + (hfc_part[2] + hfc_part[3]);

        // Transient test.
        const bool loud = energy / float(N) > 1e-6f;
        const bool onset = hfc > previous_hfc * 4.0f;
        previous_hfc = hfc;
        const bool transient = loud && has_previous && onset;

        // The output spectrum starts empty.
        for (std::uint64_t k = 0; k < B; ++k) {
            shifted_spectrum[k][0] = 0.0f;
            shifted_spectrum[k][1] = 0.0f;
        }

        // A frame without content shifts nothing.
        if (!(maxmag > 0.0f)) {
            for (std::uint64_t k = 0; k < B; ++k) rotation[k] = 0.0f;
        } else {
            shift_peaks(transient, maxmag);
        }

        // This frame becomes the previous one.
        std::swap(rotation, previous_rotation);
        std::swap(phase, previous_phase);
        has_previous = true;

        // Synthesis.
        shifted_spectrum[0][1] = 0.0f;
        shifted_spectrum[B - 1][1] = 0.0f;
        fftwf_execute_dft_c2r(inverse, shifted_spectrum.data, time_buffer.data);

        // Overlap-add.
        const float scale = 1.0f / (float(F) * 1.5f);
        for (std::uint64_t j = 0; j < N; ++j) {
            output_ring[(s + j) % N] += (time_buffer[(o + j) % F] * window[j]) * scale;
        }
    }

    static std::int64_t truncate_limited(double v) {
        if (std::isnan(v)) return 0;
        if (v >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
        if (v <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
        return std::int64_t(v);
    }

    // Envelope, peaks, regions, and every region rotated, scaled and shifted.
    void shift_peaks(bool transient, float maxmag) {
        // Lifter cutoff.
        std::int64_t c0;
        if (fixed_lifter) {
            c0 = truncate_limited(sample_rate * 0.0002);
        } else {
            const float rate = float(sample_rate);
            c0 = truncate_limited(double((rate / 250.0f) * 0.5f));
        }
        const std::int64_t c = c0 < 8 ? 8 : std::min<std::int64_t>(c0, std::int64_t(F / 4));

        // Log magnitudes.
        for (std::uint64_t k = 0; k < B; ++k) {
            const float m = std::isnan(magnitude[k]) ? 1e-9f : std::max(magnitude[k], 1e-9f);
            log_magnitude[k] = logf(m);
        }

        // Envelope by three passes.
        const float one_over_f = 1.0f / float(F);
        for (int pass = 1; pass <= 3; ++pass) {
            for (std::uint64_t k = 0; k < B; ++k) {
                cepstrum[k][0] = log_magnitude[k];
                cepstrum[k][1] = 0.0f;
            }
            fftwf_execute_dft_c2r(inverse, cepstrum.data, time_buffer.data);
            for (std::uint64_t t = 0; t < F; ++t) {
                const std::int64_t q = t <= F / 2 ? std::int64_t(t) : std::int64_t(F - t);
                float g;
                if (q < c - 4) {
                    g = 1.0f;
                } else if (q >= c + 4) {
                    g = 0.0f;
                } else {
                    g = sinf((float(q - c) * (-kRefPi)) * 0.125f) * 0.5f + 0.5f;
                }
                time_buffer[t] = (g * one_over_f) * time_buffer[t];
            }
            fftwf_execute_dft_r2c(forward, time_buffer.data, cepstrum.data);
            for (std::uint64_t k = 0; k < B; ++k) envelope[k] = re(cepstrum[k]);
            if (pass < 3) {
                for (std::uint64_t k = 0; k < B; ++k) {
                    if (!std::isnan(envelope[k])) log_magnitude[k] = std::max(log_magnitude[k], envelope[k]);
                }
            }
        }

        // Peaks.
        const float thr = maxmag * 1e-5f;
        std::vector<std::uint64_t> peaks;
        for (std::uint64_t k = 2; k <= B - 3; ++k) {
            const float m = magnitude[k];
            if (m > thr && m > magnitude[k - 1] && m > magnitude[k - 2] && m >= magnitude[k + 1] &&
                m >= magnitude[k + 2]) {
                peaks.push_back(k);
            }
        }
        const std::size_t P = peaks.size();
        if (P == 0) {
            for (std::uint64_t k = 0; k < B; ++k) rotation[k] = 0.0f;
            return;
        }

        // Regions.
        std::vector<std::uint64_t> start(P), end(P);
        for (std::size_t i = 0; i < P; ++i) {
            start[i] = i == 0 ? 0 : end[i - 1] + 1;
            if (i == P - 1) {
                end[i] = B - 1;
            } else {
                std::uint64_t candidate = peaks[i];
                bool moved = false;
                for (std::uint64_t b = peaks[i] + 1; b <= peaks[i + 1] - 1; ++b) {
                    if (magnitude[candidate] > magnitude[b]) {
                        candidate = b;
                        moved = true;
                    }
                }
                end[i] = moved ? candidate : peaks[i] + 1;
            }
        }

        // Shift, rotate and scale each region.
        const float a1 = kRefTwoPi / float(F);
        for (std::size_t i = 0; i < P; ++i) {
            const std::uint64_t p = peaks[i];
            float w = float(p) * a1;
            if (has_previous) {
                const float d = wrap((phase[p] - previous_phase[p]) - w * float(H));
                w = w + d / float(H);
            }
            w = std::isnan(w) ? 0.0f : std::max(w, 0.0f);
            float r;
            if (transient) {
                r = 0.0f;
            } else {
                r = ((ratio - 1.0f) * w) * float(H) + previous_rotation[p];
            }
            r = wrap(r);
            const float f = w / a1;
            const std::int64_t shift = std::int64_t(roundf((ratio - 1.0f) * f));

            const float top = float(B - 1);
            const float pd = std::min(top, std::max(0.0f, ratio * f));
            const std::uint64_t ia = std::min<std::uint64_t>(std::uint64_t(pd), B - 2);
            const float ed = (1.0f - (pd - float(ia))) * envelope[ia] + (pd - float(ia)) * envelope[ia + 1];
            const float ps = std::min(top, f);
            const std::uint64_t ib = std::min<std::uint64_t>(std::uint64_t(ps), B - 2);
            const float es = (1.0f - (ps - float(ib))) * envelope[ib] + (ps - float(ib)) * envelope[ib + 1];
            const float gain = expf(std::min(2.3f, std::max(-6.9f, ed - es)));

            const float cg = cosf(r) * gain;
            const float sg = sinf(r) * gain;

            for (std::uint64_t b = start[i]; b <= end[i]; ++b) {
                rotation[b] = r;
                const std::int64_t t = std::int64_t(b) + shift;
                if (t >= 0 && t < std::int64_t(B)) {
                    shifted_spectrum[t][0] += re(spectrum[b]) * cg - im(spectrum[b]) * sg;
                    shifted_spectrum[t][1] += im(spectrum[b]) * cg + re(spectrum[b]) * sg;
                }
            }
        }
    }

    const std::uint64_t N, F, H, B;
    std::vector<float> input_ring, output_ring, window;
    FftwArray<float> time_buffer;
    FftwArray<fftwf_complex> spectrum, shifted_spectrum, cepstrum;
    std::vector<float> magnitude, phase, previous_phase, rotation, previous_rotation, envelope, log_magnitude;
    fftwf_plan forward = nullptr;
    fftwf_plan inverse = nullptr;
    double sample_rate;
    float ratio = 1.0f;
    bool fixed_lifter = false;
    std::uint64_t sample_counter = 0;
    std::uint64_t stagger_offset = 0;
    float previous_hfc = 0.0f;
    bool has_previous = false;
};

// Test signals, generated in double precision at the given rate.

std::vector<float> sine_signal(double rate, std::size_t n) {
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = float(0.5 * std::sin(2.0 * M_PI * 440.0 * double(i) / rate));
    return x;
}

// A major chord: three tones of different levels.
std::vector<float> chord_signal(double rate, std::size_t n) {
    const double f[3] = {261.63, 329.63, 392.0};
    const double a[3] = {0.3, 0.2, 0.15};
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        double v = 0.0;
        for (int h = 0; h < 3; ++h) v += a[h] * std::sin(2.0 * M_PI * f[h] * double(i) / rate);
        x[i] = float(v);
    }
    return x;
}

// Band-limited sawtooth at 155 Hz: every harmonic below half the rate.
std::vector<float> saw_signal(double rate, std::size_t n) {
    const double f0 = 155.0;
    std::vector<double> acc(n, 0.0);
    for (int h = 1; h * f0 < rate / 2.0; ++h) {
        for (std::size_t i = 0; i < n; ++i) acc[i] += std::sin(2.0 * M_PI * f0 * h * double(i) / rate) / h;
    }
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = float(0.25 * acc[i]);
    return x;
}

// Speech-like: a glottal pulse train gliding from 110 to 170 Hz through two
// formant resonators whose centres move, in syllables of rising and falling
// level, with a breathy noise floor.
std::vector<float> speech_signal(double rate, std::size_t n) {
    std::mt19937 gen(11);
    std::uniform_real_distribution<double> noise(-1.0, 1.0);
    std::vector<float> x(n);
    double glottal_phase = 0.0;
    double y1[2] = {0, 0}, y2[2] = {0, 0};
    const double seconds = double(n) / rate;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = double(i) / rate;
        const double f0 = 110.0 + 60.0 * t / seconds;
        glottal_phase += f0 / rate;
        double source = 0.0;
        if (glottal_phase >= 1.0) {
            glottal_phase -= 1.0;
            source = 1.0;
        }
        source += 0.02 * noise(gen);
        double out = 0.0;
        const double formant[2] = {500.0 + 300.0 * std::sin(2.0 * M_PI * 3.0 * t), 1500.0 + 400.0 * t / seconds};
        for (int k = 0; k < 2; ++k) {
            const double radius = std::exp(-M_PI * 90.0 / rate);
            const double a1 = 2.0 * radius * std::cos(2.0 * M_PI * formant[k] / rate);
            const double a2 = -radius * radius;
            const double y = source + a1 * y1[k] + a2 * y2[k];
            y2[k] = y1[k];
            y1[k] = y;
            out += y * (k == 0 ? 0.05 : 0.03);
        }
        const double syllable = 0.5 - 0.5 * std::cos(2.0 * M_PI * 4.0 * t);
        x[i] = float(out * syllable);
    }
    return x;
}

// Single-sample clicks and 8 ms noise bursts with silence between them.
std::vector<float> clicks_signal(double rate, std::size_t n) {
    std::mt19937 gen(5);
    std::uniform_real_distribution<float> noise(-0.4f, 0.4f);
    std::vector<float> x(n, 0.0f);
    const std::size_t click_every = std::size_t(0.047 * rate);
    const std::size_t burst_every = std::size_t(0.113 * rate);
    const std::size_t burst_length = std::size_t(0.008 * rate);
    for (std::size_t i = click_every / 2; i < n; i += click_every) x[i] = 0.9f;
    for (std::size_t i = burst_every / 3; i < n; i += burst_every) {
        for (std::size_t j = i; j < std::min(n, i + burst_length); ++j) x[j] += noise(gen);
    }
    return x;
}

std::vector<float> silence_signal(double, std::size_t n) { return std::vector<float>(n, 0.0f); }

struct Signal {
    const char* name;
    std::vector<float> (*make)(double, std::size_t);
};

const Signal kSignals[] = {
    {"sine", sine_signal},     {"chord", chord_signal},   {"saw", saw_signal},
    {"speech", speech_signal}, {"clicks", clicks_signal}, {"silence", silence_signal},
};
const float kRatios[] = {0.25f, 0.8f, 1.0f, 1.25f, 4.0f};
const double kRates[] = {22050.0, 44100.0, 48000.0, 96000.0};

std::uint64_t window_length_for(double rate) {
    std::uint64_t n = 2048;
    while (double(n) < 0.042 * rate) n *= 2;
    return n;
}

std::uint32_t bits(float v) {
    std::uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// Every combination of signal, ratio, mode and rate, with the voice's stagger
// alternating between 0 and half a hop. The vocoder is fed in blocks of 512.
TEST(VocoderReference, OutputEqualsThePlainTranscriptionBitForBit) {
    for (const double rate : kRates) {
        // A quarter of a second plus the latency, so that the output covers
        // the whole input.
        const std::uint64_t N = window_length_for(rate);
        const std::size_t n = std::size_t(0.25 * rate) + std::size_t(N);
        for (std::size_t si = 0; si < std::size(kSignals); ++si) {
            const Signal& signal = kSignals[si];
            const std::vector<float> x = signal.make(rate, n);
            for (const float ratio : kRatios) {
                for (const int mode : {0, 1}) {
                    const int stagger_index = int(si % 2);
                    const std::string name = std::string(signal.name) + " ratio " + std::to_string(ratio) +
                                             " mode " + std::to_string(mode) + " rate " +
                                             std::to_string(int(rate)) + " stagger " +
                                             std::to_string(stagger_index) + "/2";
                    SCOPED_TRACE(name);

                    const vtest::VocoderPtr v = vtest::make(rate);
                    ASSERT_EQ(std::uint64_t(vocoder_latency(v.get())), N - 1);
                    vocoder_set_mode(v.get(), mode);
                    vocoder_set_stagger(v.get(), stagger_index, 2);
                    vocoder_set_ratio(v.get(), ratio);
                    std::vector<float> got(n, 0.0f);
                    for (std::size_t i = 0; i < n; i += 512) {
                        const std::size_t k = std::min<std::size_t>(512, n - i);
                        vocoder_process(v.get(), x.data() + i, got.data() + i, std::int32_t(k));
                    }

                    ReferenceShifter ref(rate, N);
                    ref.set_mode(mode != 0);
                    ref.set_stagger(std::uint64_t(stagger_index), 2);
                    ref.set_ratio(ratio);
                    std::vector<float> want(n, 0.0f);
                    ref.process(x, want);

                    std::size_t differing = 0, first = n;
                    double energy = 0.0;
                    for (std::size_t i = 0; i < n; ++i) {
                        energy += double(want[i]) * want[i];
                        if (bits(got[i]) != bits(want[i])) {
                            if (differing == 0) first = i;
                            ++differing;
                        }
                    }
                    ASSERT_EQ(differing, 0u) << "first at sample " << first << ": vocoder " << got[first]
                                             << ", reference " << want[first];
                    // Sound in, sound out: the comparison is not one of two silences.
                    if (std::string(signal.name) == "silence") {
                        EXPECT_EQ(energy, 0.0);
                    } else {
                        EXPECT_GT(energy, 1e-9 * double(n));
                    }
                }
            }
        }
    }
}

}  // namespace
