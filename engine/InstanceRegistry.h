#pragma once

#include <atomic>
#include <mutex>
#include <vector>

namespace vellora
{

class VelloraProcessor;

// The process-wide list of live processors, their instance numbers and the tracks version.
//
// Threads and lock: any thread. lock guards the list only; walks copy the list and release the
// lock before touching any processor, so it is never held with a processor's state lock. The
// counters are atomics.
class InstanceRegistry
{
public:
    static InstanceRegistry& get();

    // The next instance number: 1 for the first processor of the process.
    int nextInstanceId() noexcept { return ++nextId; }
    void add (VelloraProcessor* processor);
    void remove (VelloraProcessor* processor);
    // The live processor with the instance number, or null.
    VelloraProcessor* find (int id);
    std::vector<VelloraProcessor*> copyInstances();

    // Raised whenever the track list may have changed.
    void raiseTracksVersion() noexcept { ++tracksVersion; }
    int getTracksVersion() const noexcept { return tracksVersion.load(); }

private:
    InstanceRegistry() = default;

    std::mutex lock;
    std::vector<VelloraProcessor*> instances;
    std::atomic<int> nextId { 0 };
    std::atomic<int> tracksVersion { 0 };
};

} // namespace vellora
