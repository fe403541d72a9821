#pragma once

#include <cstdint>
#include <vector>

namespace vellora
{

// A short mono snippet the page sends to be heard once. serial numbers the snippets of one
// processor from 1 on; the audio thread tells a new snippet by it, since a new one may be
// allocated where a freed one was.
struct AuditionSample
{
    std::vector<float> samples;
    double sampleRate = 44100.0;
    uint64_t serial = 0;
};

} // namespace vellora
