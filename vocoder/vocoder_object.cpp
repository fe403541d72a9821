// Construction, streaming and settings of the vocoder object.
#include "vocoder_object.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "vocoder_exact_math.h"
#include "vocoder_magnitudes.h"

using namespace vocoder_math;

// Takes 0.042 x rate samples rounded down, then the smallest power of two from 2048 that reaches
// it, stopping at max_window_length; at 44100 Hz the product 1852.2 leaves 2048, and at 96000 Hz
// 4032 gives 4096.
std::uint64_t Vocoder::window_length_for_rate(double sample_rate) {
    const double product = 0.042 * sample_rate;
    std::uint64_t m;
    // The negated test also sends a NaN rate here, since every comparison with NaN is false.
    if (!(product > 0.0)) {
        m = 0;  // negative, zero or not a number
    } else if (product >= 18446744073709551616.0) {
        m = std::numeric_limits<std::uint64_t>::max();
    } else {
        m = static_cast<std::uint64_t>(product);
    }
    std::uint64_t n = 2048;
    while (n < m && n < max_window_length) n <<= 1;
    return n;
}

// Doubles from 256 until the request is covered or 2^20 is reached, so a request of 1000 gives
// 1024 and 0 gives 256; the result is always a power of two, which the masks in process rely on.
std::uint64_t Vocoder::window_length_for_request(std::size_t requested) {
    std::uint64_t n = min_window_length;
    while (n < requested && n < max_window_length) n <<= 1;
    return n;
}

// Members are built in declaration order, so the sizes exist before the arrays, arrays exists
// before any buffer, and the plans come after the buffers they bind; with N = 1024 this gives F =
// 2048, H = 256 and B = 1025.
Vocoder::Vocoder(double rate, std::size_t requested_window_length)
    : window_length(window_length_for_request(requested_window_length)),
      fft_length(2 * window_length),
      hop(window_length >> 2),
      bins(window_length + 1),
      input_ring(arrays.make<float>(window_length)),
      output_ring(arrays.make<float>(window_length)),
      window(arrays.make<float>(window_length)),
      time_buffer(arrays.make<float>(fft_length)),
      spectrum(arrays.make<VocoderComplex>(bins)),
      previous_spectrum(arrays.make<VocoderComplex>(bins)),
      phase(arrays.make<float>(bins)),
      previous_phase(arrays.make<float>(bins)),
      phase_stamp(arrays.make<std::uint64_t>(bins)),
      previous_phase_stamp(arrays.make<std::uint64_t>(bins)),
      shifted_spectrum(arrays.make<VocoderComplex>(bins)),
      cepstrum(arrays.make<VocoderComplex>(bins)),
      magnitude(arrays.make<float>(bins)),
      // Three more than B: regions fill their rotation four bins at a time.
      rotation(arrays.make<float>(bins + 3)),
      previous_rotation(arrays.make<float>(bins + 3)),
      envelope(arrays.make<float>(bins)),
      log_magnitude(arrays.make<float>(bins)),
      peaks(arrays.make<std::uint64_t>(bins)),
      peak_end(arrays.make<std::uint64_t>(bins)),
      peak_bin(arrays.make<float>(bins)),
      peak_now(arrays.make<float>(bins)),
      peak_before(arrays.make<float>(bins)),
      peak_rotation_before(arrays.make<float>(bins)),
      peak_rotation(arrays.make<float>(bins)),
      peak_gain_exponent(arrays.make<float>(bins)),
      peak_shift(arrays.make<std::int32_t>(bins)),
      peak_miss(arrays.make<std::uint32_t>(bins)),
      forward_fft(FftPlan::forward(fft_length, time_buffer, spectrum)),
      inverse_fft(FftPlan::inverse(fft_length, shifted_spectrum, time_buffer)),
      use_avx(vocoder_avx_supported()),
      sample_rate(rate) {
    const std::uint64_t N = window_length;
    const float n_float = static_cast<float>(N);
    for (std::uint64_t k = 0; k < N; ++k) {
        // Dividing by N rather than N - 1 gives a periodic Hann window: 0 at k = 0 and 1 at k =
        // N/2.
        const float a = (static_cast<float>(k) * kTwoPi) / n_float;
        window[k] = 0.5f - 0.5f * std::cos(a);
    }
}

void Vocoder::forward_transform(float* in, VocoderComplex* out) {
    forward_fft.execute(in, out);
}

void Vocoder::inverse_transform(VocoderComplex* in, float* out) {
    inverse_fft.execute(in, out);
}

// Only the rings and the previous frame's spectrum and rotation are cleared; frame_number keeps
// counting, so the stamps of earlier phases still match no later frame.
void Vocoder::reset() {
    std::memset(input_ring, 0, window_length * sizeof(float));
    std::memset(output_ring, 0, window_length * sizeof(float));
    std::memset(previous_spectrum, 0, bins * sizeof(VocoderComplex));
    std::memset(previous_rotation, 0, bins * sizeof(float));
    sample_counter = stagger_offset;
    has_previous = false;
    previous_hfc = 0.0f;
}

