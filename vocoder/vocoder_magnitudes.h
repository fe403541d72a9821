// The frame's magnitude pass over its first bins, in the fastest form the
// processor runs: magnitude[k] of each complex bin, with per lane
// l = k mod 4 the largest magnitude (a NaN never wins) and the sum of
// (k x m) x m. Every form gives identical results.
#pragma once

#include <cstdint>

// spectrum holds B4 interleaved (re, im) pairs, B4 a multiple of 4. max_parts and
// hfc_parts receive the four lanes' largest magnitude and sum.
// with_avx: the processor runs AVX code (ignored where no AVX form is built).
void vocoder_magnitudes(const float* spectrum, float* magnitude, std::uint64_t B4, float* max_parts,
                        float* hfc_parts, bool with_avx);

// The processor runs the AVX form.
bool vocoder_avx_supported();

#if defined(VOCODER_AVX_DISPATCH)
// The loop built for AVX (vocoder_magnitudes_avx.cpp).
void vocoder_magnitudes_avx(const float* spectrum, float* magnitude, std::uint64_t B4, float* max_parts,
                            float* hfc_parts);
#endif
