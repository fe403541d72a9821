// The spectral frame: bin shifting, envelope gain, lifter, peaks, transients
// and robustness against non-finite input.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <vector>
#include <limits>

#include "test_signals.h"

using namespace vtest;

namespace {

constexpr double kRate = 44100.0;

// Feeds whole hops of x (from position `from`) until `frames` frames ran;
// the output goes to the same positions of `out` when given.
void feed_frames(Vocoder& v, const std::vector<float>& x, std::size_t& from, int frames,
                 std::vector<float>* out = nullptr) {
    std::vector<float> y(v.hop);
    for (int f = 0; f < frames; ++f) {
        const uint64_t until_frame = v.hop - (v.sample_counter % v.hop);
        float* dst = out != nullptr ? out->data() + from : y.data();
        v.process(x.data() + from, until_frame, dst, until_frame);
        from += until_frame;
    }
}

std::complex<float> c(const VocoderComplex& z) { return {z.re, z.im}; }

struct ShiftCase {
    float ratio;
    int64_t source_bin;
    int64_t expected_shift;
};

TEST(VocoderFrame, SinusoidRegionMovesByRoundedShiftAndTakesTheEnvelopeGain) {
    const ShiftCase cases[] = {{2.0f, 100, 100}, {0.5f, 100, -50}, {1.25f, 100, 25}, {0.8f, 200, -40}};
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << "ratio " << k.ratio << " bin " << k.source_bin);
        Vocoder v(kRate, 2048);  // F = 4096
        v.ratio = k.ratio;
        const double f0 = double(k.source_bin) * kRate / double(v.fft_length);
        auto x = sine(f0, kRate, 40 * v.hop);
        std::size_t pos = 0;
        feed_frames(v, x, pos, 12);  // steady: every frame sees the full sine
        const uint64_t p = static_cast<uint64_t>(k.source_bin);
        const uint64_t dst = static_cast<uint64_t>(k.source_bin + k.expected_shift);
        // The sinusoid's bin is the largest peak.
        float maxmag = 0.0f;
        for (uint64_t b = 0; b < v.bins; ++b) maxmag = std::max(maxmag, v.magnitude[b]);
        ASSERT_EQ(v.magnitude[p], maxmag);
        // Output at the destination: the source bin rotated by this frame's
        // rotation (now in previous_rotation) and scaled by the envelope gain.
        const float r = v.previous_rotation[p];
        const float gain = Vocoder::envelope_gain(v.envelope, v.bins, k.ratio, float(k.source_bin));
        float expect_db = std::exp(std::min(2.3f, std::max(-6.9f, v.envelope[dst] - v.envelope[p])));
        EXPECT_NEAR(gain, expect_db, 1e-3 * expect_db);
        for (int64_t d = -2; d <= 2; ++d) {
            const std::complex<float> expect = c(v.previous_spectrum[p + d]) * std::polar(gain, r);
            const std::complex<float> got = c(v.shifted_spectrum[dst + d]);
            EXPECT_LT(std::abs(got - expect), 2e-3f * std::abs(c(v.previous_spectrum[p]))) << "offset " << d;
        }
        // Nothing of consequence is left at the source bin.
        EXPECT_LT(std::abs(c(v.shifted_spectrum[p])), 1e-3f * std::abs(c(v.shifted_spectrum[dst])));

        // End to end: the steady output oscillates at ratio x f0.
        vocoder_reset(&v);
        auto long_x = sine(f0, kRate, 60000);
        std::vector<float> y(long_x.size());
        v.process(long_x.data(), long_x.size(), y.data(), y.size());
        const double measured = vellora::test::zeroCrossingFrequency(y.data() + 10000, 50000, kRate);
        EXPECT_NEAR(measured / (f0 * k.ratio), 1.0, 5e-4);
    }
}

struct PitchCase {
    double rate;
    double frequency;
    float ratio;
    int mode;
};

