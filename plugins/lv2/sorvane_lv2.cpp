// The Sorvane LV2 plugins: a mono and a stereo pitch shifter on top of the
// public C interface.
//
// Guarantees to the host:
// - instantiate() accepts the sample rates the library accepts
//   (SORVANE_MIN_SAMPLE_RATE to SORVANE_MAX_SAMPLE_RATE, 8000 to 192000 Hz)
//   and returns NULL for any other rate;
// - run() handles any sample count, including 0 and 1, allocates nothing and
//   allows every output buffer to be the same buffer as an input (in place);
// - the latency port reads pc_latency() after every run();
// - deactivate() leaves a fresh instance behind, so that a later activate()
//   starts without history and activate() itself does no work.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

#include <lv2/core/lv2.h>

#include "planar_process.h"
#include "ports.h"
#include "sorvane.h"

namespace {

using sorvane_lv2::ControlRange;
using sorvane_lv2::kVariantCount;
using sorvane_lv2::kVariants;
using sorvane_lv2::Role;
using sorvane_lv2::Variant;

struct Plugin {
    const Variant* variant = nullptr;
    PcInstance* pc = nullptr;
    int32_t rate = 0;
    const float* input[2] = {nullptr, nullptr};
    float* output[2] = {nullptr, nullptr};
    const float* semitones = nullptr;
    const float* level = nullptr;
    const float* enabled = nullptr;
    float* latency = nullptr;
    bool hasHistory = false;  // pc has processed audio since it was created
    float scratch[2 * sorvane_plugins::kScratchFrames];
};

// A control as the library would see it: NaN becomes the default, anything
// else is clamped to the port's range (infinities included, which
// pc_process would otherwise reject).
float controlValue(const float* port, const ControlRange& range)
{
    if (!port || std::isnan(*port))
        return range.defaultValue;
    return std::clamp(*port, range.minimum, range.maximum);
}

const Variant* variantOf(const LV2_Descriptor* descriptor);

LV2_Handle instantiate(const LV2_Descriptor* descriptor, double rate, const char* /*bundlePath*/,
                       const LV2_Feature* const* /*features*/)
{
    const Variant* variant = variantOf(descriptor);
    // Reject what cannot be an int32 before rounding; pc_create checks the range.
    if (!variant || !(rate >= 0.0 && rate <= 1e7))
        return nullptr;
    const auto intRate = static_cast<int32_t>(std::lround(rate));
    PcInstance* pc = pc_create(intRate, variant->channels);
    if (!pc)
        return nullptr;
    auto* plugin = new (std::nothrow) Plugin;
    if (!plugin) {
        pc_destroy(pc);
        return nullptr;
    }
    plugin->variant = variant;
    plugin->pc = pc;
    plugin->rate = intRate;
    return plugin;
}

void connectPort(LV2_Handle handle, uint32_t index, void* data)
{
    auto* plugin = static_cast<Plugin*>(handle);
    if (index >= plugin->variant->portCount)
        return;
    const sorvane_lv2::Port& port = plugin->variant->ports[index];
    switch (port.role) {
    case Role::AudioIn:
        plugin->input[port.channel] = static_cast<const float*>(data);
        break;
    case Role::AudioOut:
        plugin->output[port.channel] = static_cast<float*>(data);
        break;
    case Role::Semitones:
        plugin->semitones = static_cast<const float*>(data);
        break;
    case Role::Level:
        plugin->level = static_cast<const float*>(data);
        break;
    case Role::Enabled:
        plugin->enabled = static_cast<const float*>(data);
        break;
    case Role::Latency:
        plugin->latency = static_cast<float*>(data);
        break;
    }
}

void activate(LV2_Handle /*handle*/)
{
    // Nothing to do: the instance is fresh (see deactivate).
}

void run(LV2_Handle handle, uint32_t sampleCount)
{
    auto* plugin = static_cast<Plugin*>(handle);
    if (plugin->latency)
        *plugin->latency = static_cast<float>(pc_latency(plugin->pc));

    const int32_t channels = plugin->variant->channels;
    for (int32_t c = 0; c < channels; ++c) {
        if (!plugin->input[c] || !plugin->output[c])
            return;
    }
    if (sampleCount == 0)
        return;
    plugin->hasHistory = true;

    // Control ports hold still for the whole run() call.
    const double semitones = controlValue(plugin->semitones, sorvane_lv2::kSemitonesRange);
    const float level = controlValue(plugin->level, sorvane_lv2::kLevelRange);
    // lv2:enabled: above 0 is on, 0 and below (clamped to 0) is off.
    const int32_t bypass = controlValue(plugin->enabled, sorvane_lv2::kEnabledRange) > 0.0f ? 0 : 1;

    sorvane_plugins::processPlanar(plugin->pc, plugin->input, plugin->output,
                                   static_cast<uint32_t>(plugin->variant->channels), sampleCount, semitones, bypass,
                                   level, plugin->scratch);
}

void deactivate(LV2_Handle handle)
{
    // LV2 wants an instance without history at the next activate(). The
    // library has no reset, so a used instance is replaced here, outside the
    // audio thread. If memory runs out the old instance stays in service.
    auto* plugin = static_cast<Plugin*>(handle);
    if (!plugin->hasHistory)
        return;
    PcInstance* fresh = pc_create(plugin->rate, plugin->variant->channels);
    if (!fresh)
        return;
    pc_destroy(plugin->pc);
    plugin->pc = fresh;
    plugin->hasHistory = false;
}

void cleanup(LV2_Handle handle)
{
    auto* plugin = static_cast<Plugin*>(handle);
    pc_destroy(plugin->pc);
    delete plugin;
}

const void* extensionData(const char* /*uri*/) { return nullptr; }

constexpr LV2_Descriptor makeDescriptor(const Variant& variant)
{
    return LV2_Descriptor{variant.uri, instantiate, connectPort, activate, run, deactivate, cleanup, extensionData};
}

static_assert(kVariantCount == 2, "one descriptor per variant");
const LV2_Descriptor kDescriptors[kVariantCount] = {makeDescriptor(kVariants[0]), makeDescriptor(kVariants[1])};

// By URI rather than by address, for hosts that copy the descriptor.
const Variant* variantOf(const LV2_Descriptor* descriptor)
{
    for (size_t i = 0; descriptor && descriptor->URI && i < kVariantCount; ++i) {
        if (std::strcmp(descriptor->URI, kVariants[i].uri) == 0)
            return &kVariants[i];
    }
    return nullptr;
}

}  // namespace

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index)
{
    return index < kVariantCount ? &kDescriptors[index] : nullptr;
}
