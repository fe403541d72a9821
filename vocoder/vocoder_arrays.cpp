#include "vocoder_arrays.h"

#include <fftw3.h>

#include <cstdlib>
#include <cstring>

void* AlignedArrays::allocate(std::size_t bytes) {
    if (count_ == capacity) std::abort();  // more arrays than the owner was made for
    void* p = fftwf_malloc(bytes > 0 ? bytes : 1);
    if (p == nullptr) std::abort();  // out of memory ends the process
    std::memset(p, 0, bytes);
    blocks_[count_++] = p;
    return p;
}

AlignedArrays::~AlignedArrays() {
    for (std::size_t i = count_; i > 0; --i) fftwf_free(blocks_[i - 1]);
}
