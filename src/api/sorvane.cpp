// The four exported functions. Every exception stops here: creation returns
// NULL, processing returns SORVANE_ERROR_ENGINE. Each runs under simd::HostModesKept: every
// floating-point exception masked inside, so that a host that unmasks traps
// never takes one in the library, whatever its input, and the thread's modes
// and raised flags exactly as they were when the call returns.
#include <algorithm>
#include <cmath>
#include <memory>
#include <new>

#include "api/pc_instance.h"
#include "simd/float_modes.h"
#include "sorvane.h"

namespace {

float sanitise(float sample) { return std::isfinite(sample) ? sample : 0.0f; }

// Seconds the cross-fade and the level ramp take for the full range 0 to 1.
constexpr float kRampSeconds = 0.025f;

// A pitch change below this magnitude, in semitones, switches the effect off.
constexpr double kOffSemitones = 1e-5;

// Moves value toward target by at most step.
float ramp(float value, float target, float step)
{
    float d = target - value;
    d = std::min(d, step);
    d = std::max(d, -step);
    return value + d;
}

}  // namespace

extern "C" {

SORVANE_API PcInstance* SORVANE_CALL pc_create(int32_t sampleRate, int32_t channels)
{
    const sorvane::simd::HostModesKept hostModes;
    // Unsigned differences reject negative values without signed overflow.
    if (static_cast<uint32_t>(sampleRate) - uint32_t{SORVANE_MIN_SAMPLE_RATE} >
            uint32_t{SORVANE_MAX_SAMPLE_RATE - SORVANE_MIN_SAMPLE_RATE} ||
        static_cast<uint32_t>(channels) - uint32_t{SORVANE_MIN_CHANNELS} >
            uint32_t{SORVANE_MAX_CHANNELS - SORVANE_MIN_CHANNELS})
        return nullptr;
    try {
        auto instance = std::make_unique<PcInstance>();
        instance->channels = channels;
        instance->dryPos = 0;
        instance->wetMix = 0.0f;
        instance->gain = 0.0f;
        instance->rampStep = 1.0f / (static_cast<float>(sampleRate) * kRampSeconds);

        const auto channelCount = static_cast<size_t>(channels);
        instance->inBuffers.assign(channelCount, std::vector<float>(kChunkFrames, 0.0f));
        instance->outBuffers.assign(channelCount, std::vector<float>(kChunkFrames, 0.0f));
        for (size_t c = 0; c < channelCount; ++c) {
            instance->inputViews[c] = instance->inBuffers[c].data();
            instance->outputViews[c] = instance->outBuffers[c].data();
        }

        const sorvane::StreamGeometry geometry = sorvane::ShiftEngine::geometryFor(sampleRate);
        instance->engine.configure(channels, geometry.blockLength, geometry.interval);
        instance->latency = instance->engine.latency();
        instance->dryDelay.assign(channelCount * static_cast<size_t>(instance->latency), 0.0f);
        return instance.release();
    } catch (...) {
        return nullptr;
    }
}

SORVANE_API void SORVANE_CALL pc_destroy(PcInstance* instance)
{
    const sorvane::simd::HostModesKept hostModes;
    delete instance;
}

SORVANE_API int32_t SORVANE_CALL pc_latency(const PcInstance* instance)
{
    const sorvane::simd::HostModesKept hostModes;
    return instance ? instance->latency : 0;
}

SORVANE_API int32_t SORVANE_CALL pc_process(PcInstance* instance, const float* input, float* output, int32_t frames,
                                            double semitones, int32_t bypass, float level)
{
    const sorvane::simd::HostModesKept hostModes;
    if (!instance || !input || !output || frames < 0 || !std::isfinite(semitones) || !std::isfinite(level))
        return SORVANE_ERROR_ARGUMENT;

    const double shift = std::min(std::max(semitones, -SORVANE_MAX_SEMITONES), SORVANE_MAX_SEMITONES);
    const float targetLevel = std::min(std::max(level, 0.0f), 1.0f);
    const float wetTarget = (bypass != 0 || std::fabs(shift) < kOffSemitones) ? 0.0f : 1.0f;
    // The ratio is set even while the effect is off, so the engine keeps
    // running at the requested pitch and a later switch-on cross-fades into
    // a settled signal.
    instance->engine.pitchRatio = pitchRatioFor(shift);

    const int32_t channels = instance->channels;
    const auto stride = static_cast<int64_t>(channels);
    const int32_t latency = instance->latency;
    float* const dryDelay = instance->dryDelay.data();
    try {
        // 64-bit offsets: frames * channels can exceed the 32-bit range.
        for (int64_t w = 0; w < frames; w += kChunkFrames) {
            const auto n = static_cast<int32_t>(std::min<int64_t>(kChunkFrames, frames - w));
            // The whole chunk is copied out before any of its output is
            // written, so input and output may be the same buffer.
            for (int32_t c = 0; c < channels; ++c) {
                float* in = instance->inBuffers[static_cast<size_t>(c)].data();
                for (int32_t j = 0; j < n; ++j)
                    in[j] = sanitise(input[(w + j) * stride + c]);
            }
            {
                // Only the engine runs under its modes: the dry mix runs in
                // the host's, so a bypassed stream passes even subnormal
                // samples through unchanged.
                const sorvane::simd::EngineModes engineModes;
                instance->engine.process(instance->inputViews, n, instance->outputViews, n);
            }

            for (int32_t i = 0; i < n; ++i) {
                instance->wetMix = ramp(instance->wetMix, wetTarget, instance->rampStep);
                instance->gain = ramp(instance->gain, targetLevel, instance->rampStep);
                const float wet = instance->wetMix;
                const float gain = instance->gain;
                for (int32_t c = 0; c < channels; ++c) {
                    const auto k =
                        static_cast<size_t>(instance->dryPos) * static_cast<size_t>(channels) + static_cast<size_t>(c);
                    const float dry = dryDelay[k];
                    dryDelay[k] = instance->inBuffers[static_cast<size_t>(c)][static_cast<size_t>(i)];
                    const float processed = instance->outBuffers[static_cast<size_t>(c)][static_cast<size_t>(i)];
                    float y = (wet * processed + (1.0f - wet) * dry) * gain;
                    y = std::isfinite(y) ? std::min(std::max(y, -1.0f), 1.0f) : 0.0f;
                    output[(w + i) * stride + c] = y;
                }
                instance->dryPos = instance->dryPos + 1 == latency ? 0 : instance->dryPos + 1;
            }
        }
    } catch (...) {
        return SORVANE_ERROR_ENGINE;
    }
    return SORVANE_OK;
}

}  // extern "C"
