// How the engine sets up its STFT: the one place these arguments are named.
// Header only and free of the rest of the engine, so that the STFT's own test
// suites configure it exactly as the engine does.
#pragma once

#include <cstdint>

#include "stft/stft.h"

namespace sorvane {

// Input frames the ring keeps beyond one block: one interval, for the
// separate analysis one interval back that a step which did not advance by
// one interval makes, and one frame more.
inline uint64_t stftExtraInput(uint64_t interval) { return interval + 1; }

// The frames before the first step count at this fraction of their window
// weight, so that the first block's output rises from silence without being
// amplified by near-empty window sums.
inline constexpr float kFirstBlockWindowWeight = 0.1f;

// configure, setInterval and reset with the engine's arguments: channels in
// and out, the block length and the interval of the stream.
inline void configureEngineStft(Stft& stft, uint64_t channels, uint64_t blockLength, uint64_t interval)
{
    stft.configure(channels, channels, blockLength, stftExtraInput(interval));
    stft.setInterval(interval);
    stft.reset(kFirstBlockWindowWeight);
}

}  // namespace sorvane
