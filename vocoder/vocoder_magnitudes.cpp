// The magnitude pass in SSE2 (or plain C++ where SSE2 is missing), and the
// choice of the AVX build at run time.
#include "vocoder_magnitudes.h"

#include "vocoder_exact_math.h"

#if defined(__SSE2__)
#include "vocoder_magnitudes_kernel.h"
#endif

// Returns true only in builds with VOCODER_AVX_DISPATCH and only when the running processor
// reports AVX; every other build answers false, so callers stay on the SSE2 or plain loop.
bool vocoder_avx_supported() {
#if defined(VOCODER_AVX_DISPATCH)
    return __builtin_cpu_supports("avx");
#else
    return false;
#endif
}

void vocoder_magnitudes(const float* spectrum, float* magnitude, std::uint64_t B4, float* max_parts,
                        float* hfc_parts, bool with_avx) {
#if defined(VOCODER_AVX_DISPATCH)
    // The AVX loop produces the whole result, so the early return keeps the SSE2 loop from running
    // a second time over the same bins.
    if (with_avx) {
        vocoder_magnitudes_avx(spectrum, magnitude, B4, max_parts, hfc_parts);
        return;
    }
#else
    (void)with_avx;
#endif
#if defined(__SSE2__)
    // float(sqrt(double(re)^2 + double(im)^2)) in four lanes, two at a time.
    magnitudes_4(spectrum, magnitude, B4, max_parts, hfc_parts, [](__m128 re, __m128 im) {
        // Each pair of floats widens to two doubles; movehl brings lanes 2 and 3 down so the same
        // conversion serves them.
        const __m128d re_lo = _mm_cvtps_pd(re), re_hi = _mm_cvtps_pd(_mm_movehl_ps(re, re));
        const __m128d im_lo = _mm_cvtps_pd(im), im_hi = _mm_cvtps_pd(_mm_movehl_ps(im, im));
        const __m128d sq_lo = _mm_sqrt_pd(_mm_add_pd(_mm_mul_pd(re_lo, re_lo), _mm_mul_pd(im_lo, im_lo)));
        const __m128d sq_hi = _mm_sqrt_pd(_mm_add_pd(_mm_mul_pd(re_hi, re_hi), _mm_mul_pd(im_hi, im_hi)));
        // Narrowing each half back to float and joining low to high restores the lane order 0, 1,
        // 2, 3.
        return _mm_movelh_ps(_mm_cvtpd_ps(sq_lo), _mm_cvtpd_ps(sq_hi));
    });
#else
    // Lanes start at zero, as the vector kernel's registers do, so a frame whose magnitudes are
    // all NaN reports 0 as its largest.
    for (int l = 0; l < 4; ++l) max_parts[l] = hfc_parts[l] = 0.0f;
    for (std::uint64_t k = 0; k < B4; k += 4) {
        for (std::uint64_t l = 0; l < 4; ++l) {
            const float m = vocoder_math::magnitude_of(spectrum[2 * (k + l)], spectrum[2 * (k + l) + 1]);
            magnitude[k + l] = m;
            // With m tested first, a NaN m compares false and the old largest value stays.
            max_parts[l] = m > max_parts[l] ? m : max_parts[l];
            // (k x m) is rounded before the second multiply, in the vector kernel's order; bin 5
            // with m = 2 adds (5 x 2) x 2 = 20 to lane 1.
            hfc_parts[l] += (static_cast<float>(k + l) * m) * m;
        }
    }
#endif
}
