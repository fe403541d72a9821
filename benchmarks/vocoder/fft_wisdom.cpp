// Prints FFTW wisdom for the vocoder's transforms: real-to-complex and
// complex-to-real, out of place, on FFTW-allocated arrays, for every
// transform length 2N the vocoder builds from 22.05 kHz to 384 kHz. The
// output, measured once, is what vocoder/fft_wisdom.inc ships, so that the
// plans come from the source and not from timing at run time.
#include <fftw3.h>

#include <cstdio>
#include <cstdlib>

int main() {
    for (int f = 4096; f <= 32768; f *= 2) {
        float* real = fftwf_alloc_real(std::size_t(f));
        fftwf_complex* complex = fftwf_alloc_complex(std::size_t(f / 2 + 1));
        fftwf_plan forward = fftwf_plan_dft_r2c_1d(f, real, complex, FFTW_MEASURE);
        fftwf_plan inverse = fftwf_plan_dft_c2r_1d(f, complex, real, FFTW_MEASURE);
        fftwf_destroy_plan(forward);
        fftwf_destroy_plan(inverse);
        fftwf_free(real);
        fftwf_free(complex);
    }
    char* wisdom = fftwf_export_wisdom_to_string();
    std::fputs(wisdom, stdout);
    std::free(wisdom);
    return 0;
}