TEST(VocoderFrame, SteadyTonesBetweenBinsComeOutAtRatioTimesTheirFrequency) {
    // The phase-advance estimate of each peak's true frequency drives the
    // rotations, so tones between bin centres land exactly at ratio x f.
    const PitchCase cases[] = {
        {44100, 440.0, 1.25f, 1}, {44100, 440.0, 0.8f, 1}, {48000, 523.25, 1.5f, 0},
        {44100, 1234.5, 0.5f, 0}, {96000, 300.0, 1.1f, 1}, {44100, 150.0, 3.0f, 1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << k.frequency << " Hz x " << k.ratio << " at " << k.rate);
        auto v = make(k.rate);
        vocoder_set_mode(v.get(), k.mode);
        vocoder_set_ratio(v.get(), k.ratio);
        const std::size_t n = static_cast<std::size_t>(3.0 * k.rate);
        auto y = run(v.get(), sine(k.frequency, k.rate, n), 512);
        const double measured = vellora::test::zeroCrossingFrequency(y.data() + n / 3, static_cast<int>(n - n / 3), k.rate);
        EXPECT_NEAR(measured / (k.frequency * k.ratio), 1.0, 3e-5);  // 0.05 cent
    }
}

TEST(VocoderFrame, ContentMovedPastTheLastBinDisappears) {
    // At ratio 4 a tone at bin 600 would land at bin 2400 > B - 1: its region
    // is dropped. A tone at bin 400 lands at bin 1600 and is kept (scaled by
    // its envelope gain, which never reaches 0).
    for (int64_t bin : {600, 400}) {
        SCOPED_TRACE(bin);
        Vocoder v(kRate, 2048);
        v.ratio = 4.0f;
        auto x = sine(double(bin) * kRate / double(v.fft_length), kRate, 30 * v.hop);
        std::size_t pos = 0;
        feed_frames(v, x, pos, 12);
        const uint64_t p = static_cast<uint64_t>(bin);
        const float kept = std::abs(c(v.previous_spectrum[p])) * Vocoder::envelope_gain(v.envelope, v.bins, 4.0f, float(bin));
        float out_max = 0.0f;
        for (uint64_t b = 0; b < v.bins; ++b) out_max = std::max(out_max, std::abs(c(v.shifted_spectrum[b])));
        if (bin == 600) {
            EXPECT_LT(out_max, 1e-2f * kept);
        } else {
            // The gain is taken at the peak's measured frequency, a hair off
            // bin 400, on a steep envelope: compare loosely.
            EXPECT_GT(std::abs(c(v.shifted_spectrum[4 * p])), 0.5f * kept);
        }
    }
}

struct CutoffCase {
    double rate;
    int64_t mode1;
    int64_t mode0;
};

TEST(VocoderLifter, CutoffPerRateAndMode) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const CutoffCase cases[] = {
        {22050, 8, 44},     {44100, 8, 88},     {48000, 9, 96},     {88200, 17, 176},
        {96000, 19, 192},   {176400, 35, 352},  {192000, 38, 384},  {0, 8, 8},
        {-44100, 8, 8},     {nan, 8, 8},        {-inf, 8, 8},       {inf, 1024, 1024},
        {1e300, 1024, 1024}, {1e7, 1024, 1024}, {4e6, 800, 1024},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.rate);
        Vocoder v(k.rate, 2048);  // F / 4 = 1024
        v.fixed_lifter = true;
        EXPECT_EQ(v.lifter_cutoff(), k.mode1);
        v.fixed_lifter = false;
        EXPECT_EQ(v.lifter_cutoff(), k.mode0);
    }
    Vocoder small(192000, 256);  // F / 4 = 128 caps mode 0
    EXPECT_EQ(small.lifter_cutoff(), 128);
}

