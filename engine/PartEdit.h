#pragma once

#include <cstdint>
#include <vector>

namespace vellora
{

// One part the page edited: its finished samples, added from take sample start on to every
// channel of the take times that channel's gain (a channel without a gain uses 1.0).
struct PartEdit
{
    int32_t start = 0;
    std::vector<float> data;
    std::vector<float> gains;
};

} // namespace vellora