void Vocoder::process(const float* input, std::size_t input_length, float* output,
                      std::size_t output_length) {
    const std::size_t n = std::min(input_length, output_length);
    // Zero length or a null buffer streams nothing; with unequal lengths only the shorter count is
    // streamed.
    if (n == 0 || input == nullptr || output == nullptr) return;
    const std::uint64_t ring_mask = window_length - 1;
    const std::uint64_t hop_mask = hop - 1;
    // Sample by sample: the input goes into the ring, the counter moves on,
    // a frame runs when the counter reaches a multiple of the hop, and the
    // output is taken from (and cleared in) the ring at the counter. Done
    // here in runs up to the next multiple of the hop, which never wrap
    // around the rings; only the run's last sample can complete a hop.
    std::size_t i = 0;
    while (i < n) {
        // Samples left until the counter reaches a multiple of H, from 1 to H; with H = 256 and a
        // counter of 300, 300 & 255 = 44 leaves 212.
        const std::uint64_t to_frame = hop - (sample_counter & hop_mask);
        const std::uint64_t len = std::min<std::uint64_t>(to_frame, n - i);
        // N is a multiple of H and a run stops at or before a multiple of H, so at + len never
        // passes N and the copy never wraps.
        const std::uint64_t at = sample_counter & ring_mask;
        std::memcpy(input_ring + at, input + i, len * sizeof(float));
        const bool completes = len == to_frame;
        // The run's last sample is held back when it completes a hop, because its output must be
        // read after the frame has added into the ring.
        const std::uint64_t plain = completes ? len - 1 : len;
        float* out = output + i;
        // The output for a sample is read one position past where its input was written; since at
        // + len is at most N, the plain reads stay inside the ring.
        float* ring = output_ring + at + 1;
        for (std::uint64_t j = 0; j < plain; ++j) out[j] = ring[j];
        // Cleared slots can be added into again by later frames without keeping old output.
        std::memset(ring, 0, plain * sizeof(float));
        sample_counter += len;
        if (completes) {
            // After the run the counter is a multiple of H and pos is its ring position, wrapping
            // to 0 at N, which is also where the oldest of the last N inputs sits.
            const std::uint64_t pos = sample_counter & ring_mask;
            process_frame(pos);
            // Read only after process_frame, so this sample carries the new frame's contribution.
            out[len - 1] = output_ring[pos];
            output_ring[pos] = 0.0f;
        }
        i += len;
    }
}

float Vocoder::wrap(float a) {
    return wrap_phase(a);
}

float Vocoder::round_half_away(float x) {
    return round_exact(x);
}

// The fixed mode takes rate x 0.0002, so 48000 gives 9; the other mode takes (rate / 250) x 0.5 in
// float, so 48000 gives 96. Results below 8 become 8, and the rest are limited to F/4.
std::int64_t Vocoder::lifter_cutoff() const {
    std::int64_t c0;
    if (fixed_lifter) {
        c0 = truncate_to_int64(sample_rate * 0.0002);
    } else {
        const float rate = to_float_saturating(sample_rate);
        c0 = truncate_to_int64(static_cast<double>((rate / 250.0f) * 0.5f));
    }
    const std::int64_t limit = static_cast<std::int64_t>(fft_length / 4);
    if (c0 < 8) return 8;
    return std::min(c0, limit);
}

float Vocoder::lifter_gain(std::int64_t q, std::int64_t c) {
    if (q < c - 4) return 1.0f;
    if (q >= c + 4) return 0.0f;
    return std::sin((static_cast<float>(q - c) * (-kPi)) * 0.125f) * 0.5f + 0.5f;
}

float Vocoder::envelope_gain(const float* env, std::uint64_t B, float r, float f) {
    // region_gain_exponent returns the gain as a natural log, so exp turns it back into a linear
    // factor.
    return std::exp(region_gain_exponent(env, B, r, f));
}

void Vocoder::process_frame(std::uint64_t s) {
    // The onset test runs on every frame, silent ones included, so the stored hfc always belongs
    // to the frame just before.
    const FrameSummary summary = analyse(s);
    const bool transient = detect_onset(summary);

    // A frame without content, or without peaks, adds nothing.
    std::memset(shifted_spectrum, 0, bins * sizeof(VocoderComplex));
    // The peak stages add into shifted_spectrum, so it must be zeroed before they run.
    std::uint64_t count = 0;
    if (summary.max_magnitude > 0.0f) {
        estimate_envelope(summary.max_magnitude);
        count = find_peaks(summary.max_magnitude);
    }
    if (count > 0) {
        find_regions(count);
        take_peak_phases(count);
        advance_peaks(count, transient);
        shift_regions(count);
    } else {
        // With no peaks, rotation is zeroed so that the next frame's previous rotation, after the
        // exchange in end_frame, is zero.
        std::memset(rotation, 0, bins * sizeof(float));
    }
    // Runs on every frame, so the spectra and phases are exchanged even when no output is made.
    end_frame();
    // An all-zero output spectrum adds zeros: its synthesis is skipped.
    if (count > 0) synthesise(s);
}
