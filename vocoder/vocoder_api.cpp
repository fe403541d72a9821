// The plain function interface over Vocoder.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>

#include "vocoder.h"
#include "vocoder_object.h"

extern "C" {

Vocoder* vocoder_create(double sample_rate) {
    try {
        // The window length is computed once here and handed to the constructor; any exception,
        // such as a failed allocation, aborts rather than returning null.
        return new Vocoder(sample_rate, static_cast<std::size_t>(Vocoder::window_length_for_rate(sample_rate)));
    } catch (...) {
        std::abort();  // out of memory ends the process
    }
}

void vocoder_destroy(Vocoder* handle) {
    delete handle;
}

void vocoder_reset(Vocoder* handle) {
    if (handle != nullptr) handle->reset();
}

int32_t vocoder_latency(const Vocoder* handle) {
    if (handle == nullptr) return 0;
    // For example, a 2048-sample window reports 2047.
    return static_cast<int32_t>(handle->window_length) - 1;
}

void vocoder_process(Vocoder* handle, const float* input, float* output, int32_t n) {
    if (n <= 0 || output == nullptr) return;
    const std::size_t count = static_cast<std::size_t>(n);
    if (handle == nullptr || input == nullptr) {
        std::fill(output, output + count, 0.0f);
        return;
    }
    // The same count serves as input and output length, so each call produces exactly n samples.
    handle->process(input, count, output, count);
}

void vocoder_set_stagger(Vocoder* handle, int32_t index, int32_t count) {
    if (handle == nullptr) return;
    // A count below 2 becomes 1 and a negative index 0, which gives offset 0; index 3 of count 2
    // with a hop of 512 gives (1 x 512) / 2 = 256.
    const std::uint64_t c = count >= 2 ? static_cast<std::uint64_t>(count) : 1;
    const std::uint64_t i = index > 0 ? static_cast<std::uint64_t>(index) : 0;
    handle->stagger_offset = ((i % c) * handle->hop) / c;
    // The reset makes the new offset apply from the stream's start.
    handle->reset();
}

void vocoder_set_ratio(Vocoder* handle, float ratio) {
    if (handle == nullptr) return;
    if (!std::isfinite(ratio)) return;
    // Values outside the range clamp; 8 gives 4.
    handle->ratio = std::min(VOCODER_MAX_RATIO, std::max(VOCODER_MIN_RATIO, ratio));
}

void vocoder_set_mode(Vocoder* handle, int32_t on) {
    if (handle == nullptr) return;
    handle->fixed_lifter = on != 0;
}

}  // extern "C"
