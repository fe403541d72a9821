// The object and its stream: construction sizes, window, the transform
// contract, block-size invariance, the ratio-1 identity and the frame grid.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <thread>

#include "test_signals.h"

using namespace vtest;

namespace {

// Requests are rounded up to a power of two of at least 256 and capped at max_window_length, so
// 257 gives 512 and 3000 gives 4096; a request of 300 then fixes the other sizes from N = 512:
// transform length 2N = 1024, hop N/4 = 128 and N + 1 = 513 bins.
TEST(VocoderObject, RequestedWindowLengthIsAPowerOfTwoOfAtLeast256) {
    const std::pair<std::size_t, uint64_t> cases[] = {
        {0, 256}, {1, 256}, {2, 256}, {255, 256}, {256, 256}, {257, 512}, {2048, 2048}, {3000, 4096},
        {std::numeric_limits<std::size_t>::max(), Vocoder::max_window_length},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(Vocoder::window_length_for_request(c.first), c.second);
    }
    Vocoder v(44100, 300);
    EXPECT_EQ(v.window_length, 512u);
    EXPECT_EQ(v.fft_length, 1024u);
    EXPECT_EQ(v.hop, 128u);
    EXPECT_EQ(v.bins, 513u);
}

// The window is the periodic Hann, so it is zero at index 0 but not at n - 1; at a hop of N/4 its
// squares from four overlapping frames add to 1.5 at every offset, which is the 1.5 that the
// overlap-add scale divides out.
TEST(VocoderObject, PeriodicHannWindowOverlapsToOneAndAHalf) {
    for (std::size_t n : {256u, 2048u, 8192u}) {
        SCOPED_TRACE(n);
        Vocoder v(44100, n);
        EXPECT_EQ(v.window[0], 0.0f);
        EXPECT_NEAR(v.window[n / 2], 1.0f, 1e-7);
        EXPECT_GT(v.window[n - 1], 0.0f);
        for (std::size_t k = 1; k < n / 2; ++k) ASSERT_NEAR(v.window[k], v.window[n - k], 2e-6);
        for (std::size_t t = 0; t < v.hop; ++t) {
            float sum = 0.0f;
            for (int i = 0; i < 4; ++i) {
                const float w = v.window[t + i * v.hop];
                sum += w * w;
            }
            ASSERT_NEAR(sum, 1.5f, 2e-6) << t;
        }
    }
}

// The forward transform is checked against a direct double-precision sum, and the inverse is
// checked to carry no 1/F factor.
TEST(VocoderObject, TransformsAreUnnormalisedForwardAndInverse) {
    Vocoder v(44100, 256);  // F = 512
    const std::size_t F = v.fft_length, B = v.bins;
    auto x = noise(F, 3, 1.0f);
    // Forward against a direct sum.
    std::vector<float> in(x);
    std::copy(in.begin(), in.end(), v.time_buffer);
    v.forward_transform(v.time_buffer, v.spectrum);
    double max_err = 0.0;
    for (std::size_t k = 0; k < B; ++k) {
        std::complex<double> s = 0.0;
        for (std::size_t n = 0; n < F; ++n)
            s += static_cast<double>(x[n]) * std::polar(1.0, -2.0 * M_PI * double(k * n % F) / double(F));
        max_err = std::max(max_err, std::abs(s - std::complex<double>(v.spectrum[k].re, v.spectrum[k].im)));
    }
    EXPECT_LT(max_err, 1e-3);  // sums of 512 terms of size 1
    EXPECT_EQ(v.spectrum[0].im, 0.0f);
    EXPECT_EQ(v.spectrum[B - 1].im, 0.0f);
    // Inverse without 1/F: inverse(forward(x)) = F x.
    std::copy(v.spectrum, v.spectrum + B, v.cepstrum);
    v.inverse_transform(v.cepstrum, v.time_buffer);
    for (std::size_t n = 0; n < F; ++n) ASSERT_NEAR(v.time_buffer[n], double(F) * x[n], 2e-3) << n;
    // Inverse of a single cosine bin against the Hermitian sum.
    for (std::size_t k = 0; k < B; ++k) v.cepstrum[k] = {0.0f, 0.0f};
    // One bin of 1 + 0.5i and its implied mirror add to 2 Re((1 + 0.5i) e^{ia}), which is 2(cos a
    // - 0.5 sin a).
    v.cepstrum[5] = {1.0f, 0.5f};
    v.inverse_transform(v.cepstrum, v.time_buffer);
    for (std::size_t n = 0; n < F; ++n) {
        const double a = 2.0 * M_PI * 5.0 * double(n) / double(F);
        ASSERT_NEAR(v.time_buffer[n], 2.0 * (std::cos(a) - 0.5 * std::sin(a)), 1e-5) << n;
    }
}

// A frame is taken only once the sample counter reaches a multiple of H, so H - 1 samples leave
// has_previous false and the H-th sample produces the first frame.
TEST(VocoderStream, FirstFrameSeesZerosThenTheFirstHopCentredAtIndexZero) {
    Vocoder v(44100, 256);  // N = 256, H = 64, F = 512
    const std::size_t N = v.window_length, F = v.fft_length, H = v.hop, B = v.bins;
    auto x = noise(H, 11, 1.0f);
    std::vector<float> y(H);
    v.process(x.data(), H - 1, y.data(), H - 1);
    EXPECT_FALSE(v.has_previous);
    v.process(x.data() + H - 1, 1, y.data() + H - 1, 1);
    ASSERT_TRUE(v.has_previous);
    // Expected frame: N - H zeros then x, windowed, centre sample at 0.
    std::vector<double> frame(F, 0.0);
    for (std::size_t j = N - H; j < N; ++j)
        frame[(F - N / 2 + j) % F] = double(x[j - (N - H)]) * v.window[j];
    for (std::size_t k = 0; k < B; ++k) {
        std::complex<double> s = 0.0;
        for (std::size_t n = 0; n < F; ++n)
            s += frame[n] * std::polar(1.0, -2.0 * M_PI * double(k * n % F) / double(F));
        ASSERT_NEAR(v.magnitude[k], std::abs(s), 1e-4) << k;
        // Phases are compared only where the magnitude exceeds 1e-2, since the angle of a
        // near-zero bin is dominated by rounding; remainder folds the difference into (-π, π].
        if (std::abs(s) > 1e-2) ASSERT_NEAR(std::remainder(std::atan2(v.previous_spectrum[k].im, v.previous_spectrum[k].re) - std::arg(s), 2 * M_PI), 0.0, 1e-3) << k;
    }
}

// Only as many samples are taken as the shorter of the input and output counts allow: 1000 in and
// 300 out advance the counter by 300, and the sentinel 9.0 shows nothing past 300 is written.
TEST(VocoderStream, ShorterOutputLimitsTheSamplesTaken) {
    Vocoder v(44100, 2048);
    auto x = noise(1000, 5);
    std::vector<float> y(1000, 9.0f);
    v.process(x.data(), 1000, y.data(), 300);
    EXPECT_EQ(v.sample_counter, 300u);
    for (std::size_t i = 300; i < 1000; ++i) ASSERT_EQ(y[i], 9.0f);
    // An input count of zero consumes nothing, and 50 in with 700 out advances by only 50.
    v.process(x.data(), 0, y.data(), 300);
    EXPECT_EQ(v.sample_counter, 300u);
    v.process(x.data(), 50, y.data(), 700);
    EXPECT_EQ(v.sample_counter, 350u);
}

struct InvarianceCase {
    double rate;
    float ratio;
    int mode;
    int32_t stagger_index;
};

// For each case the output from the first block size becomes the reference, and every other block
// size must match it exactly; the first run must also be audible in its second half.
TEST(VocoderStream, BlockSizeDoesNotChangeTheOutput) {
    const InvarianceCase cases[] = {
        {44100, 1.0f, 0, 0}, {44100, 0.5f, 1, 0}, {44100, 1.37f, 0, 1},
        {48000, 2.0f, 1, 3}, {44100, 4.0f, 0, 0}, {96000, 0.8f, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " ratio " << c.ratio << " mode " << c.mode);
        // Two sines plus low-level noise give peaks with a noisy floor between them.
        auto x = add(add(sine(330, c.rate, 12000, 0.4f), sine(1234.5, c.rate, 12000, 0.2f)), noise(12000, 1, 0.05f));
        std::vector<float> reference;
        for (std::size_t block : {std::size_t(0), std::size_t(1), std::size_t(100), std::size_t(512)}) {
            auto v = make(c.rate);
            vocoder_set_mode(v.get(), c.mode);
            vocoder_set_stagger(v.get(), c.stagger_index, 4);
            vocoder_set_ratio(v.get(), c.ratio);
            auto y = run(v.get(), x, block);
            if (reference.empty()) {
                reference = y;
                ASSERT_GT(rms(y, 6000, 12000), 0.01);  // the output is not trivially silent
            } else {
                ASSERT_EQ(y, reference) << "block " << block;
            }
        }
    }
}

struct IdentityCase {
    const char* name;
    double rate;
    int mode;
    int32_t stagger_index;
    int signal;  // 0 sine, 1 two sines, 2 noise, 3 sine after silence
};

// At ratio 1 the output must be the input shifted by the reported latency, with the samples before
// the latency expected to be zero.
TEST(VocoderStream, RatioOneOutputIsTheInputDelayedByLatency) {
    const IdentityCase cases[] = {
        {"sine", 44100, 0, 0, 0},           {"two sines mode 1", 44100, 1, 0, 1},
        {"noise", 48000, 0, 0, 2},          {"noise staggered", 44100, 1, 1, 2},
        {"sine 96k staggered", 96000, 0, 3, 0}, {"sine after silence", 44100, 0, 0, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto v = make(c.rate);
        vocoder_set_mode(v.get(), c.mode);
        vocoder_set_stagger(v.get(), c.stagger_index, 4);
        const std::size_t n = 20000;
        std::vector<float> x;
        switch (c.signal) {
            case 0: x = sine(441, c.rate, n); break;
            case 1: x = add(sine(220, c.rate, n, 0.3f), sine(3150, c.rate, n, 0.2f)); break;
            case 2: x = noise(n, 9); break;
            default: x = sine(441, c.rate, n, 0.5f, 3000); break;
        }
        // The 1e-4 bound below allows for single-precision rounding but not for a wrong delay or
        // gain.
        auto y = run(v.get(), x, 256);
        const std::size_t latency = static_cast<std::size_t>(vocoder_latency(v.get()));
        double max_err = 0.0;
        for (std::size_t t = 0; t < n; ++t) {
            const float expect = t >= latency ? x[t - latency] : 0.0f;
            max_err = std::max(max_err, std::abs(double(y[t]) - expect));
        }
        // Single-precision transforms: rounding differs by compiler, a wrong delay or gain does not.
        EXPECT_LT(max_err, 1e-4);
    }
}

// Each thread makes and runs a handle twice with its own block size of 100 + 37i and writes only
// its own slot of results, so the final contents are the second round's output.
TEST(VocoderStream, HandlesRunIndependentlyOnSeveralThreads) {
    // Creation and destruction plan under the shared planner lock; processing
    // is lock-free and per handle.
    auto x = add(sine(300, 44100, 30000), noise(30000, 4, 0.05f));
    auto reference_handle = make(44100);
    vocoder_set_ratio(reference_handle.get(), 1.2f);
    const auto reference = run(reference_handle.get(), x, 512);
    std::vector<std::vector<float>> results(4);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            for (int round = 0; round < 2; ++round) {
                auto v = make(44100);
                vocoder_set_ratio(v.get(), 1.2f);
                results[i] = run(v.get(), x, 100 + 37 * i);
            }
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& r : results) {
        ASSERT_EQ(r.size(), reference.size());
        double max_err = 0.0;
        for (std::size_t i = 0; i < r.size(); ++i) max_err = std::max(max_err, double(std::abs(r[i] - reference[i])));
        EXPECT_LT(max_err, 1e-4);
    }
}

}  // namespace
