// The function interface: window length and latency, settings, null handles
// and pointers, stagger offsets.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "test_signals.h"

using namespace vtest;

namespace {

// Non-finite values used as sample rates, to check how creation falls back or stops at its limit.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct RateCase {
    double rate;
    int32_t latency;
};

// The latency is always one less than the window length N, and N doubles as the rate grows. 48785
// and 48786 bracket the step from 2048 to 4096. Zero, negative, NaN, -inf and tiny rates all get
// 2048. For example, at 44100: N = 2048, fft_length 4096, hop 512, bins 2049.
TEST(VocoderCreate, WindowLengthAndLatencyFollowTheSampleRate) {
    const RateCase cases[] = {
        {44100, 2047},  {48000, 2047},  {22050, 2047},  {88200, 4095},  {96000, 4095},
        {176400, 8191}, {192000, 8191}, {384000, 16383}, {48785, 2047}, {48786, 4095},
        {0, 2047},      {-44100, 2047}, {kNaN, 2047},    {-kInf, 2047}, {1e-300, 2047},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        auto v = make(c.rate);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(vocoder_latency(v.get()), c.latency);
        const uint64_t n = static_cast<uint64_t>(c.latency) + 1;
        EXPECT_EQ(v->window_length, n);
        EXPECT_EQ(v->fft_length, 2 * n);
        EXPECT_EQ(v->hop, n / 4);
        EXPECT_EQ(v->bins, n + 1);
    }
}

TEST(VocoderCreate, AbsurdRatesAreLimitedToTheLargestWindow) {
    // 0.042 x rate beyond every window that could be allocated: the window
    // length stops at its limit instead of doubling forever.
    for (double rate : {kInf, 1e300}) {
        SCOPED_TRACE(rate);
        auto v = make(rate);
        EXPECT_EQ(v->window_length, Vocoder::max_window_length);
        EXPECT_EQ(vocoder_latency(v.get()), static_cast<int32_t>(Vocoder::max_window_length) - 1);
        // It still streams, and its lifter cutoff stays in range.
        vocoder_set_mode(v.get(), 1);
        // Even at the largest window, the mode 1 cutoff equals fft_length / 4.
        EXPECT_EQ(v->lifter_cutoff(), static_cast<int64_t>(v->fft_length / 4));
        // y starts at 1 so that every sample written is visible. All must be 0, since no frame
        // completes within 1000 samples of so long a window.
        std::vector<float> x(1000, 0.25f), y(1000, 1.0f);
        vocoder_process(v.get(), x.data(), y.data(), 1000);
        for (float s : y) ASSERT_EQ(s, 0.0f);  // first frame is far away
    }
}

TEST(VocoderCreate, NewHandleHasDefaultSettings) {
    auto v = make(48000);
    EXPECT_EQ(v->ratio, 1.0f);
    EXPECT_FALSE(v->fixed_lifter);
    EXPECT_EQ(v->stagger_offset, 0u);
    EXPECT_EQ(v->sample_counter, 0u);
    EXPECT_FALSE(v->has_previous);
    EXPECT_EQ(v->sample_rate, 48000.0);
}

// Every entry point accepts a null handle. The latency then reads as 0.
TEST(VocoderNull, NullHandleIsHarmless) {
    vocoder_destroy(nullptr);
    vocoder_reset(nullptr);
    vocoder_set_stagger(nullptr, 1, 2);
    vocoder_set_ratio(nullptr, 2.0f);
    vocoder_set_mode(nullptr, 1);
    EXPECT_EQ(vocoder_latency(nullptr), 0);
}

struct ProcessArgsCase {
    const char* name;
    bool null_handle;
    bool null_input;
    bool null_output;
    int32_t n;
    // When true, the first n samples of out must be 0; when false, all 32 must keep 123.
    bool expect_zeros;  // else: output untouched
};

// A count of 0 or less, or a null output, writes nothing. With a valid output, a null input or a
// null handle writes n zeros. For example, "null input" with n = 16 leaves out[0..15] at 0 and
// out[16..31] at 123.
TEST(VocoderNull, ProcessArgumentsTable) {
    const ProcessArgsCase cases[] = {
        {"n zero", false, false, false, 0, false},
        {"n negative", false, false, false, -5, false},
        {"n most negative", false, false, false, std::numeric_limits<int32_t>::min(), false},
        {"null output", false, false, true, 16, false},
        {"null output and handle", true, false, true, 16, false},
        {"null input", false, true, false, 16, true},
        {"null handle", true, false, false, 16, true},
        {"null handle and input", true, true, false, 16, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto v = make(44100);
        std::vector<float> in(32, 0.7f);
        std::vector<float> out(32, 123.0f);
        vocoder_process(c.null_handle ? nullptr : v.get(), c.null_input ? nullptr : in.data(),
                        c.null_output ? nullptr : out.data(), c.n);
        for (int32_t i = 0; i < 32; ++i) {
            const bool written = c.expect_zeros && i < c.n;
            EXPECT_EQ(out[i], written ? 0.0f : 123.0f) << "sample " << i;
        }
        // The stream only moves when samples were really taken.
        EXPECT_EQ(v->sample_counter, 0u);
    }
}

struct RatioCase {
    float set;
    float expect;
};

// Finite ratios are clamped to 0.25…4, so zero, negatives and denormals become 0.25. Infinities
// and NaN leave the ratio as it was.
TEST(VocoderSettings, RatioIsClampedAndNonFiniteRatiosAreIgnored) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const RatioCase cases[] = {
        {0.1f, 0.25f},  {10.0f, 4.0f},   {0.25f, 0.25f},  {4.0f, 4.0f},
        {1.5f, 1.5f},   {0.0f, 0.25f},   {-2.0f, 0.25f},  {-0.0f, 0.25f},
        {1e-40f, 0.25f}, {3.4e38f, 4.0f}, {-3.4e38f, 0.25f}, {inf, 0.7f},
        {-inf, 0.7f},   {nan, 0.7f},     {-nan, 0.7f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.set);
        auto v = make(44100);
        // Setting 0.7 first means an ignored value shows up as 0.7 rather than as the default 1.
        vocoder_set_ratio(v.get(), 0.7f);
        vocoder_set_ratio(v.get(), c.set);
        EXPECT_EQ(v->ratio, c.expect);
    }
}

