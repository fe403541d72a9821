#include "vocoder_object.h"

#include <fftw3.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__SSE2__) && defined(__GNUC__) && defined(__x86_64__)
// Some loops also have an AVX version, chosen at run time.
#define VOCODER_AVX_DISPATCH 1
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

namespace {

constexpr float kPi = 3.1415927f;
constexpr float kTwoPi = 6.2831855f;

// FFTW's planner (plan creation and destruction) is not thread-safe; every
// vocoder in the process plans under this one mutex. Executing a plan is
// thread-safe and needs no lock.
std::mutex& planner_mutex() {
    static std::mutex m;
    return m;
}

// Plans for the transform lengths the vocoder uses, measured once and shipped
// with the source. With them loaded, FFTW answers an estimate request with
// these plans wherever the processor runs their code (and with its own
// estimate elsewhere): the plans, and with them the output, never depend on
// timing at run time.
const char kFftWisdom[] =
#include "fft_wisdom.inc"
    ;

// Loads the shipped plans once per process; called under planner_mutex().
void load_fft_wisdom() {
    static bool loaded = false;
    if (loaded) return;
    loaded = true;
    fftwf_import_wisdom_from_string(kFftWisdom);
}

template <typename T>
T* allocate_array(std::uint64_t count) {
    const std::size_t bytes = static_cast<std::size_t>(count) * sizeof(T);
    void* p = fftwf_malloc(bytes > 0 ? bytes : 1);
    if (p == nullptr) std::abort();  // out of memory ends the process
    std::memset(p, 0, bytes);
    return static_cast<T*>(p);
}

template <typename T>
void free_array(T*& p) {
    if (p != nullptr) fftwf_free(p);
    p = nullptr;
}

// Truncation toward zero that saturates at the 64-bit limits; NaN gives 0.
std::int64_t truncate_to_int64(double v) {
    if (!(v == v)) return 0;
    if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (v < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

// Double to float with out-of-range values going to the infinities rather
// than being undefined.
float to_float_saturating(double v) {
    const double m = static_cast<double>(std::numeric_limits<float>::max());
    if (v > m) return std::numeric_limits<float>::infinity();
    if (v < -m) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(v);
}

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

// floorf, exactly, without a library call: below 2^23 in magnitude the
// truncation to an integer is exact and the floor is it or one less; larger
// values, infinities and NaN are their own floor; a zero keeps its sign.
inline float floor_exact(float x) {
    if (!(std::fabs(x) < 8388608.0f)) return x;
    float t = static_cast<float>(static_cast<std::int32_t>(x));
    if (t > x) t -= 1.0f;
    return t == 0.0f ? std::copysign(t, x) : t;
}

// roundf (halves away from zero), exactly, without a library call: below
// 2^23 in magnitude x minus its truncation is exact.
inline float round_exact(float x) {
    if (!(std::fabs(x) < 8388608.0f)) return x;
    float t = static_cast<float>(static_cast<std::int32_t>(x));
    const float rest = x - t;
    if (rest >= 0.5f) t += 1.0f;
    if (rest <= -0.5f) t -= 1.0f;
    return t == 0.0f ? std::copysign(t, x) : t;
}

// The phase a brought into [-pi, pi).
inline float wrap_phase(float a) {
    return a - floor_exact((a + kPi) / kTwoPi) * kTwoPi;
}

#if defined(__SSE2__)
// floor_exact in four lanes, the same steps in each.
inline __m128 floor_exact4(__m128 x) {
    const __m128 sign = _mm_set1_ps(-0.0f);
    const __m128 small = _mm_cmplt_ps(_mm_andnot_ps(sign, x), _mm_set1_ps(8388608.0f));
    __m128 t = _mm_cvtepi32_ps(_mm_cvttps_epi32(x));
    t = _mm_sub_ps(t, _mm_and_ps(_mm_cmpgt_ps(t, x), _mm_set1_ps(1.0f)));
    const __m128 is_zero = _mm_cmpeq_ps(t, _mm_setzero_ps());
    t = _mm_or_ps(_mm_andnot_ps(is_zero, t), _mm_and_ps(is_zero, _mm_and_ps(x, sign)));
    return _mm_or_ps(_mm_and_ps(small, t), _mm_andnot_ps(small, x));
}

// round_exact in four lanes, the same steps in each.
inline __m128 round_exact4(__m128 x) {
    const __m128 sign = _mm_set1_ps(-0.0f);
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 small = _mm_cmplt_ps(_mm_andnot_ps(sign, x), _mm_set1_ps(8388608.0f));
    __m128 t = _mm_cvtepi32_ps(_mm_cvttps_epi32(x));
    const __m128 rest = _mm_sub_ps(x, t);
    t = _mm_add_ps(t, _mm_and_ps(_mm_cmpge_ps(rest, _mm_set1_ps(0.5f)), one));
    t = _mm_sub_ps(t, _mm_and_ps(_mm_cmple_ps(rest, _mm_set1_ps(-0.5f)), one));
    const __m128 is_zero = _mm_cmpeq_ps(t, _mm_setzero_ps());
    t = _mm_or_ps(_mm_andnot_ps(is_zero, t), _mm_and_ps(is_zero, _mm_and_ps(x, sign)));
    return _mm_or_ps(_mm_and_ps(small, t), _mm_andnot_ps(small, x));
}

// wrap_phase in four lanes.
inline __m128 wrap_phase4(__m128 a) {
    const __m128 two_pi = _mm_set1_ps(kTwoPi);
    const __m128 turns = floor_exact4(_mm_div_ps(_mm_add_ps(a, _mm_set1_ps(kPi)), two_pi));
    return _mm_sub_ps(a, _mm_mul_ps(turns, two_pi));
}
#endif

#if defined(__SSE2__)
// Step 3's loop over bins 0 .. B4 - 1, four bins at a time: magnitude[k] as
// hypotf (the square root taken in double, infinities kept), and per lane
// l = k mod 4 the largest magnitude (a NaN never wins) and the sum of
// (k x m) x m. The square roots of the four bins are taken by sqrt4.
template <typename Sqrt4>
inline void magnitudes_4(const float* spec, float* magnitude, std::uint64_t B4, float* max_parts,
                         float* hfc_parts, Sqrt4 sqrt4) {
    const __m128 abs_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    const __m128 inf4 = _mm_set1_ps(std::numeric_limits<float>::infinity());
    __m128 max4 = _mm_setzero_ps();
    __m128 hfc4 = _mm_setzero_ps();
    __m128 k4 = _mm_setr_ps(0.0f, 1.0f, 2.0f, 3.0f);
    const __m128 four = _mm_set1_ps(4.0f);
    for (std::uint64_t k = 0; k < B4; k += 4) {
        const __m128 a = _mm_loadu_ps(spec + 2 * k);      // re0 im0 re1 im1
        const __m128 b = _mm_loadu_ps(spec + 2 * k + 4);  // re2 im2 re3 im3
        const __m128 re = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 im = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
        __m128 m = sqrt4(re, im);
        const __m128 is_inf = _mm_or_ps(_mm_cmpeq_ps(_mm_and_ps(re, abs_mask), inf4),
                                        _mm_cmpeq_ps(_mm_and_ps(im, abs_mask), inf4));
        m = _mm_or_ps(_mm_and_ps(is_inf, inf4), _mm_andnot_ps(is_inf, m));
        _mm_storeu_ps(magnitude + k, m);
        max4 = _mm_max_ps(m, max4);  // m > max ? m : max, so a NaN never wins
        hfc4 = _mm_add_ps(hfc4, _mm_mul_ps(_mm_mul_ps(k4, m), m));
        k4 = _mm_add_ps(k4, four);
    }
    _mm_storeu_ps(max_parts, max4);
    _mm_storeu_ps(hfc_parts, hfc4);
}

// float(sqrt(double(re)^2 + double(im)^2)) in four lanes, two at a time.
inline void magnitudes_sse2(const float* spec, float* magnitude, std::uint64_t B4, float* max_parts,
                            float* hfc_parts) {
    magnitudes_4(spec, magnitude, B4, max_parts, hfc_parts, [](__m128 re, __m128 im) {
        const __m128d re_lo = _mm_cvtps_pd(re), re_hi = _mm_cvtps_pd(_mm_movehl_ps(re, re));
        const __m128d im_lo = _mm_cvtps_pd(im), im_hi = _mm_cvtps_pd(_mm_movehl_ps(im, im));
        const __m128d sq_lo = _mm_sqrt_pd(_mm_add_pd(_mm_mul_pd(re_lo, re_lo), _mm_mul_pd(im_lo, im_lo)));
        const __m128d sq_hi = _mm_sqrt_pd(_mm_add_pd(_mm_mul_pd(re_hi, re_hi), _mm_mul_pd(im_hi, im_hi)));
        return _mm_movelh_ps(_mm_cvtpd_ps(sq_lo), _mm_cvtpd_ps(sq_hi));
    });
}

#if defined(VOCODER_AVX_DISPATCH)
// magnitudes_4 with the four square roots in one AVX instruction, for
// processors that have AVX (chosen at run time): the same IEEE operations on
// the same values, so the results are identical. Written out, because the
// whole loop must be compiled for AVX.
__attribute__((target("avx"))) void magnitudes_avx(const float* spec, float* magnitude, std::uint64_t B4,
                                                   float* max_parts, float* hfc_parts) {
    const __m128 abs_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    const __m128 inf4 = _mm_set1_ps(std::numeric_limits<float>::infinity());
    __m128 max4 = _mm_setzero_ps();
    __m128 hfc4 = _mm_setzero_ps();
    __m128 k4 = _mm_setr_ps(0.0f, 1.0f, 2.0f, 3.0f);
    const __m128 four = _mm_set1_ps(4.0f);
    for (std::uint64_t k = 0; k < B4; k += 4) {
        const __m128 a = _mm_loadu_ps(spec + 2 * k);
        const __m128 b = _mm_loadu_ps(spec + 2 * k + 4);
        const __m128 re = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 im = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
        const __m256d re4 = _mm256_cvtps_pd(re);
        const __m256d im4 = _mm256_cvtps_pd(im);
        __m128 m = _mm256_cvtpd_ps(_mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(re4, re4), _mm256_mul_pd(im4, im4))));
        const __m128 is_inf = _mm_or_ps(_mm_cmpeq_ps(_mm_and_ps(re, abs_mask), inf4),
                                        _mm_cmpeq_ps(_mm_and_ps(im, abs_mask), inf4));
        m = _mm_or_ps(_mm_and_ps(is_inf, inf4), _mm_andnot_ps(is_inf, m));
        _mm_storeu_ps(magnitude + k, m);
        max4 = _mm_max_ps(m, max4);
        hfc4 = _mm_add_ps(hfc4, _mm_mul_ps(_mm_mul_ps(k4, m), m));
        k4 = _mm_add_ps(k4, four);
    }
    _mm_storeu_ps(max_parts, max4);
    _mm_storeu_ps(hfc_parts, hfc4);
}
#endif
#endif

// Gain of a region whose peak at f bins moves to r x f bins: the envelope
// there over the envelope here, limited to [-6.9, 2.3] in natural log.
// The natural-log gain: limited to [-6.9, 2.3].
inline float region_gain_exponent(const float* env, std::uint64_t B, float r, float f) {
    const float top = static_cast<float>(B - 1);
    float pd = r * f;
    if (!(pd > 0.0f)) pd = 0.0f;
    if (pd > top) pd = top;
    const std::uint64_t ia = std::min(static_cast<std::uint64_t>(pd), B - 2);
    const float fa = pd - static_cast<float>(ia);
    const float ed = (1.0f - fa) * env[ia] + fa * env[ia + 1];

    float ps = f;
    if (!(ps > 0.0f)) ps = 0.0f;
    if (ps > top) ps = top;
    const std::uint64_t ib = std::min(static_cast<std::uint64_t>(ps), B - 2);
    const float fb = ps - static_cast<float>(ib);
    const float es = (1.0f - fb) * env[ib] + fb * env[ib + 1];

    float diff = ed - es;
    if (!(diff >= -6.9f)) diff = -6.9f;
    if (diff > 2.3f) diff = 2.3f;
    return diff;
}

inline float region_gain(const float* env, std::uint64_t B, float r, float f) {
    return std::exp(region_gain_exponent(env, B, r, f));
}

#if defined(__SSE2__)
// The envelope at positions x (already in [0, B - 1]) of four lanes,
// interpolated as region_gain_exponent does.
inline __m128 envelope_at4(const float* env, __m128 x, __m128 below_top) {
    const __m128i i4 = _mm_cvttps_epi32(_mm_min_ps(x, below_top));
    alignas(16) std::int32_t i[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(i), i4);
    const __m128 frac = _mm_sub_ps(x, _mm_cvtepi32_ps(i4));
    const __m128 e0 = _mm_setr_ps(env[i[0]], env[i[1]], env[i[2]], env[i[3]]);
    const __m128 e1 = _mm_setr_ps(env[i[0] + 1], env[i[1] + 1], env[i[2] + 1], env[i[3] + 1]);
    return _mm_add_ps(_mm_mul_ps(_mm_sub_ps(_mm_set1_ps(1.0f), frac), e0), _mm_mul_ps(frac, e1));
}

// region_gain_exponent in four lanes.
inline __m128 region_gain_exponent4(const float* env, std::uint64_t B, float r, __m128 f) {
    const __m128 top = _mm_set1_ps(static_cast<float>(B - 1));
    const __m128 below_top = _mm_set1_ps(static_cast<float>(B - 2));
    const __m128 zero = _mm_setzero_ps();
    // x > 0 ? x : 0 (a NaN gives 0), then top < x ? top : x.
    __m128 pd = _mm_mul_ps(_mm_set1_ps(r), f);
    pd = _mm_min_ps(top, _mm_and_ps(_mm_cmpgt_ps(pd, zero), pd));
    const __m128 ps = _mm_min_ps(top, _mm_and_ps(_mm_cmpgt_ps(f, zero), f));
    // min(trunc(x), B - 2) = trunc(min(x, B - 2)) for x in [0, B - 1].
    const __m128 diff = _mm_sub_ps(envelope_at4(env, pd, below_top), envelope_at4(env, ps, below_top));
    const __m128 low = _mm_set1_ps(-6.9f);
    const __m128 keep = _mm_cmpge_ps(diff, low);
    const __m128 raised = _mm_or_ps(_mm_and_ps(keep, diff), _mm_andnot_ps(keep, low));
    return _mm_min_ps(_mm_set1_ps(2.3f), raised);  // 2.3 < x ? 2.3 : x
}
#endif

}  // namespace

