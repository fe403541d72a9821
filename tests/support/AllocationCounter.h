#pragma once

#include <cstddef>
#include <cstdint>

// Counts heap allocations, frees and mutex locks made by the calling thread while a scope is
// open. The test binaries interpose malloc, free and pthread_mutex_lock to feed it (glibc only;
// under a sanitizer, which interposes them itself, nothing is counted and isCounting() is false).
class AllocationCounter
{
public:
    AllocationCounter();

    std::int64_t allocations() const;
    std::int64_t frees() const;
    std::int64_t locks() const;

    static bool isCounting();

    // Makes every allocation of at least this many bytes on the calling thread fail (0: none do),
    // to show what code does when memory runs out. Only while isCounting().
    static void failAllocationsFrom (std::size_t bytes);

private:
    std::int64_t startAllocations, startFrees, startLocks;
};