// Reset clears the stream, but mode, ratio and stagger stay. Any nonzero mode, -1 included,
// selects the fixed lifter.
TEST(VocoderSettings, ModeAndRatioAndStaggerSurviveReset) {
    auto v = make(44100);
    vocoder_set_mode(v.get(), 7);
    EXPECT_TRUE(v->fixed_lifter);
    vocoder_set_ratio(v.get(), 1.5f);
    vocoder_set_stagger(v.get(), 1, 2);
    auto x = sine(440, 44100, 5000);
    run(v.get(), x);
    vocoder_reset(v.get());
    EXPECT_TRUE(v->fixed_lifter);
    EXPECT_EQ(v->ratio, 1.5f);
    // Stagger index 1 of 2 at 44100 is 1 × 512 / 2 = 256. Reset restarts sample_counter at this
    // offset, not at 0.
    EXPECT_EQ(v->stagger_offset, 256u);
    EXPECT_EQ(v->sample_counter, 256u);
    EXPECT_FALSE(v->has_previous);
    vocoder_set_mode(v.get(), 0);
    EXPECT_FALSE(v->fixed_lifter);
    vocoder_set_mode(v.get(), -1);
    EXPECT_TRUE(v->fixed_lifter);
}

struct StaggerCase {
    double rate;
    int32_t index;
    int32_t count;
    uint64_t offset;
};

// The table fits offset = (index mod count) × hop / count, rounded down, with 0 for a negative
// index or a count below 1. Examples: 2 of 3 at 44100 is 1024 / 3 = 341; imax - 1 of imax is just
// under 512, so 511; 1 of 2 at 96000 (hop 1024) is 512.
TEST(VocoderStagger, OffsetsResetTheStreamAndMoveTheFirstFrame) {
    const int32_t imax = std::numeric_limits<int32_t>::max();
    const int32_t imin = std::numeric_limits<int32_t>::min();
    const StaggerCase cases[] = {
        {44100, 1, 2, 256},   {44100, 3, 2, 256},      {44100, -3, 2, 0},
        {44100, 5, 0, 0},     {44100, 3, 4, 384},      {44100, 0, 1, 0},
        {44100, 2, 3, 341},   {44100, 7, -1, 0},       {44100, imin, 2, 0},
        {44100, imax, imax, 0}, {44100, imax - 1, imax, 511}, {44100, 1, imin, 0},
        {96000, 1, 2, 512},   {96000, 3, 4, 768},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " " << c.index << "/" << c.count);
        auto v = make(c.rate);
        vocoder_set_ratio(v.get(), 1.3f);
        // Dirty the stream first, so the reset is visible.
        auto x = noise(3000, 7);
        auto y = run(v.get(), x);
        ASSERT_TRUE(v->has_previous);
        // The stagger call must clear both rings, has_previous and previous_hfc, and restart the
        // counter at the offset.
        vocoder_set_stagger(v.get(), c.index, c.count);
        EXPECT_EQ(v->stagger_offset, c.offset);
        EXPECT_LT(v->stagger_offset, v->hop);
        EXPECT_EQ(v->sample_counter, c.offset);
        EXPECT_FALSE(v->has_previous);
        EXPECT_EQ(v->previous_hfc, 0.0f);
        for (uint64_t i = 0; i < v->window_length; ++i) {
            ASSERT_EQ(v->input_ring[i], 0.0f);
            ASSERT_EQ(v->output_ring[i], 0.0f);
        }
        // The first frame runs after H - offset samples (H when the offset is 0).
        const uint64_t wait = c.offset == 0 ? v->hop : v->hop - c.offset;
        // wait - 1 samples stop just short of the frame boundary. The single sample after them
        // must be the one that runs the frame.
        std::vector<float> one(wait - 1, 0.5f), out(wait - 1);
        v->process(one.data(), one.size(), out.data(), out.size());
        EXPECT_FALSE(v->has_previous);
        float s = 0.5f, o = 0.0f;
        v->process(&s, 1, &o, 1);
        EXPECT_TRUE(v->has_previous);
        // Latency does not depend on the offset.
        EXPECT_EQ(vocoder_latency(v.get()), static_cast<int32_t>(v->window_length) - 1);
    }
}

}  // namespace
