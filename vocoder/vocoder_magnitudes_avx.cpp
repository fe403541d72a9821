// The magnitude pass built with AVX enabled (this file alone gets -mavx):
// the four square roots in one AVX instruction, the same IEEE operations on
// the same values as the SSE2 build, so the results are identical. Called
// only when the processor runs AVX. Includes nothing with external inline
// functions of the library, so no AVX code can stand in for them elsewhere.
#include <immintrin.h>

#include "vocoder_magnitudes.h"
#include "vocoder_magnitudes_kernel.h"

void vocoder_magnitudes_avx(const float* spectrum, float* magnitude, std::uint64_t B4, float* max_parts,
                            float* hfc_parts) {
    magnitudes_4(spectrum, magnitude, B4, max_parts, hfc_parts, [](__m128 re, __m128 im) {
        const __m256d re4 = _mm256_cvtps_pd(re);
        const __m256d im4 = _mm256_cvtps_pd(im);
        return _mm256_cvtpd_ps(_mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(re4, re4), _mm256_mul_pd(im4, im4))));
    });
}