TEST(VocoderLifter, TaperIsOneThenRaisedSineThenZero) {
    for (int64_t c : {8, 88, 1024}) {
        SCOPED_TRACE(c);
        for (int64_t q = 0; q <= c - 4; ++q) ASSERT_EQ(Vocoder::lifter_gain(q, c), 1.0f) << q;
        EXPECT_FLOAT_EQ(Vocoder::lifter_gain(c, c), 0.5f);
        for (int64_t q = c - 3; q < c + 4; ++q) {
            ASSERT_LT(Vocoder::lifter_gain(q, c), Vocoder::lifter_gain(q - 1, c)) << q;
            ASSERT_GT(Vocoder::lifter_gain(q, c), 0.0f) << q;
            ASSERT_NEAR(Vocoder::lifter_gain(q, c) + Vocoder::lifter_gain(2 * c - q, c), 1.0f, 1e-6) << q;
        }
        for (int64_t q = c + 4; q < c + 100; ++q) ASSERT_EQ(Vocoder::lifter_gain(q, c), 0.0f) << q;
    }
}

TEST(VocoderLifter, EnvelopeFollowsTheFallingHarmonicLevels) {
    // Harmonics of 220 Hz falling as 1/h. With the 250 Hz lifter (mode 0)
    // the envelope falls by about ln(10) from the 1st to the 10th harmonic;
    // the fixed 0.2 ms lifter (mode 1) gives a much smoother, flatter curve.
    double roughness[2] = {0, 0};
    double fall[2] = {0, 0};
    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        Vocoder v(kRate, 2048);
        v.fixed_lifter = mode != 0;
        std::vector<float> x(20 * v.hop, 0.0f);
        for (int h = 1; h <= 20; ++h) x = add(x, sine(220.0 * h, kRate, x.size(), 0.5f / h));
        std::size_t pos = 0;
        feed_frames(v, x, pos, 10);
        const double per_bin = 220.0 * double(v.fft_length) / kRate;
        const auto env_at = [&](int h) { return v.envelope[static_cast<std::size_t>(std::lround(h * per_bin))]; };
        fall[mode] = env_at(1) - env_at(10);
        for (std::size_t k = 20; k < 500; ++k) {
            const double d2 = v.envelope[k - 1] - 2.0 * v.envelope[k] + v.envelope[k + 1];
            roughness[mode] += d2 * d2;
        }
    }
    EXPECT_GT(fall[0], 1.0);
    EXPECT_LT(fall[0], 3.6);
    EXPECT_GT(fall[1], 0.0);
    EXPECT_LT(fall[1], fall[0]);
    EXPECT_LT(roughness[1], 0.1 * roughness[0]);
}

struct GainCase {
    const char* name;
    float step;  // envelope jump at bin 150
    float ratio;
    float f;
    float expect;
};

TEST(VocoderGain, EnvelopeRatioIsClampedToItsLimits) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const GainCase cases[] = {
        {"up 10 nepers", 10.0f, 2.0f, 100.0f, std::exp(2.3f)},
        {"down 20 nepers", -20.0f, 2.0f, 100.0f, std::exp(-6.9f)},
        {"up 1 neper", 1.0f, 2.0f, 100.0f, std::exp(1.0f)},
        {"down 3 nepers", -3.0f, 2.0f, 100.0f, std::exp(-3.0f)},
        {"no move", 10.0f, 1.0f, 100.0f, 1.0f},
        {"down to a lower bin", -5.0f, 0.5f, 200.0f, std::exp(5.0f > 2.3f ? 2.3f : 5.0f)},
        {"past the last bin", 4.0f, 25.0f, 100.0f, std::exp(2.3f)},
        {"frequency beyond the bins", 0.0f, 1.0f, 5000.0f, 1.0f},
        {"frequency not a number", 2.0f, 2.0f, nan, 1.0f},
        {"negative frequency", 2.0f, 2.0f, -30.0f, 1.0f},
    };
    std::vector<float> env(2049);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        for (std::size_t b = 0; b < env.size(); ++b) env[b] = b >= 150 ? k.step : 0.0f;
        const float g = Vocoder::envelope_gain(env.data(), env.size(), k.ratio, k.f);
        EXPECT_NEAR(g, k.expect, 1e-5f * k.expect);
        EXPECT_LE(g, 9.975f);
        EXPECT_GE(g, 0.00100f);
    }
    // Linear interpolation between bins.
    for (std::size_t b = 0; b < env.size(); ++b) env[b] = 0.01f * float(b);
    EXPECT_NEAR(Vocoder::envelope_gain(env.data(), env.size(), 1.5f, 100.5f), std::exp(0.01f * 50.25f), 1e-4);
}

