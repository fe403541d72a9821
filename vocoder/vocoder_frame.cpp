// The spectral frame, stage by stage: analysis, onset test, envelope, peaks,
// their regions and phases, the shifted spectrum, synthesis.
//
// Every stage rounds exactly as the plain formula it computes: vector code
// does the same IEEE operations lane by lane, and sums kept in partial sums
// are documented where they are made.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "vocoder_exact_math.h"
#include "vocoder_magnitudes.h"
#include "vocoder_object.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

using namespace vocoder_math;

namespace {

// Calls fn(j, ring_index, length) over at most two contiguous runs covering
// ring positions (s + j) mod N for j = 0 .. count - 1, starting at j0.
template <typename Fn>
inline void for_ring_runs(std::uint64_t s, std::uint64_t N, std::uint64_t j0, std::uint64_t count,
                          Fn&& fn) {
    std::uint64_t pos = (s + j0) & (N - 1);
    std::uint64_t first = std::min(count, N - pos);
    fn(j0, pos, first);
    if (first < count) fn(j0 + first, std::uint64_t(0), count - first);
}

#if defined(__SSE2__)
// The real parts of four complex values.
inline __m128 real_parts4(const VocoderComplex* c) {
    const __m128 a = _mm_loadu_ps(&c[0].re);
    const __m128 b = _mm_loadu_ps(&c[2].re);
    return _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
}

// Stores four reals as complex values with zero imaginary parts.
inline void store_real4(VocoderComplex* c, __m128 l) {
    const __m128 zero = _mm_setzero_ps();
    _mm_storeu_ps(&c[0].re, _mm_unpacklo_ps(l, zero));
    _mm_storeu_ps(&c[2].re, _mm_unpackhi_ps(l, zero));
}
#endif

}  // namespace

