// Helpers shared by the engine suites: an engine configured the way the
// library configures it, planar chunk buffers for the block driver, and a few
// small comparisons on the engine's tables.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/shift_engine.h"
#include "support/bits.h"
#include "support/signal_analysis.h"

namespace sorvane::engine_test {

// An engine configured the way the library configures it: the geometry the
// engine derives for the rate.
inline void configureLikeLibrary(ShiftEngine& engine, int32_t channels, int32_t sampleRate)
{
    const StreamGeometry g = ShiftEngine::geometryFor(sampleRate);
    engine.configure(channels, g.blockLength, g.interval);
}

// One chunk of planar input and output, one row per channel, with the
// pointer lists the driver takes. Output starts filled with a marker so that
// a frame the driver forgot to write shows up.
class PlanarChunk {
public:
    PlanarChunk(int32_t channels, int32_t frames)
        : in_(static_cast<size_t>(channels), std::vector<float>(static_cast<size_t>(frames), 0.0f)),
          out_(static_cast<size_t>(channels), std::vector<float>(static_cast<size_t>(frames), kUnwritten))
    {
        for (auto& row : in_)
            inPointers_.push_back(row.data());
        for (auto& row : out_)
            outPointers_.push_back(row.data());
    }

    static constexpr float kUnwritten = -12345.0f;

    int32_t channels() const { return static_cast<int32_t>(in_.size()); }
    int32_t frames() const { return static_cast<int32_t>(in_.front().size()); }

    std::vector<float>& input(int32_t channel) { return in_[static_cast<size_t>(channel)]; }
    const std::vector<float>& output(int32_t channel) const { return out_[static_cast<size_t>(channel)]; }

    // Runs the chunk through the driver with equal input and output counts,
    // as the exported layer does.
    void process(ShiftEngine& engine)
    {
        for (auto& row : out_)
            std::fill(row.begin(), row.end(), kUnwritten);
        engine.process(inPointers_.data(), frames(), outPointers_.data(), frames());
    }

    bool outputEqualsInput() const
    {
        for (size_t c = 0; c < in_.size(); ++c)
            if (std::memcmp(in_[c].data(), out_[c].data(), in_[c].size() * sizeof(float)) != 0)
                return false;
        return true;
    }

private:
    std::vector<std::vector<float>> in_;
    std::vector<std::vector<float>> out_;
    std::vector<const float*> inPointers_;
    std::vector<float*> outPointers_;
};

using testing::sameBits;

inline bool allZero(const std::vector<BinState>& states)
{
    for (const BinState& s : states)
        if (s.currentRe != 0.0f || s.currentIm != 0.0f || s.previousRe != 0.0f || s.previousIm != 0.0f ||
            s.outputRe != 0.0f || s.outputIm != 0.0f || s.energy != 0.0f)
            return false;
    return true;
}

inline std::complex<double> outputOf(const BinState& s)
{
    return {static_cast<double>(s.outputRe), static_cast<double>(s.outputIm)};
}

// Signed angle from b to a, in (-pi, pi].
inline double phaseDifference(std::complex<double> a, std::complex<double> b) { return std::arg(a * std::conj(b)); }

using testing::kTwoPi;

}  // namespace sorvane::engine_test
