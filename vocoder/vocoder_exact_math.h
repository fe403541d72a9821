// Exact single-precision helpers of the spectral frame, scalar and in four
// SSE2 lanes: floor and round without library calls, phase wrapping, the
// envelope gain of a region and the magnitude of a bin. Each four-lane
// version does the same IEEE operations on each lane as its scalar version,
// so the two give identical results.
//
// Included by translation units built with the library's base instruction
// set only; a unit built with other flags must not include it (its inline
// functions would then exist in two encodings under one name).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vocoder_math {

constexpr float kPi = 3.1415927f;
constexpr float kTwoPi = 6.2831855f;

// Truncation toward zero that saturates at the 64-bit limits; NaN gives 0.
inline std::int64_t truncate_to_int64(double v) {
    if (!(v == v)) return 0;
    if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (v < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

// Double to float with out-of-range values going to the infinities rather
// than being undefined.
inline float to_float_saturating(double v) {
    const double m = static_cast<double>(std::numeric_limits<float>::max());
    if (v > m) return std::numeric_limits<float>::infinity();
    if (v < -m) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(v);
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

// hypotf as glibc computes it, in double, so that loops over it stay inline;
// an infinite part gives infinity.
inline float magnitude_of(float re, float im) {
    const float inf = std::numeric_limits<float>::infinity();
    const float m = static_cast<float>(std::sqrt(static_cast<double>(re) * re + static_cast<double>(im) * im));
    return (std::fabs(re) == inf || std::fabs(im) == inf) ? inf : m;
}

// Natural log of the gain of a region whose peak at f bins moves to r x f
// bins: the log envelope there minus the log envelope here, limited to
// [-6.9, 2.3].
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

#if defined(__SSE2__)
// floor_exact in four lanes, the same operations in each.
inline __m128 floor_exact4(__m128 x) {
    const __m128 sign = _mm_set1_ps(-0.0f);
    const __m128 small = _mm_cmplt_ps(_mm_andnot_ps(sign, x), _mm_set1_ps(8388608.0f));
    __m128 t = _mm_cvtepi32_ps(_mm_cvttps_epi32(x));
    t = _mm_sub_ps(t, _mm_and_ps(_mm_cmpgt_ps(t, x), _mm_set1_ps(1.0f)));
    const __m128 is_zero = _mm_cmpeq_ps(t, _mm_setzero_ps());
    t = _mm_or_ps(_mm_andnot_ps(is_zero, t), _mm_and_ps(is_zero, _mm_and_ps(x, sign)));
    return _mm_or_ps(_mm_and_ps(small, t), _mm_andnot_ps(small, x));
}

// round_exact in four lanes, the same operations in each.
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

}  // namespace vocoder_math