float Vocoder::window_frame(std::uint64_t s) {
    const std::uint64_t N = window_length, F = fft_length;
    const std::uint64_t half = N / 2;
    const std::uint64_t o = F - half;
    // The energy is summed in eight partial sums, sample j into sum j mod 8:
    // every run starts at a multiple of 8 and has a length that is one,
    // because s is a multiple of the hop.
    std::memset(time_buffer + half, 0, (F - N) * sizeof(float));
    float energy_parts[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    auto frame_run = [&](std::uint64_t j, std::uint64_t r, std::uint64_t len) {
        // j < N/2 lands at o + j, j >= N/2 at j - N/2; runs never straddle N/2
        // because they are split there by the caller.
        float* dst = time_buffer + (j < half ? o + j : j - half);
        const float* src = input_ring + r;
        const float* win = window + j;
        for (std::uint64_t i = 0; i < len; i += 8) {
            for (std::uint64_t l = 0; l < 8; ++l) {
                const float v = src[i + l];
                energy_parts[l] += v * v;
                dst[i + l] = v * win[i + l];
            }
        }
    };
    for_ring_runs(s, N, 0, half, frame_run);
    for_ring_runs(s, N, half, half, frame_run);
    float energy = 0.0f;
    for (float e : energy_parts) energy += e;
    return energy;
}

Vocoder::FrameSummary Vocoder::analyse(std::uint64_t s) {
    FrameSummary summary;
    summary.energy = window_frame(s);
    forward_transform(time_buffer, spectrum);
    measure_magnitudes(summary);
    return summary;
}

void Vocoder::measure_magnitudes(FrameSummary& summary) {
    // The hfc is summed in four partial sums, bin k into sum k mod 4. The
    // largest magnitude is kept per sum too, which gives exactly the plain
    // maximum (a NaN never wins, and magnitudes are never -0).
    const std::uint64_t B = bins;
    float max_parts[4] = {0, 0, 0, 0};
    float hfc_parts[4] = {0, 0, 0, 0};
    const std::uint64_t B4 = B & ~std::uint64_t(3);
    vocoder_magnitudes(&spectrum[0].re, magnitude, B4, max_parts, hfc_parts, use_avx);
    for (std::uint64_t k = B4; k < B; ++k) {
        const float m = magnitude_of(spectrum[k].re, spectrum[k].im);
        magnitude[k] = m;
        max_parts[k & 3] = m > max_parts[k & 3] ? m : max_parts[k & 3];
        hfc_parts[k & 3] += (static_cast<float>(k) * m) * m;
    }
    float maxmag = 0.0f;
    for (float m : max_parts) maxmag = m > maxmag ? m : maxmag;
    summary.max_magnitude = maxmag;
    summary.hfc = (hfc_parts[0] + hfc_parts[1]) + (hfc_parts[2] + hfc_parts[3]);
}

bool Vocoder::detect_onset(const FrameSummary& summary) {
    const bool loud = summary.energy / static_cast<float>(window_length) > 1e-6f;
    const bool onset = summary.hfc > previous_hfc * 4.0f;
    previous_hfc = summary.hfc;
    return loud && has_previous && onset;
}

void Vocoder::estimate_envelope(float max_magnitude) {
    const std::int64_t c = lifter_cutoff();
    const float inv_f = 1.0f / static_cast<float>(fft_length);
    float taper[8];
    for (int i = 0; i < 8; ++i) taper[i] = lifter_gain(c - 4 + i, c) * inv_f;

    take_log_magnitudes();
    // With every magnitude finite (max_magnitude is the largest, and a NaN
    // counts as the floor) every log magnitude is finite, and so is every
    // value the passes compute from them.
    const bool finite_logs = max_magnitude < std::numeric_limits<float>::infinity();
    for (int pass = 0; pass < 3; ++pass) {
        inverse_transform(cepstrum, time_buffer);
        lift_cepstrum(static_cast<std::uint64_t>(c), taper, finite_logs);
        forward_transform(time_buffer, cepstrum);
        // The first two passes' envelopes are never read again: only the
        // third one is kept.
        if (pass < 2) {
            raise_log_magnitudes();
        } else {
            keep_envelope();
        }
    }
}

// Log magnitudes with a floor, packed as the first pass's input.
void Vocoder::take_log_magnitudes() {
    const std::uint64_t B = bins;
    for (std::uint64_t k = 0; k < B; ++k) {
        const float m = magnitude[k];
        log_magnitude[k] = std::log(m > 1e-9f ? m : 1e-9f);
    }
    std::uint64_t k = 0;
#if defined(__SSE2__)
    for (; k + 4 <= B; k += 4) store_real4(cepstrum + k, _mm_loadu_ps(log_magnitude + k));
#endif
    for (; k < B; ++k) cepstrum[k] = {log_magnitude[k], 0.0f};
}

// Scales the real cepstrum in time_buffer by the lifter over quefrency
// q = t for t <= F/2, else F - t (taper already holds the lifter's gains
// times 1/F over [c - 4, c + 4)): gain 1 below c - 4, the taper, 0 from
// c + 4 on.
void Vocoder::lift_cepstrum(std::uint64_t cu, const float* taper, bool finite_logs) {
    const std::uint64_t F = fft_length;
    const float inv_f = 1.0f / static_cast<float>(F);
    float* tb = time_buffer;
    for (std::uint64_t t = 0; t < cu - 4; ++t) tb[t] = inv_f * tb[t];
    for (std::uint64_t i = 0; i < 8; ++i) tb[cu - 4 + i] = taper[i] * tb[cu - 4 + i];
    if (finite_logs) {
        // 0 x a finite value is a zero whose sign alone differs from plain
        // 0, and the sign of a zero input changes only the sign of zero
        // results in the transforms, which nothing later can tell apart
        // (comparisons, expf(+-0) = 1).
        std::memset(tb + cu + 4, 0, (F - 2 * cu - 7) * sizeof(float));
    } else {
        for (std::uint64_t t = cu + 4; t <= F - cu - 4; ++t) tb[t] = 0.0f * tb[t];
    }
    for (std::uint64_t i = 0; i < 8; ++i) {
        const std::uint64_t t = F - (cu - 4 + i);  // q = c - 4 + i
        tb[t] = taper[i] * tb[t];
    }
    for (std::uint64_t t = F - cu + 5; t < F; ++t) tb[t] = inv_f * tb[t];
}

// The envelope in cepstrum raises the log magnitudes (a NaN does not), which
// are at once the next pass's input.
void Vocoder::raise_log_magnitudes() {
    const std::uint64_t B = bins;
    std::uint64_t k = 0;
#if defined(__SSE2__)
    for (; k + 4 <= B; k += 4) {
        // e > l ? e : l, lane by lane
        const __m128 l = _mm_max_ps(real_parts4(cepstrum + k), _mm_loadu_ps(log_magnitude + k));
        _mm_storeu_ps(log_magnitude + k, l);
        store_real4(cepstrum + k, l);
    }
#endif
    for (; k < B; ++k) {
        const float e = cepstrum[k].re;
        const float l = e > log_magnitude[k] ? e : log_magnitude[k];
        log_magnitude[k] = l;
        cepstrum[k] = {l, 0.0f};
    }
}

// The last pass's envelope, from cepstrum into envelope.
void Vocoder::keep_envelope() {
    const std::uint64_t B = bins;
    std::uint64_t k = 0;
#if defined(__SSE2__)
    for (; k + 4 <= B; k += 4) _mm_storeu_ps(envelope + k, real_parts4(cepstrum + k));
#endif
    for (; k < B; ++k) envelope[k] = cepstrum[k].re;
}

// Every bin is tested and written, and the count moves on only for a peak,
// so the loop does not branch on the spectrum.
std::uint64_t Vocoder::find_peaks(float max_magnitude) {
    const std::uint64_t B = bins;
    const float thr = max_magnitude * 1e-5f;
    std::uint64_t count = 0;
    std::uint64_t k = 2;
#if defined(__SSE2__)
    // Four bins tested at once, taken in ascending order.
    const __m128 thr4 = _mm_set1_ps(thr);
    for (; k + 3 + 3 <= B; k += 4) {
        const __m128 m = _mm_loadu_ps(magnitude + k);
        const __m128 test = _mm_and_ps(
            _mm_and_ps(_mm_and_ps(_mm_cmpgt_ps(m, thr4), _mm_cmpgt_ps(m, _mm_loadu_ps(magnitude + k - 1))),
                       _mm_and_ps(_mm_cmpgt_ps(m, _mm_loadu_ps(magnitude + k - 2)),
                                  _mm_cmpge_ps(m, _mm_loadu_ps(magnitude + k + 1)))),
            _mm_cmpge_ps(m, _mm_loadu_ps(magnitude + k + 2)));
        // Each bin is written, the count moves on by its bit.
        const unsigned mask = static_cast<unsigned>(_mm_movemask_ps(test));
        peaks[count] = k;
        count += mask & 1u;
        peaks[count] = k + 1;
        count += (mask >> 1) & 1u;
        peaks[count] = k + 2;
        count += (mask >> 2) & 1u;
        peaks[count] = k + 3;
        count += mask >> 3;
    }
#endif
    for (; k + 3 <= B; ++k) {
        const float m = magnitude[k];
        const bool is_peak = (m > thr) & (m > magnitude[k - 1]) & (m > magnitude[k - 2]) &
                             (m >= magnitude[k + 1]) & (m >= magnitude[k + 2]);
        peaks[count] = k;
        count += is_peak ? 1 : 0;
    }
    return count;
}

// Each peak's region reaches up to the lowest bin before the next peak (the
// first of equals), at least one bin past the peak; the last one to the end.
void Vocoder::find_regions(std::uint64_t count) {
    for (std::uint64_t i = 0; i + 1 < count; ++i) {
        const std::uint64_t p = peaks[i];
        const std::uint64_t next = peaks[i + 1];
        // lowest holds magnitude[candidate]; selects, not branches.
        std::uint64_t candidate = p;
        float lowest = magnitude[p];
        for (std::uint64_t b = p + 1; b < next; ++b) {
            const float m = magnitude[b];
            const bool lower = lowest > m;
            candidate = lower ? b : candidate;
            lowest = lower ? m : lowest;
        }
        peak_end[i] = candidate != p ? candidate : p + 1;
    }
    peak_end[count - 1] = bins - 1;
}

// A phase taken in the previous frame is reused; the peaks without one are
// listed (branch-free) and their previous phases taken afterwards.
void Vocoder::take_peak_phases(std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t p = peaks[i];
        peak_bin[i] = static_cast<float>(p);
        peak_rotation_before[i] = previous_rotation[p];
    }
    if (!has_previous) return;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t p = peaks[i];
        const float now = std::atan2(spectrum[p].im, spectrum[p].re);
        phase[p] = now;
        phase_stamp[p] = frame_number;
        peak_now[i] = now;
    }
    std::uint64_t misses = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t p = peaks[i];
        peak_before[i] = previous_phase[p];
        peak_miss[misses] = static_cast<std::uint32_t>(i);
        misses += previous_phase_stamp[p] == frame_number - 1 ? 0 : 1;
    }
    for (std::uint64_t j = 0; j < misses; ++j) {
        const std::uint64_t p = peaks[peak_miss[j]];
        peak_before[peak_miss[j]] = std::atan2(previous_spectrum[p].im, previous_spectrum[p].re);
    }
}

