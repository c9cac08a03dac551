// The instance behind the public handle: one engine plus everything the
// exported layer keeps between calls (ramps, dry delay line, chunk buffers).
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/shift_engine.h"

// Largest number of frames handed to the engine at once, and the length of
// every chunk buffer (the engine's constant).
using sorvane::kChunkFrames;

// The engine's pitch ratio for a shift in semitones (already clamped to the
// accepted range), formed in single precision and raised in double: the one
// place the library forms it.
inline float pitchRatioFor(double semitones)
{
    return static_cast<float>(std::pow(2.0, static_cast<double>(static_cast<float>(semitones) / 12.0f)));
}

struct PcInstance {
    sorvane::ShiftEngine engine;
    int32_t channels = 0;
    int32_t latency = 0;                         // frames, fixed at creation
    int32_t dryPos = 0;                          // current slot of the dry delay line
    float wetMix = 0.0f;                         // 0: dry signal, 1: engine output
    float gain = 0.0f;                           // current output level, ramped toward the requested one
    float rampStep = 0.0f;                       // largest change of wetMix or gain per frame (25 ms full range)
    std::vector<std::vector<float>> inBuffers;   // per channel, kChunkFrames samples
    std::vector<std::vector<float>> outBuffers;  // per channel, kChunkFrames samples
    std::vector<float> dryDelay;                 // channels * latency, frame-major
    // Per-channel views of the chunk buffers in the form the engine takes.
    const float* inputViews[2] = {nullptr, nullptr};
    float* outputViews[2] = {nullptr, nullptr};
};
