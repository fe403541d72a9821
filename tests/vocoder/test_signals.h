// Signal helpers shared by the vocoder tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <memory>
#include <cstdint>
#include <random>
#include <vector>

#include "FrequencyEstimate.h"  // tests/support: plain C++, no JUCE
#include "vocoder.h"
#include "vocoder_object.h"

namespace vtest {

// Samples before silent_lead stay 0, and the tone then starts at phase 0. For example, n = 10 with
// silent_lead = 4 gives four zeros followed by sin of 0, 1/rate, … 5/rate times 2π·frequency.
inline std::vector<float> sine(double frequency, double rate, std::size_t n, float amplitude = 0.5f,
                               std::size_t silent_lead = 0) {
    std::vector<float> x(n, 0.0f);
    for (std::size_t i = silent_lead; i < n; ++i) {
        const double t = static_cast<double>(i - silent_lead) / rate;
        x[i] = amplitude * static_cast<float>(std::sin(2.0 * M_PI * frequency * t));
    }
    return x;
}

// The same seed always yields the same sequence, uniform between -amplitude and amplitude.
inline std::vector<float> noise(std::size_t n, unsigned seed, float amplitude = 0.3f) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> d(-amplitude, amplitude);
    std::vector<float> x(n);
    for (auto& v : x) v = d(gen);
    return x;
}

// The result keeps the length of a: samples of b past the end of a are dropped, and a's tail past
// the end of b is left as it was.
inline std::vector<float> add(std::vector<float> a, const std::vector<float>& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) a[i] += b[i];
    return a;
}

// Feeds x through the handle in blocks of the given size (0: one call).
inline std::vector<float> run(Vocoder* v, const std::vector<float>& x, std::size_t block = 0) {
    std::vector<float> y(x.size(), 0.0f);
    if (block == 0) block = x.size();
    for (std::size_t i = 0; i < x.size(); i += block) {
        // The last block may be shorter. For example, 1000 samples in blocks of 512 make calls of
        // 512 and 488.
        const std::size_t n = std::min(block, x.size() - i);
        vocoder_process(v, x.data() + i, y.data() + i, static_cast<int32_t>(n));
    }
    return y;
}

// Root mean square over [from, to). It needs from < to <= y.size().
inline double rms(const std::vector<float>& y, std::size_t from, std::size_t to) {
    double s = 0.0;
    for (std::size_t i = from; i < to; ++i) s += static_cast<double>(y[i]) * y[i];
    return std::sqrt(s / static_cast<double>(to - from));
}

// Lets VocoderPtr free its handle through vocoder_destroy.
struct VocoderDeleter {
    void operator()(Vocoder* v) const { vocoder_destroy(v); }
};
using VocoderPtr = std::unique_ptr<Vocoder, VocoderDeleter>;

inline VocoderPtr make(double rate) { return VocoderPtr(vocoder_create(rate)); }

}  // namespace vtest