void Vocoder::advance_peaks(std::uint64_t count, bool transient) {
    const std::uint64_t B = bins;
    const float a1 = kTwoPi / static_cast<float>(fft_length);
    const float hop_f = static_cast<float>(hop);
    const float inv_hop = 1.0f / hop_f;
    const float ratio_less_one = ratio - 1.0f;
    const float bins_f = static_cast<float>(B);
    std::uint64_t i = 0;
#if defined(__SSE2__)
    // Four peaks at a time, each lane the operations of the scalar loop below.
    const __m128 a1v = _mm_set1_ps(a1);
    const __m128 hopv = _mm_set1_ps(hop_f);
    const __m128 inv_hopv = _mm_set1_ps(inv_hop);
    const __m128 rm1 = _mm_set1_ps(ratio_less_one);
    const __m128 binsv = _mm_set1_ps(bins_f);
    const __m128 neg_binsv = _mm_set1_ps(-bins_f);
    const __m128 zero = _mm_setzero_ps();
    for (; i + 4 <= count; i += 4) {
        __m128 w = _mm_mul_ps(_mm_loadu_ps(peak_bin + i), a1v);
        if (has_previous) {
            const __m128 advance = _mm_sub_ps(_mm_loadu_ps(peak_now + i), _mm_loadu_ps(peak_before + i));
            const __m128 d = wrap_phase4(_mm_sub_ps(advance, _mm_mul_ps(w, hopv)));
            w = _mm_add_ps(w, _mm_mul_ps(d, inv_hopv));
        }
        w = _mm_and_ps(_mm_cmpgt_ps(w, zero), w);  // a NaN gives 0
        const __m128 r = transient
                             ? zero
                             : _mm_add_ps(_mm_mul_ps(_mm_mul_ps(rm1, w), hopv), _mm_loadu_ps(peak_rotation_before + i));
        _mm_storeu_ps(peak_rotation + i, wrap_phase4(r));
        const __m128 f = _mm_div_ps(w, a1v);
        _mm_storeu_ps(peak_gain_exponent + i, region_gain_exponent4(envelope, B, ratio, f));
        // min(x, B) gives B for a NaN, as std::min(B, x) does.
        const __m128 shift_f = _mm_max_ps(_mm_min_ps(round_exact4(_mm_mul_ps(rm1, f)), binsv), neg_binsv);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(peak_shift + i), _mm_cvttps_epi32(shift_f));
    }