std::uint64_t Vocoder::window_length_for_rate(double sample_rate) {
    const double product = 0.042 * sample_rate;
    std::uint64_t m;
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

std::uint64_t Vocoder::window_length_for_request(std::size_t requested) {
    std::uint64_t n = min_window_length;
    while (n < requested && n < max_window_length) n <<= 1;
    return n;
}

Vocoder::Vocoder(double rate, std::size_t requested_window_length) {
    window_length = window_length_for_request(requested_window_length);
    fft_length = 2 * window_length;
    hop = window_length >> 2;
    bins = window_length + 1;

    const std::uint64_t N = window_length, F = fft_length, B = bins;
    input_ring = allocate_array<float>(N);
    output_ring = allocate_array<float>(N);
    window = allocate_array<float>(N);
    time_buffer = allocate_array<float>(F);
    spectrum = allocate_array<VocoderComplex>(B);
    previous_spectrum = allocate_array<VocoderComplex>(B);
    phase = allocate_array<float>(B);
    previous_phase = allocate_array<float>(B);
    phase_stamp = allocate_array<std::uint64_t>(B);
    previous_phase_stamp = allocate_array<std::uint64_t>(B);
    shifted_spectrum = allocate_array<VocoderComplex>(B);
    cepstrum = allocate_array<VocoderComplex>(B);
    magnitude = allocate_array<float>(B);
    // Three more than B: regions fill their rotation four bins at a time.
    rotation = allocate_array<float>(B + 3);
    previous_rotation = allocate_array<float>(B + 3);
    envelope = allocate_array<float>(B);
    log_magnitude = allocate_array<float>(B);
    peaks = allocate_array<std::uint64_t>(B);
    peak_end = allocate_array<std::uint64_t>(B);
    peak_bin = allocate_array<float>(B);
    peak_now = allocate_array<float>(B);
    peak_before = allocate_array<float>(B);
    peak_rotation_before = allocate_array<float>(B);
    peak_rotation = allocate_array<float>(B);
    peak_gain_exponent = allocate_array<float>(B);
    peak_shift = allocate_array<std::int32_t>(B);
    peak_miss = allocate_array<std::uint32_t>(B);

    {
        // Plans come from the shipped wisdom or FFTW's estimate, never from
        // timing: the same build on the same kind of processor always gets
        // the same plans and so the same output, and planning is quick.
        const unsigned flags = FFTW_ESTIMATE;
        std::lock_guard<std::mutex> lock(planner_mutex());
        load_fft_wisdom();
        forward_fft = fftwf_plan_dft_r2c_1d(static_cast<int>(F), time_buffer,
                                            reinterpret_cast<fftwf_complex*>(spectrum), flags);
        inverse_fft = fftwf_plan_dft_c2r_1d(static_cast<int>(F),
                                            reinterpret_cast<fftwf_complex*>(shifted_spectrum),
                                            time_buffer, flags);
    }
    if (forward_fft == nullptr || inverse_fft == nullptr) std::abort();

    const float n_float = static_cast<float>(N);
    for (std::uint64_t k = 0; k < N; ++k) {
        const float a = (static_cast<float>(k) * kTwoPi) / n_float;
        window[k] = 0.5f - 0.5f * std::cos(a);
    }

#if defined(VOCODER_AVX_DISPATCH)
    use_avx = __builtin_cpu_supports("avx");
#endif

    sample_rate = rate;
    ratio = 1.0f;
    sample_counter = stagger_offset = 0;
    previous_hfc = 0.0f;
    fixed_lifter = has_previous = false;
}

Vocoder::~Vocoder() {
    {
        std::lock_guard<std::mutex> lock(planner_mutex());
        if (forward_fft != nullptr) fftwf_destroy_plan(forward_fft);
        if (inverse_fft != nullptr) fftwf_destroy_plan(inverse_fft);
    }
    forward_fft = inverse_fft = nullptr;
    free_array(input_ring);
    free_array(output_ring);
    free_array(window);
    free_array(time_buffer);
    free_array(spectrum);
    free_array(previous_spectrum);
    free_array(phase);
    free_array(previous_phase);
    free_array(phase_stamp);
    free_array(previous_phase_stamp);
    free_array(shifted_spectrum);
    free_array(cepstrum);
    free_array(magnitude);
    free_array(rotation);
    free_array(previous_rotation);
    free_array(envelope);
    free_array(log_magnitude);
    free_array(peaks);
    free_array(peak_end);
    free_array(peak_bin);
    free_array(peak_now);
    free_array(peak_before);
    free_array(peak_rotation_before);
    free_array(peak_rotation);
    free_array(peak_gain_exponent);
    free_array(peak_shift);
    free_array(peak_miss);
}

void Vocoder::forward_transform(float* in, VocoderComplex* out) {
    fftwf_execute_dft_r2c(forward_fft, in, reinterpret_cast<fftwf_complex*>(out));
}

void Vocoder::inverse_transform(VocoderComplex* in, float* out) {
    fftwf_execute_dft_c2r(inverse_fft, reinterpret_cast<fftwf_complex*>(in), out);
}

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
        const std::uint64_t to_frame = hop - (sample_counter & hop_mask);
        const std::uint64_t len = std::min<std::uint64_t>(to_frame, n - i);
        const std::uint64_t at = sample_counter & ring_mask;
        std::memcpy(input_ring + at, input + i, len * sizeof(float));
        const bool completes = len == to_frame;
        const std::uint64_t plain = completes ? len - 1 : len;
        float* out = output + i;
        float* ring = output_ring + at + 1;
        for (std::uint64_t j = 0; j < plain; ++j) out[j] = ring[j];
        std::memset(ring, 0, plain * sizeof(float));
        sample_counter += len;
        if (completes) {
            const std::uint64_t pos = sample_counter & ring_mask;
            process_frame(pos);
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
    return region_gain(env, B, r, f);
}

void Vocoder::process_frame(std::uint64_t s) {
    const std::uint64_t N = window_length, F = fft_length, H = hop, B = bins;
    const std::uint64_t half = N / 2;
    const std::uint64_t o = F - half;

    // 1. Windowed frame, centre sample at index 0, zero padding in between.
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

    // 2. Analysis.
    forward_transform(time_buffer, spectrum);

    // 3. Magnitudes, largest magnitude, high-frequency content. The hfc is
    // summed in four partial sums, bin k into sum k mod 4. The largest
    // magnitude is kept per sum too, which gives exactly the plain maximum
    // (a NaN never wins, and magnitudes are never -0).
    const float inf = std::numeric_limits<float>::infinity();
    float max_parts[4] = {0, 0, 0, 0};
    float hfc_parts[4] = {0, 0, 0, 0};
    auto magnitude_of = [inf](float re, float im) {
        // hypotf as glibc computes it, in double, so that the loop stays inline.
        const float m = static_cast<float>(std::sqrt(static_cast<double>(re) * re + static_cast<double>(im) * im));
        return (std::fabs(re) == inf || std::fabs(im) == inf) ? inf : m;
    };
    const std::uint64_t B4 = B & ~std::uint64_t(3);
#if defined(__SSE2__)
#if defined(VOCODER_AVX_DISPATCH)
    if (use_avx)
        magnitudes_avx(&spectrum[0].re, magnitude, B4, max_parts, hfc_parts);
    else
#endif
        magnitudes_sse2(&spectrum[0].re, magnitude, B4, max_parts, hfc_parts);
#else
    for (std::uint64_t k = 0; k < B4; k += 4) {
        for (std::uint64_t l = 0; l < 4; ++l) {
            const float m = magnitude_of(spectrum[k + l].re, spectrum[k + l].im);
            magnitude[k + l] = m;
            max_parts[l] = m > max_parts[l] ? m : max_parts[l];
            hfc_parts[l] += (static_cast<float>(k + l) * m) * m;
        }
    }
#endif
    for (std::uint64_t k = B4; k < B; ++k) {
        const float m = magnitude_of(spectrum[k].re, spectrum[k].im);
        magnitude[k] = m;
        max_parts[k & 3] = m > max_parts[k & 3] ? m : max_parts[k & 3];
        hfc_parts[k & 3] += (static_cast<float>(k) * m) * m;
    }
    float maxmag = 0.0f;
    for (float m : max_parts) maxmag = m > maxmag ? m : maxmag;
    const float hfc = (hfc_parts[0] + hfc_parts[1]) + (hfc_parts[2] + hfc_parts[3]);

    // 4. Transient test.
    const bool loud = energy / static_cast<float>(N) > 1e-6f;
    const bool onset = hfc > previous_hfc * 4.0f;
    previous_hfc = hfc;
    const bool transient = loud && has_previous && onset;

    // 5./6. A frame without content adds nothing.
    std::memset(shifted_spectrum, 0, B * sizeof(VocoderComplex));
    bool adds_output = false;
    if (maxmag > 0.0f) {
        // 7. Lifter cutoff and its taper.
        const std::int64_t c = lifter_cutoff();
        const float inv_f = 1.0f / static_cast<float>(F);
        float taper[8];
        for (int i = 0; i < 8; ++i) taper[i] = lifter_gain(c - 4 + i, c) * inv_f;
        const std::uint64_t cu = static_cast<std::uint64_t>(c);

        // 8. Log magnitudes with a floor, packed as the first pass's input.
        for (std::uint64_t k = 0; k < B; ++k) {
            const float m = magnitude[k];
            log_magnitude[k] = std::log(m > 1e-9f ? m : 1e-9f);
        }
        {
            std::uint64_t k = 0;
#if defined(__SSE2__)
            const __m128 zero = _mm_setzero_ps();
            for (; k + 4 <= B; k += 4) {
                const __m128 l = _mm_loadu_ps(log_magnitude + k);
                _mm_storeu_ps(&cepstrum[k].re, _mm_unpacklo_ps(l, zero));
                _mm_storeu_ps(&cepstrum[k + 2].re, _mm_unpackhi_ps(l, zero));
            }
#endif
            for (; k < B; ++k) cepstrum[k] = {log_magnitude[k], 0.0f};
        }

        // 9. Three cepstral passes. With every magnitude finite (maxmag is
        // the largest, and a NaN counts as the floor) every log magnitude is
        // finite, and so is every value the passes compute from them.
        const bool finite_logs = maxmag < inf;
        for (int pass = 0; pass < 3; ++pass) {
            inverse_transform(cepstrum, time_buffer);
            float* tb = time_buffer;
            // q = t for t <= F/2, else F - t; gain 1 below c - 4, taper over
            // [c - 4, c + 4), 0 from c + 4 on.
            for (std::uint64_t t = 0; t < cu - 4; ++t) tb[t] = inv_f * tb[t];
            for (std::uint64_t i = 0; i < 8; ++i) tb[cu - 4 + i] = taper[i] * tb[cu - 4 + i];
            if (finite_logs) {
                // 0 x a finite value is a zero whose sign alone differs from
                // plain 0, and the sign of a zero input changes only the sign
                // of zero results in the transforms, which no later step can
                // tell apart (comparisons, expf(+-0) = 1).
                std::memset(tb + cu + 4, 0, (F - 2 * cu - 7) * sizeof(float));
            } else {
                for (std::uint64_t t = cu + 4; t <= F - cu - 4; ++t) tb[t] = 0.0f * tb[t];
            }
            for (std::uint64_t i = 0; i < 8; ++i) {
                const std::uint64_t t = F - (cu - 4 + i);  // q = c - 4 + i
                tb[t] = taper[i] * tb[t];
            }
            for (std::uint64_t t = F - cu + 5; t < F; ++t) tb[t] = inv_f * tb[t];
            forward_transform(time_buffer, cepstrum);
            std::uint64_t k = 0;
            if (pass < 2) {
                // The envelope raises the log magnitudes (a NaN does not),
                // which are at once the next pass's input.
#if defined(__SSE2__)
                const __m128 zero = _mm_setzero_ps();
                for (; k + 4 <= B; k += 4) {
                    const __m128 a = _mm_loadu_ps(&cepstrum[k].re);
                    const __m128 b = _mm_loadu_ps(&cepstrum[k + 2].re);
                    const __m128 e = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
                    // e > l ? e : l, lane by lane
                    const __m128 l = _mm_max_ps(e, _mm_loadu_ps(log_magnitude + k));
                    _mm_storeu_ps(log_magnitude + k, l);
                    _mm_storeu_ps(&cepstrum[k].re, _mm_unpacklo_ps(l, zero));
                    _mm_storeu_ps(&cepstrum[k + 2].re, _mm_unpackhi_ps(l, zero));
                }
#endif
                for (; k < B; ++k) {
                    const float e = cepstrum[k].re;
                    const float l = e > log_magnitude[k] ? e : log_magnitude[k];
                    log_magnitude[k] = l;
                    cepstrum[k] = {l, 0.0f};
                }
            } else {
#if defined(__SSE2__)
                for (; k + 4 <= B; k += 4) {
                    const __m128 a = _mm_loadu_ps(&cepstrum[k].re);
                    const __m128 b = _mm_loadu_ps(&cepstrum[k + 2].re);
                    _mm_storeu_ps(envelope + k, _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
                }
#endif
                for (; k < B; ++k) envelope[k] = cepstrum[k].re;
            }
        }
        // The first two passes' envelopes are never read again: only the
        // third one is kept.

        // 10. Peaks: every bin is tested and written, and the count moves on
        // only for a peak, so the loop does not branch on the spectrum.
        const float thr = maxmag * 1e-5f;
        std::uint64_t count = 0;
        std::uint64_t k = 2;
#if defined(__SSE2__)
        {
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
        }
#endif
        for (; k + 3 <= B; ++k) {
            const float m = magnitude[k];
            const bool is_peak = (m > thr) & (m > magnitude[k - 1]) & (m > magnitude[k - 2]) &
                                 (m >= magnitude[k + 1]) & (m >= magnitude[k + 2]);
            peaks[count] = k;
            count += is_peak ? 1 : 0;
        }

        if (count == 0) {
            std::memset(rotation, 0, B * sizeof(float));
        } else {
            adds_output = true;
            const float a1 = kTwoPi / static_cast<float>(F);
            const float hop_f = static_cast<float>(H);
            const float inv_hop = 1.0f / hop_f;
            const float ratio_less_one = ratio - 1.0f;
            const float bins_f = static_cast<float>(B);
            const std::int64_t bins_i = static_cast<std::int64_t>(B);

            // 11. Regions: each peak's up to the lowest bin before the next
            // peak.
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
            peak_end[count - 1] = B - 1;

            // 12. Per peak: its bin, the rotation its bin had, and its phases
            // now and before. A phase taken in the previous frame is reused;
            // the peaks without one are listed (branch-free) and their
            // previous phases taken afterwards.
            for (std::uint64_t i = 0; i < count; ++i) {
                const std::uint64_t p = peaks[i];
                peak_bin[i] = static_cast<float>(p);
                peak_rotation_before[i] = previous_rotation[p];
            }
            if (has_previous) {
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

            // True frequency, rotation and shift of peak i.
            auto peak_step = [&](std::uint64_t i) {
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
                // (ratio - 1) x f is bounded by the bin count; clamp anyway so
                // the conversion can never overflow.
                float shift_f = round_exact(ratio_less_one * f);
                shift_f = std::max(-bins_f, std::min(bins_f, shift_f));
                peak_shift[i] = static_cast<std::int32_t>(shift_f);
            };
            std::uint64_t i = 0;
#if defined(__SSE2__)
            {
                // Four peaks at a time, each lane the steps of peak_step.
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
                    const __m128 r =
                        transient ? zero
                                  : _mm_add_ps(_mm_mul_ps(_mm_mul_ps(rm1, w), hopv), _mm_loadu_ps(peak_rotation_before + i));
                    _mm_storeu_ps(peak_rotation + i, wrap_phase4(r));
                    const __m128 f = _mm_div_ps(w, a1v);
                    _mm_storeu_ps(peak_gain_exponent + i, region_gain_exponent4(envelope, B, ratio, f));
                    // min(x, B) gives B for a NaN, as std::min(B, x) does.
                    const __m128 shift_f = _mm_max_ps(_mm_min_ps(round_exact4(_mm_mul_ps(rm1, f)), binsv), neg_binsv);
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(peak_shift + i), _mm_cvttps_epi32(shift_f));
                }
            }
#endif
            for (; i < count; ++i) peak_step(i);

            // Gains, and every region's rotation and shift. A region whose
            // bins all move out of range adds nothing: its gain and its
            // cosine and sine are never read, so they are not computed.
            std::uint64_t start = 0;
            for (std::uint64_t i = 0; i < count; ++i) {
                const std::uint64_t end = peak_end[i];
                const float r = peak_rotation[i];
                const std::int64_t shift = peak_shift[i];
#if defined(__SSE2__)
                {
                    // Four bins at a time; a store past the region's end is
                    // written again by the next region, and the last region
                    // ends three bins before the end of the padded array.
                    const __m128 r4 = _mm_set1_ps(r);
                    for (std::uint64_t b = start; b <= end; b += 4) _mm_storeu_ps(rotation + b, r4);
                }
#else
                std::fill(rotation + start, rotation + end + 1, r);
#endif
                const std::int64_t lo = std::max<std::int64_t>(static_cast<std::int64_t>(start), -shift);
                const std::int64_t hi =
                    std::min<std::int64_t>(static_cast<std::int64_t>(end), bins_i - 1 - shift);
                start = end + 1;
                if (lo > hi) continue;
                const float gain = std::exp(peak_gain_exponent[i]);
                const float cg = std::cos(r) * gain;
                const float sg = std::sin(r) * gain;
                std::int64_t b = lo;
#if defined(__SSE2__)
                {
                    // Two bins at a time: (re, im) x cg + (im, re) x (-sg, sg)
                    // rounds exactly as re x cg - im x sg and im x cg + re x sg.
                    const __m128 cg4 = _mm_set1_ps(cg);
                    const __m128 sg4 = _mm_setr_ps(-sg, sg, -sg, sg);
                    for (; b + 1 <= hi; b += 2) {
                        const __m128 x = _mm_loadu_ps(&spectrum[b].re);
                        const __m128 swapped = _mm_shuffle_ps(x, x, _MM_SHUFFLE(2, 3, 0, 1));
                        float* y = &shifted_spectrum[b + shift].re;
                        const __m128 term = _mm_add_ps(_mm_mul_ps(x, cg4), _mm_mul_ps(swapped, sg4));
                        _mm_storeu_ps(y, _mm_add_ps(_mm_loadu_ps(y), term));
                    }
                }
#endif
                for (; b <= hi; ++b) {
                    const VocoderComplex x = spectrum[b];
                    VocoderComplex& y = shifted_spectrum[b + shift];
                    y.re += x.re * cg - x.im * sg;
                    y.im += x.im * cg + x.re * sg;
                }
            }
        }
    } else {
        std::memset(rotation, 0, B * sizeof(float));
    }

    // 13. This frame becomes the previous one.
    std::swap(rotation, previous_rotation);
    std::swap(spectrum, previous_spectrum);
    std::swap(phase, previous_phase);
    std::swap(phase_stamp, previous_phase_stamp);
    ++frame_number;
    has_previous = true;

    // An all-zero output spectrum adds zeros: skip its synthesis.
    if (!adds_output) return;

    // 14. Synthesis.
    shifted_spectrum[0].im = 0.0f;
    shifted_spectrum[B - 1].im = 0.0f;
    inverse_transform(shifted_spectrum, time_buffer);

    // 15. Windowed overlap-add.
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
