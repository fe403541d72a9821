#pragma once

// This process's memory figures from /proc/self/status, for tests and benchmarks.

#include <cstdlib>
#include <fstream>
#include <string>

namespace vellora::test
{

// A field of /proc/self/status in KiB ("VmRSS:", "VmHWM:", "VmSize:"), or -1 when it is not there.
inline long statusKiB (const std::string& field)
{
    std::ifstream status ("/proc/self/status");
    std::string line;

    while (std::getline (status, line))
        if (line.rfind (field, 0) == 0)
            return std::atol (line.c_str() + field.size());

    return -1;
}

// Lets the peak resident memory (VmHWM) start again from the resident memory now.
inline void resetPeakMemory()
{
    std::ofstream ("/proc/self/clear_refs") << "5";
}

} // namespace vellora::test
