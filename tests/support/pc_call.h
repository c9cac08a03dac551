// One pc_process call's parameters besides the buffers, for the tables of
// calls the suites run.
#pragma once

#include <cstdint>

namespace sorvane::testing {

struct PcCall {
    int32_t frames;
    double semitones;
    int32_t bypass;
    float level;
};

}  // namespace sorvane::testing