#endif
    for (; i < count; ++i) {
        // The true frequency w from the phase advance since the previous frame.
        float w = peak_bin[i] * a1;
        if (has_previous) {
            const float d = wrap_phase((peak_now[i] - peak_before[i]) - w * hop_f);
            w = w + d * inv_hop;  // H is a power of two: exactly d / H
        }
        if (!(w > 0.0f)) w = 0.0f;
        const float r = transient ? 0.0f : (ratio_less_one * w) * hop_f + peak_rotation_before[i];
        peak_rotation[i] = wrap_phase(r);
        const float f = w / a1;
        peak_gain_exponent[i] = region_gain_exponent(envelope, B, ratio, f);
        // (ratio - 1) x f is bounded by the bin count; clamp anyway so the
        // conversion can never overflow.
        float shift_f = round_exact(ratio_less_one * f);
        shift_f = std::max(-bins_f, std::min(bins_f, shift_f));
        peak_shift[i] = static_cast<std::int32_t>(shift_f);
    }
}

// rotation[start .. end] = r.
void Vocoder::fill_rotation(std::uint64_t start, std::uint64_t end, float r) {
#if defined(__SSE2__)
    // Four bins at a time; a store past the region's end is written again by
    // the next region, and the last region ends three bins before the end of
    // the padded array.
    const __m128 r4 = _mm_set1_ps(r);
    for (std::uint64_t b = start; b <= end; b += 4) _mm_storeu_ps(rotation + b, r4);
#else
    std::fill(rotation + start, rotation + end + 1, r);
#endif
}

