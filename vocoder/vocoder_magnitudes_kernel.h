// The magnitude loop as one template over the way four square roots are
// taken. vocoder_magnitudes.cpp builds it for SSE2 and
// vocoder_magnitudes_avx.cpp builds it once more with AVX enabled; everything
// here has internal linkage and calls no function of another file, so the
// two builds never stand in for each other.
#pragma once

#include <emmintrin.h>

#include <cstdint>
#include <limits>

namespace {

// Bins 0 .. B4 - 1, four at a time: magnitude[k] as hypotf (the square root
// of re^2 + im^2 taken in double by sqrt4, infinities kept), and per lane
// l = k mod 4 the largest magnitude (a NaN never wins) and the sum of
// (k x m) x m.
template <typename Sqrt4>
inline void magnitudes_4(const float* spectrum, float* magnitude, std::uint64_t B4, float* max_parts,
                         float* hfc_parts, Sqrt4 sqrt4) {
    const __m128 abs_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    // A constant, so that no library function is called (and built) here.
    constexpr float inf = std::numeric_limits<float>::infinity();
    const __m128 inf4 = _mm_set1_ps(inf);
    __m128 max4 = _mm_setzero_ps();
    __m128 hfc4 = _mm_setzero_ps();
    __m128 k4 = _mm_setr_ps(0.0f, 1.0f, 2.0f, 3.0f);
    const __m128 four = _mm_set1_ps(4.0f);
    for (std::uint64_t k = 0; k < B4; k += 4) {
        const __m128 a = _mm_loadu_ps(spectrum + 2 * k);      // re0 im0 re1 im1
        const __m128 b = _mm_loadu_ps(spectrum + 2 * k + 4);  // re2 im2 re3 im3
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

}  // namespace
