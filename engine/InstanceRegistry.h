#pragma once

#include <atomic>
#include <mutex>
#include <vector>

namespace vellora
{

class VelloraProcessor;

// The process-wide list of live processors. Its lock guards the list only; walks copy the list
// and release the lock before touching any processor, so it is never held with a stateLock.
struct InstanceRegistry
{
    std::mutex lock;
    std::vector<VelloraProcessor*> instances;
    std::atomic<int> nextId { 0 };
    std::atomic<int> tracksVersion { 0 };

    static InstanceRegistry& get();

    std::vector<VelloraProcessor*> copyInstances();
};

} // namespace vellora
