// The owner of all of a vocoder's arrays.
//
// Each array is allocated zero-filled in FFTW's alignment when the vocoder
// is built and lives as long as its owner; the vocoder's fields are plain
// pointers into them, so a frame may exchange two fields (this frame's and
// the previous frame's) without copying and without changing what is freed.
#pragma once

#include <cstddef>
#include <cstdint>

class AlignedArrays {
public:
    AlignedArrays() = default;
    ~AlignedArrays();
    AlignedArrays(const AlignedArrays&) = delete;
    AlignedArrays& operator=(const AlignedArrays&) = delete;

    // A new array of count elements, all bits zero, freed with this owner.
    // Message thread (it allocates); out of memory ends the process.
    template <typename T>
    T* make(std::uint64_t count) {
        return static_cast<T*>(allocate(static_cast<std::size_t>(count) * sizeof(T)));
    }

    // The most arrays one owner holds.
    static constexpr std::size_t capacity = 32;

private:
    void* allocate(std::size_t bytes);
    void* blocks_[capacity] = {};
    std::size_t count_ = 0;
};
