// The one audio path of every plugin format: planar host buffers (one per
// channel) through one instance in the interleaved form the C interface
// takes. Real-time safe: no allocation, locks or I/O; the caller owns the
// scratch memory.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "sorvane.h"

namespace sorvane_plugins {

// Stereo blocks are interleaved through this many frames of scratch memory.
constexpr uint32_t kScratchFrames = 512;
// Mono blocks go straight to pc_process, at most this many frames per call.
constexpr uint32_t kMaxMonoCall = 1u << 20;

// Processes 'frames' frames of 'channels' (1 or 2) planar buffers with
// 'scratch' (2 * kScratchFrames floats) for the stereo interleaving. Any
// input may alias any output: mono goes through pc_process in place, and
// every input frame of a stereo chunk is read before any output frame of it
// is written. On an engine failure the library writes nothing, so the chunk's
// output is set to silence rather than left as whatever the host's buffer held.
inline void processPlanar(PcInstance* pc, const float* const* inputs, float* const* outputs, uint32_t channels,
                          uint32_t frames, double semitones, int32_t bypass, float level, float* scratch)
{
    uint32_t done = 0;
    while (done < frames) {
        const uint32_t left = frames - done;
        uint32_t n;
        int32_t rc;
        if (channels == 1) {
            n = std::min(left, kMaxMonoCall);
            rc = pc_process(pc, inputs[0] + done, outputs[0] + done, static_cast<int32_t>(n), semitones, bypass, level);
        } else {
            n = std::min(left, kScratchFrames);
            for (uint32_t i = 0; i < n; ++i) {
                scratch[2 * i] = inputs[0][done + i];
                scratch[2 * i + 1] = inputs[1][done + i];
            }
            rc = pc_process(pc, scratch, scratch, static_cast<int32_t>(n), semitones, bypass, level);
            if (rc == SORVANE_OK) {
                for (uint32_t i = 0; i < n; ++i) {
                    outputs[0][done + i] = scratch[2 * i];
                    outputs[1][done + i] = scratch[2 * i + 1];
                }
            }
        }
        if (rc != SORVANE_OK) {
            for (uint32_t c = 0; c < channels; ++c)
                std::memset(outputs[c] + done, 0, n * sizeof(float));
        }
        done += n;
    }
}

}  // namespace sorvane_plugins