TEST(VocoderGain, FramesNeverAmplifyARegionBeyondTheLimit) {
    // A loud low tone and a very quiet high tone: shifting the quiet tone down
    // onto the loud tone's envelope would raise it far more than 20 dB.
    for (float ratio : {0.25f, 0.5f, 4.0f}) {
        SCOPED_TRACE(ratio);
        Vocoder v(kRate, 2048);
        v.ratio = ratio;
        auto x = add(sine(300, kRate, 30 * v.hop, 0.8f), sine(4000, kRate, 30 * v.hop, 1e-4f));
        std::size_t pos = 0;
        feed_frames(v, x, pos, 12);
        float in_max = 0.0f, out_max = 0.0f;
        for (uint64_t b = 0; b < v.bins; ++b) {
            in_max = std::max(in_max, std::abs(c(v.previous_spectrum[b])));
            out_max = std::max(out_max, std::abs(c(v.shifted_spectrum[b])));
        }
        EXPECT_LE(out_max, 9.98f * in_max);
        EXPECT_GT(out_max, 0.0f);
    }
}

TEST(VocoderFrame, PeaksAreStrictLocalMaximaInsideTheUsableBins) {
    Vocoder v(kRate, 256);  // B = 257
    auto x = add(sine(3000, kRate, 4 * v.hop, 0.5f), sine(9000, kRate, 4 * v.hop, 0.3f));
    std::size_t pos = 0;
    feed_frames(v, x, pos, 4);
    const float thr = *std::max_element(v.magnitude, v.magnitude + v.bins) * 1e-5f;
    std::vector<uint64_t> expect;
    for (uint64_t k = 2; k + 2 < v.bins; ++k) {
        const float* m = v.magnitude;
        if (m[k] > thr && m[k] > m[k - 1] && m[k] > m[k - 2] && m[k] >= m[k + 1] && m[k] >= m[k + 2]) expect.push_back(k);
    }
    ASSERT_GE(expect.size(), 2u);
    for (std::size_t i = 0; i < expect.size(); ++i) EXPECT_EQ(v.peaks[i], expect[i]);
    for (std::size_t i = 1; i < expect.size(); ++i) EXPECT_GE(expect[i] - expect[i - 1], 3u);
}

TEST(VocoderFrame, FrameWithoutPeaksAddsNothingAtAnyRatio) {
    // A single sample at the frame's centre has a perfectly flat spectrum: no
    // bin is a strict local maximum.
    for (float ratio : {1.0f, 2.0f, 0.5f}) {
        for (bool with_peak : {false, true}) {
            SCOPED_TRACE(testing::Message() << ratio << (with_peak ? " with a tone" : " impulse"));
            Vocoder v(kRate, 2048);
            v.ratio = ratio;
            const uint64_t s = 1000;
            const uint64_t N = v.window_length;
            if (with_peak) {
                for (uint64_t j = 0; j < N; ++j) v.input_ring[(s + j) % N] = 0.5f * std::sin(0.3f * float(j));
            } else {
                v.input_ring[(s + N / 2) % N] = 0.9f;
            }
            v.process_frame(s);
            EXPECT_TRUE(v.has_previous);
            double out = 0.0;
            for (uint64_t i = 0; i < N; ++i) out += std::abs(v.output_ring[i]);
            float rot = 0.0f;
            for (uint64_t b = 0; b < v.bins; ++b) rot = std::max(rot, std::abs(v.previous_rotation[b]));
            if (with_peak) {
                EXPECT_GT(out, 1e-3);
            } else {
                EXPECT_EQ(out, 0.0);
                EXPECT_EQ(rot, 0.0f);
            }
        }
    }
}

