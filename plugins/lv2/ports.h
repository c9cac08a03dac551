// Port layout and control ranges of the Sorvane LV2 plugins.
//
// This header is the only description of the ports. The plugin binary
// dispatches connect_port() on these tables and clamps controls to these
// ranges; the build runs lv2_ttl_gen, which writes the bundle's TTL files from
// the same tables. A port index in the TTL is therefore always the position
// of the port in its table here, and the two cannot drift apart.
#ifndef SORVANE_LV2_PORTS_H
#define SORVANE_LV2_PORTS_H

#include <cstddef>
#include <cstdint>

#include "sorvane.h"

namespace sorvane_lv2 {

enum class Role : uint8_t { AudioIn, AudioOut, Semitones, Level, Enabled, Latency };

struct Port {
    Role role;
    uint8_t channel;  // audio ports: 0 is mono or left, 1 is right
    const char* symbol;
    const char* name;
};

struct ControlRange {
    float minimum;
    float defaultValue;
    float maximum;
};

// The ranges the library clamps pitch and level to; the plugin clamps the same
// way and uses the default for a NaN. enabled is on above 0 and off at or
// below 0 (the lv2:enabled convention).
inline constexpr ControlRange kSemitonesRange{-static_cast<float>(SORVANE_MAX_SEMITONES), 0.0f,
                                              static_cast<float>(SORVANE_MAX_SEMITONES)};
inline constexpr ControlRange kLevelRange{0.0f, 1.0f, 1.0f};
inline constexpr ControlRange kEnabledRange{0.0f, 1.0f, 1.0f};

// The latency at the highest sample rate the library accepts, floor(0.16 *
// rate) as pc_latency() reports it (30720 frames): the upper bound of the
// latency port.
inline constexpr int32_t kMaxLatencyFrames = static_cast<int32_t>(static_cast<double>(SORVANE_MAX_SAMPLE_RATE) * 0.16);

inline constexpr Port kMonoPorts[] = {
    {Role::AudioIn, 0, "in", "Input"},
    {Role::AudioOut, 0, "out", "Output"},
    {Role::Semitones, 0, "semitones", "Semitones"},
    {Role::Level, 0, "level", "Level"},
    {Role::Enabled, 0, "enabled", "Enabled"},
    {Role::Latency, 0, "latency", "Latency"},
};

inline constexpr Port kStereoPorts[] = {
    {Role::AudioIn, 0, "in_l", "Left input"},       {Role::AudioIn, 1, "in_r", "Right input"},
    {Role::AudioOut, 0, "out_l", "Left output"},    {Role::AudioOut, 1, "out_r", "Right output"},
    {Role::Semitones, 0, "semitones", "Semitones"}, {Role::Level, 0, "level", "Level"},
    {Role::Enabled, 0, "enabled", "Enabled"},       {Role::Latency, 0, "latency", "Latency"},
};

struct Variant {
    const char* uri;
    const char* name;
    int32_t channels;
    const Port* ports;
    uint32_t portCount;
    const char* inputGroup;   // URI of the main input port group
    const char* outputGroup;  // URI of the main output port group
};

inline constexpr Variant kVariants[] = {
    {"urn:sorvane:pitch-shifter:mono", "Sorvane Pitch Shifter (mono)", 1, kMonoPorts,
     static_cast<uint32_t>(sizeof kMonoPorts / sizeof kMonoPorts[0]), "urn:sorvane:pitch-shifter:mono#in",
     "urn:sorvane:pitch-shifter:mono#out"},
    {"urn:sorvane:pitch-shifter:stereo", "Sorvane Pitch Shifter (stereo)", 2, kStereoPorts,
     static_cast<uint32_t>(sizeof kStereoPorts / sizeof kStereoPorts[0]), "urn:sorvane:pitch-shifter:stereo#in",
     "urn:sorvane:pitch-shifter:stereo#out"},
};

inline constexpr size_t kVariantCount = sizeof kVariants / sizeof kVariants[0];

// Each table has one port per role and control, and one audio input and
// output per channel; the plugin relies on that when it connects ports.
constexpr bool layoutIsComplete(const Variant& v)
{
    unsigned seen[6] = {0, 0, 0, 0, 0, 0};  // per role, one bit per channel
    for (uint32_t i = 0; i < v.portCount; ++i) {
        const Port& p = v.ports[i];
        const bool audio = p.role == Role::AudioIn || p.role == Role::AudioOut;
        const unsigned bit = 1u << p.channel;
        unsigned& mask = seen[static_cast<int>(p.role)];
        if ((audio ? p.channel >= v.channels : p.channel != 0) || (mask & bit))
            return false;
        mask |= bit;
    }
    const unsigned allChannels = (1u << v.channels) - 1u;
    return seen[0] == allChannels && seen[1] == allChannels && seen[2] == 1 && seen[3] == 1 && seen[4] == 1 &&
           seen[5] == 1;
}

static_assert(layoutIsComplete(kVariants[0]) && kVariants[0].channels == 1, "mono layout");
static_assert(layoutIsComplete(kVariants[1]) && kVariants[1].channels == 2, "stereo layout");

}  // namespace sorvane_lv2

#endif  // SORVANE_LV2_PORTS_H
