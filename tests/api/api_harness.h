// Helpers for driving instances through the public interface in tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "api/pc_instance.h"
#include "sorvane.h"

namespace sorvane::testing {

struct InstanceDeleter {
    void operator()(PcInstance* instance) const { pc_destroy(instance); }
};
using Instance = std::unique_ptr<PcInstance, InstanceDeleter>;

// A new instance whose random generator is seeded with a fixed value, so two
// such instances are exact twins.
inline Instance makeTwin(int32_t rate, int32_t channels, uint32_t seed = 12345)
{
    Instance instance(pc_create(rate, channels));
    if (instance)
        instance->engine.random.seed(seed);
    return instance;
}

// Streams interleaved input through pc_process in host blocks of `block`
// frames; returns the output, or an empty vector if a call failed.
inline std::vector<float> stream(PcInstance* instance, const std::vector<float>& input, int32_t block, double semitones,
                                 int32_t bypass = 0, float level = 1.0f)
{
    const int32_t channels = instance->channels;
    const auto frames = static_cast<int64_t>(input.size()) / channels;
    std::vector<float> output(input.size());
    for (int64_t at = 0; at < frames; at += block) {
        const auto n = static_cast<int32_t>(std::min<int64_t>(block, frames - at));
        if (pc_process(instance, input.data() + at * channels, output.data() + at * channels, n, semitones, bypass,
                       level) != 0)
            return {};
    }
    return output;
}

// Interleaves planar channels.
inline std::vector<float> interleave(const std::vector<std::vector<float>>& planar)
{
    const size_t channels = planar.size();
    std::vector<float> out(planar[0].size() * channels);
    for (size_t i = 0; i < planar[0].size(); ++i)
        for (size_t c = 0; c < channels; ++c)
            out[i * channels + c] = planar[c][i];
    return out;
}

}  // namespace sorvane::testing