TEST(VocoderTransient, SilenceAddsNothingAndTheNextLoudFrameRestartsRotations) {
    Vocoder v(kRate, 2048);
    v.ratio = 1.5f;
    const double f0 = 101.0 * kRate / double(v.fft_length);
    const uint64_t H = v.hop, N = v.window_length;
    // Tone, then enough silence to empty the window, then the tone again.
    std::vector<float> x = sine(f0, kRate, 20 * H);
    const std::size_t tone_end = x.size();
    x.resize(tone_end + 2 * N + 2 * H, 0.0f);
    const std::size_t restart = x.size();
    auto tone2 = sine(f0, kRate, 20 * H);
    x.insert(x.end(), tone2.begin(), tone2.end());

    std::vector<float> y(x.size(), 1.0f);
    std::size_t pos = 0;
    feed_frames(v, x, pos, 20, &y);
    float before = 0.0f;
    for (uint64_t b = 0; b < v.bins; ++b) before = std::max(before, std::abs(v.previous_rotation[b]));
    ASSERT_GT(before, 0.0f);  // rotations had accumulated

    // Frames over pure silence: no rotation, hfc 0, and once the last frame
    // that saw the tone has been read out, the output is exactly 0.
    feed_frames(v, x, pos, static_cast<int>((2 * N + 2 * H) / H), &y);
    ASSERT_EQ(pos, restart);
    EXPECT_TRUE(v.has_previous);
    EXPECT_EQ(v.previous_hfc, 0.0f);
    for (uint64_t b = 0; b < v.bins; ++b) ASSERT_EQ(v.previous_rotation[b], 0.0f);
    for (std::size_t i = tone_end + 2 * N - 1; i < restart; ++i) ASSERT_EQ(y[i], 0.0f) << i;
    for (uint64_t i = 0; i < N; ++i) ASSERT_EQ(v.output_ring[i], 0.0f);

    // First loud frame: a transient, so every rotation is exactly 0 even at
    // ratio 1.5 with a previous frame.
    feed_frames(v, x, pos, 1);
    for (uint64_t b = 0; b < v.bins; ++b) ASSERT_EQ(v.previous_rotation[b], 0.0f) << b;
    // Once the tone is steady, rotations advance again.
    feed_frames(v, x, pos, 4);
    EXPECT_NE(v.previous_rotation[101], 0.0f);
}

TEST(VocoderTransient, FirstFrameAfterResetIsNoTransientAndUsesTheBinCentre) {
    Vocoder v(kRate, 2048);
    v.ratio = 1.5f;
    const uint64_t p = 101;
    auto x = sine(double(p) * kRate / double(v.fft_length), kRate, 4 * v.hop);
    std::size_t pos = 0;
    feed_frames(v, x, pos, 1);
    const float a1 = 6.2831855f / float(v.fft_length);
    const float w = float(p) * a1;
    const float expect = Vocoder::wrap(((1.5f - 1.0f) * w) * float(v.hop));
    ASSERT_NE(expect, 0.0f);
    EXPECT_EQ(v.previous_rotation[p], expect);
}

TEST(VocoderTransient, SuddenLoudOnsetInsideAToneResetsRotations) {
    Vocoder v(kRate, 2048);
    v.ratio = 0.75f;
    const uint64_t H = v.hop;
    const double f0 = 101.0 * kRate / double(v.fft_length);
    auto x = sine(f0, kRate, 40 * H, 0.002f);
    for (std::size_t i = 20 * H; i < x.size(); ++i) x[i] *= 200.0f;  // +46 dB at a frame boundary
    std::size_t pos = 0;
    feed_frames(v, x, pos, 20);
    ASSERT_NE(v.previous_rotation[101], 0.0f);
    feed_frames(v, x, pos, 1);
    for (uint64_t b = 0; b < v.bins; ++b) ASSERT_EQ(v.previous_rotation[b], 0.0f) << b;
}

