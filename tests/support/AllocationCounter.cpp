/*
 * Counts allocations, frees and mutex locks per thread by defining malloc, calloc, realloc, the
 * aligned allocators, free and pthread_mutex_lock in the test binary itself. Each bumps a
 * thread_local counter and forwards to glibc's __libc_ entry points, or for the lock to the next
 * pthread_mutex_lock that dlsym finds. An AllocationCounter snapshots the calling thread's
 * counters when it is built and reports differences from them, so it sees only its own thread.
 * failAllocationsFrom sets a per-thread size from which malloc, calloc and realloc return null.
 * Under address or thread sanitizers none of this is compiled, and isCounting returns false.
 */
#include "AllocationCounter.h"

#include <cstddef>
#include <dlfcn.h>
#include <pthread.h>

namespace
{
// Being thread_local, these counters never see other threads' work.
thread_local std::int64_t threadAllocations = 0;
thread_local std::int64_t threadFrees = 0;
thread_local std::int64_t threadLocks = 0;
thread_local std::size_t failingSize = 0;
} // namespace

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
bool AllocationCounter::isCounting() { return false; }
#else
bool AllocationCounter::isCounting() { return true; }

// Zero turns failing off. With failingSize 4096, malloc(4096) fails but malloc(4095) does not.
static bool mustFail (std::size_t size) { return failingSize != 0 && size >= failingSize; }

extern "C"
{
void* __libc_malloc (std::size_t);
void* __libc_calloc (std::size_t, std::size_t);
void* __libc_realloc (void*, std::size_t);
void* __libc_memalign (std::size_t, std::size_t);
void __libc_free (void*);

void* malloc (std::size_t size) { ++threadAllocations; return mustFail (size) ? nullptr : __libc_malloc (size); }
void* calloc (std::size_t n, std::size_t size) { ++threadAllocations; return mustFail (n * size) ? nullptr : __libc_calloc (n, size); }
void* realloc (void* p, std::size_t size) { ++threadAllocations; return mustFail (size) ? nullptr : __libc_realloc (p, size); }
void* memalign (std::size_t alignment, std::size_t size) { ++threadAllocations; return __libc_memalign (alignment, size); }
void* aligned_alloc (std::size_t alignment, std::size_t size) { ++threadAllocations; return __libc_memalign (alignment, size); }

int posix_memalign (void** result, std::size_t alignment, std::size_t size)
{
    ++threadAllocations;
    *result = __libc_memalign (alignment, size);
    return *result != nullptr ? 0 : 12; // ENOMEM
}

void free (void* p)
{
    // Freeing null is a no-op, so it is not counted.
    if (p != nullptr)
        ++threadFrees;
    __libc_free (p);
}

using MutexLock = int (*) (pthread_mutex_t*);
static MutexLock realMutexLock = nullptr;

// Constructor priority 101 runs this early among static constructors.
__attribute__ ((constructor (101))) static void findRealMutexLock()
{
    realMutexLock = reinterpret_cast<MutexLock> (dlsym (RTLD_NEXT, "pthread_mutex_lock"));
}

int pthread_mutex_lock (pthread_mutex_t* m)
{
    ++threadLocks;
    // A lock taken before that constructor has run looks up the real function on the spot.
    if (realMutexLock == nullptr)
        findRealMutexLock();
    return realMutexLock (m);
}
}
#endif

AllocationCounter::AllocationCounter()
    : startAllocations (threadAllocations), startFrees (threadFrees), startLocks (threadLocks) {}

std::int64_t AllocationCounter::allocations() const { return threadAllocations - startAllocations; }
std::int64_t AllocationCounter::frees() const { return threadFrees - startFrees; }
std::int64_t AllocationCounter::locks() const { return threadLocks - startLocks; }
void AllocationCounter::failAllocationsFrom (std::size_t bytes) { failingSize = bytes; }