// Bins lo .. hi of spectrum, rotated by (cg, sg) = gain x (cos r, sin r),
// added into shifted_spectrum shift bins away.
void Vocoder::add_region(std::int64_t lo, std::int64_t hi, std::int64_t shift, float cg, float sg) {
    std::int64_t b = lo;
#if defined(__SSE2__)
    // Two bins at a time: (re, im) x cg + (im, re) x (-sg, sg) rounds exactly
    // as re x cg - im x sg and im x cg + re x sg.
    const __m128 cg4 = _mm_set1_ps(cg);
    const __m128 sg4 = _mm_setr_ps(-sg, sg, -sg, sg);
    for (; b + 1 <= hi; b += 2) {
        const __m128 x = _mm_loadu_ps(&spectrum[b].re);
        const __m128 swapped = _mm_shuffle_ps(x, x, _MM_SHUFFLE(2, 3, 0, 1));
        float* y = &shifted_spectrum[b + shift].re;
        const __m128 term = _mm_add_ps(_mm_mul_ps(x, cg4), _mm_mul_ps(swapped, sg4));
        _mm_storeu_ps(y, _mm_add_ps(_mm_loadu_ps(y), term));
    }
#endif
    for (; b <= hi; ++b) {
        const VocoderComplex x = spectrum[b];
        VocoderComplex& y = shifted_spectrum[b + shift];
        y.re += x.re * cg - x.im * sg;
        y.im += x.im * cg + x.re * sg;
    }
}

// A region whose bins all move out of range adds nothing: its gain and its
// cosine and sine are never read, so they are not computed.
void Vocoder::shift_regions(std::uint64_t count) {
    const std::int64_t bins_i = static_cast<std::int64_t>(bins);
    std::uint64_t start = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t end = peak_end[i];
        const float r = peak_rotation[i];
        const std::int64_t shift = peak_shift[i];
        fill_rotation(start, end, r);
        const std::int64_t lo = std::max<std::int64_t>(static_cast<std::int64_t>(start), -shift);
        const std::int64_t hi = std::min<std::int64_t>(static_cast<std::int64_t>(end), bins_i - 1 - shift);
        start = end + 1;
        if (lo > hi) continue;
        const float gain = std::exp(peak_gain_exponent[i]);
        add_region(lo, hi, shift, std::cos(r) * gain, std::sin(r) * gain);
    }
}

void Vocoder::end_frame() {
    std::swap(rotation, previous_rotation);
    std::swap(spectrum, previous_spectrum);
    std::swap(phase, previous_phase);
    std::swap(phase_stamp, previous_phase_stamp);
    ++frame_number;
    has_previous = true;
}

void Vocoder::synthesise(std::uint64_t s) {
    const std::uint64_t N = window_length, F = fft_length, B = bins;
    const std::uint64_t half = N / 2;
    const std::uint64_t o = F - half;
    shifted_spectrum[0].im = 0.0f;
    shifted_spectrum[B - 1].im = 0.0f;
    inverse_transform(shifted_spectrum, time_buffer);

    // Windowed overlap-add.
    const float scale = 1.0f / (static_cast<float>(F) * 1.5f);
    auto add_run = [&](std::uint64_t j, std::uint64_t r, std::uint64_t len) {
        const float* src = time_buffer + (j < half ? o + j : j - half);
        const float* win = window + j;
        float* dst = output_ring + r;
        for (std::uint64_t i = 0; i < len; ++i) dst[i] += (src[i] * win[i]) * scale;
    };
    for_ring_runs(s, N, 0, half, add_run);
    for_ring_runs(s, N, half, half, add_run);
}