TEST(VocoderWrap, PhasesLandInMinusPiToPi) {
    for (float a : {0.0f, 3.0f, -3.0f, 3.1415927f, -3.1415927f, 7.0f, -100.0f, 12345.6f}) {
        const float w = Vocoder::wrap(a);
        EXPECT_GE(w, -3.1415927f) << a;
        EXPECT_LT(w, 3.1415927f) << a;
        EXPECT_NEAR(std::remainder(double(w) - a, 2 * M_PI), 0.0, 2e-3) << a;
    }
}

// The frame's floor and round are its own, inline; they must round exactly
// as floorf and roundf (halves away from zero) do, on every kind of value.
TEST(VocoderWrap, OwnFloorAndRoundEqualTheLibraryFunctions) {
    std::vector<float> values = {0.0f, -0.0f, 0.5f, -0.5f, 1.5f, -1.5f, 2.5f, -2.5f, 0.49999997f, -0.49999997f,
                                 1.0f, -1.0f, 8388607.5f, -8388607.5f, 8388608.0f, -8388609.0f, 1e30f, -1e30f,
                                 std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::denorm_min(),
                                 std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()};
    for (float v = -3000.0f; v < 3000.0f; v += 0.03125f * 1.37f) values.push_back(v);
    std::mt19937 gen(3);
    std::uniform_real_distribution<float> wide(-1e4f, 1e4f);
    for (int i = 0; i < 100000; ++i) values.push_back(wide(gen));
    auto bits = [](float x) {
        uint32_t b;
        std::memcpy(&b, &x, sizeof b);
        return b;
    };
    for (float v : values) {
        ASSERT_EQ(bits(Vocoder::round_half_away(v)), bits(std::round(v))) << v;
        // wrap is a - floorf((a + pi) / (2 pi)) x (2 pi) in this order.
        const float plain = v - std::floor((v + 3.1415927f) / 6.2831855f) * 6.2831855f;
        ASSERT_EQ(bits(Vocoder::wrap(v)), bits(plain)) << v;
    }
    EXPECT_TRUE(std::isnan(Vocoder::round_half_away(std::numeric_limits<float>::quiet_NaN())));
    EXPECT_TRUE(std::isnan(Vocoder::wrap(std::numeric_limits<float>::quiet_NaN())));
}

struct BadInputCase {
    const char* name;
    float value;
};

TEST(VocoderRobustness, NonFiniteAndHugeInputPassWithoutHarm) {
    const BadInputCase cases[] = {
        {"nan", std::numeric_limits<float>::quiet_NaN()},
        {"inf", std::numeric_limits<float>::infinity()},
        {"-inf", -std::numeric_limits<float>::infinity()},
        {"huge", 3e38f},
        {"denormal", 1e-42f},
    };
    for (float ratio : {1.0f, 2.0f, 0.3f}) {
        for (const auto& k : cases) {
            SCOPED_TRACE(testing::Message() << k.name << " at ratio " << ratio);
            auto clean = make(kRate);
            vocoder_set_ratio(clean.get(), ratio);
            auto x = sine(440, kRate, 30000);
            const auto reference = run(clean.get(), x, 512);
            auto v = make(kRate);
            vocoder_set_ratio(v.get(), ratio);
            for (std::size_t i = 5000; i < 5300; ++i) x[i] = k.value;
            auto y = run(v.get(), x, 512);
            // Once the bad samples have left every window and the output ring,
            // the output is finite and carries the tone at its usual level.
            for (std::size_t i = 5300 + 2 * 2048; i < y.size(); ++i) ASSERT_TRUE(std::isfinite(y[i])) << i;
            const double level = rms(reference, 20000, 30000);
            ASSERT_GT(level, 1e-4);
            EXPECT_NEAR(rms(y, 20000, 30000), level, 0.1 * level);
        }
    }
}

}  // namespace
