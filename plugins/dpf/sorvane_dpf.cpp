// The Sorvane pitch shifter as a DPF plugin: one class on the public C
// interface that DPF wraps as VST3, CLAP and a JACK application. The build
// compiles it once per variant (DistrhoPluginInfo.h: SORVANE_DPF_CHANNELS).
//
// Guarantees to the host:
// - parameters are 0 semitones (-12 .. 12), 1 level (0 .. 1) and 2 bypass
//   (DPF's bypass designation, so VST3 sees kIsBypass and CLAP
//   CLAP_PARAM_IS_BYPASS); a value out of range is clamped, a NaN replaced
//   by the default, before the engine sees it;
// - the latency reported at activation is pc_latency() at the host's rate;
// - every activation starts an instance without history at the rate DPF
//   gives activate(), so a host that reactivates at another rate gets that
//   rate's latency;
// - run() takes any frame count (0 included), allocates nothing, takes no
//   lock, does no I/O, allows in-place buffers, and gives silence before the
//   first activation or at a rate the library refuses;
// - parameter values hold for the whole run() call: the wrappers apply a
//   host's changes between calls, never inside one.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "DistrhoPlugin.hpp"
#include "planar_process.h"
#include "sorvane.h"

#ifdef DISTRHO_PLUGIN_TARGET_JACK
#  include "jack_main.h"
#endif

START_NAMESPACE_DISTRHO

namespace {

constexpr uint32_t kChannels = SORVANE_DPF_CHANNELS;

enum ParameterIndex : uint32_t { kSemitones = 0, kLevel = 1, kBypass = 2, kParameterCount = 3 };

struct Range {
    float minimum;
    float defaultValue;
    float maximum;
};

// The ranges the library clamps to, the same as the LV2 plugin's.
constexpr Range kRanges[kParameterCount] = {
    {-static_cast<float>(SORVANE_MAX_SEMITONES), 0.0f, static_cast<float>(SORVANE_MAX_SEMITONES)},
    {0.0f, 1.0f, 1.0f},
    {0.0f, 0.0f, 1.0f},
};

}  // namespace

class SorvanePlugin : public Plugin {
public:
    SorvanePlugin() : Plugin(kParameterCount, 0, 0)
    {
        for (uint32_t i = 0; i < kParameterCount; ++i)
            values_[i] = kRanges[i].defaultValue;
#ifdef DISTRHO_PLUGIN_TARGET_JACK
        for (uint32_t i = 0; i < kParameterCount; ++i) {
            if (sorvane_jack_initial_set[i])
                setParameterValue(i, sorvane_jack_initial_values[i]);
        }
#endif
    }

    ~SorvanePlugin() override { pc_destroy(pc_); }

    SorvanePlugin(const SorvanePlugin&) = delete;
    SorvanePlugin& operator=(const SorvanePlugin&) = delete;

protected:
    const char* getLabel() const override { return kChannels == 2 ? "SorvaneStereo" : "SorvaneMono"; }
    const char* getDescription() const override
    {
        return "Real-time pitch shifter: up to 12 semitones up or down, duration unchanged.";
    }
    const char* getMaker() const override { return "Sorvane"; }
    const char* getHomePage() const override { return "urn:sorvane"; }
    const char* getLicense() const override { return "MIT"; }
    uint32_t getVersion() const override
    {
        return d_version(SORVANE_VERSION_MAJOR, SORVANE_VERSION_MINOR, SORVANE_VERSION_PATCH);
    }
    // The VST3 class UID is built from this value: never change it.
    int64_t getUniqueId() const override
    {
        return kChannels == 2 ? d_cconst('S', 'v', 'n', 'S') : d_cconst('S', 'v', 'n', 'M');
    }

    void initAudioPort(bool input, uint32_t index, AudioPort& port) override
    {
        port.groupId = kChannels == 2 ? kPortGroupStereo : kPortGroupMono;
        Plugin::initAudioPort(input, index, port);
    }

    void initParameter(uint32_t index, Parameter& parameter) override
    {
        switch (index) {
        case kSemitones:
            parameter.hints = kParameterIsAutomatable;
            parameter.name = "Semitones";
            parameter.symbol = "semitones";
            parameter.unit = "st";
            break;
        case kLevel:
            parameter.hints = kParameterIsAutomatable;
            parameter.name = "Level";
            parameter.symbol = "level";
            break;
        case kBypass:
            parameter.initDesignation(kParameterDesignationBypass);
            break;
        default:
            return;
        }
        parameter.ranges.min = kRanges[index].minimum;
        parameter.ranges.def = kRanges[index].defaultValue;
        parameter.ranges.max = kRanges[index].maximum;
    }

    float getParameterValue(uint32_t index) const override { return index < kParameterCount ? values_[index] : 0.0f; }

    void setParameterValue(uint32_t index, float value) override
    {
        if (index >= kParameterCount)
            return;
        const Range& r = kRanges[index];
        values_[index] = std::isnan(value) ? r.defaultValue : std::clamp(value, r.minimum, r.maximum);
    }

    void activate() override
    {
        // DPF passes the host's rate before activate(); the rate seen in the
        // constructor is only a placeholder. A fresh instance per activation
        // gives the host the history-free start it expects after a reset.
        // On a refused rate (or no memory) the plugin stays silent and
        // reports no latency.
        const double rate = getSampleRate();
        pc_destroy(pc_);
        pc_ = nullptr;
        if (rate >= SORVANE_MIN_SAMPLE_RATE && rate <= SORVANE_MAX_SAMPLE_RATE)
            pc_ = pc_create(static_cast<int32_t>(std::lround(rate)), static_cast<int32_t>(kChannels));
        const uint32_t latency = pc_ ? static_cast<uint32_t>(pc_latency(pc_)) : 0u;
        setLatency(latency);
#ifdef DISTRHO_PLUGIN_TARGET_JACK
        sorvane_jack_latency.store(latency);
#endif
    }

    void sampleRateChanged(double /*newSampleRate*/) override
    {
        // Hosts change the rate only while the plugin is inactive; the next
        // activate() creates the instance for it.
    }

    void run(const float** inputs, float** outputs, uint32_t frames) override
    {
        if (frames == 0 || !outputs)
            return;
        for (uint32_t c = 0; c < kChannels; ++c) {
            if (!outputs[c])
                return;
        }
        bool connected = pc_ != nullptr && inputs != nullptr;
        for (uint32_t c = 0; connected && c < kChannels; ++c)
            connected = inputs[c] != nullptr;
        if (!connected) {
            silence(outputs, 0, frames);
            return;
        }

        const double semitones = values_[kSemitones];
        const float level = values_[kLevel];
        const int32_t bypass = values_[kBypass] > 0.5f ? 1 : 0;

        sorvane_plugins::processPlanar(pc_, inputs, outputs, kChannels, frames, semitones, bypass, level, scratch_);
    }

private:
    static void silence(float** outputs, uint32_t offset, uint32_t frames)
    {
        for (uint32_t c = 0; c < kChannels; ++c)
            std::memset(outputs[c] + offset, 0, frames * sizeof(float));
    }

    PcInstance* pc_ = nullptr;
    float values_[kParameterCount];
    float scratch_[2 * sorvane_plugins::kScratchFrames];
};

Plugin* createPlugin() { return new SorvanePlugin(); }

END_NAMESPACE_DISTRHO
