// What DPF needs to know about the Sorvane plugins at compile time. One
// build of the DPF sources makes one plugin, so the build compiles them once
// per variant: SORVANE_DPF_CHANNELS is 2 for the stereo plugin and 1 for the
// mono one.
#ifndef DISTRHO_PLUGIN_INFO_H_INCLUDED
#define DISTRHO_PLUGIN_INFO_H_INCLUDED

#if !defined(SORVANE_DPF_CHANNELS) || (SORVANE_DPF_CHANNELS != 1 && SORVANE_DPF_CHANNELS != 2)
#  error "SORVANE_DPF_CHANNELS must be 1 or 2"
#endif

#define DISTRHO_PLUGIN_BRAND "Sorvane"
#define DISTRHO_PLUGIN_NUM_INPUTS SORVANE_DPF_CHANNELS
#define DISTRHO_PLUGIN_NUM_OUTPUTS SORVANE_DPF_CHANNELS
#define DISTRHO_PLUGIN_HAS_UI 0
#define DISTRHO_PLUGIN_IS_RT_SAFE 1
#define DISTRHO_PLUGIN_WANT_LATENCY 1

// The identifiers hosts save in their sessions: never change them. The LV2
// URI is the hand-written LV2 plugin's (plugins/lv2), which DPF's LV2 build
// is not used for; DPF requires one all the same.
#if SORVANE_DPF_CHANNELS == 2
#  define DISTRHO_PLUGIN_NAME "Sorvane Pitch Shifter (stereo)"
#  define DISTRHO_PLUGIN_URI "urn:sorvane:pitch-shifter:stereo"
#  define DISTRHO_PLUGIN_CLAP_ID "org.sorvane.pitch-shifter.stereo"
#  define DISTRHO_PLUGIN_CLAP_FEATURES "audio-effect", "pitch-shifter", "stereo"
#else
#  define DISTRHO_PLUGIN_NAME "Sorvane Pitch Shifter (mono)"
#  define DISTRHO_PLUGIN_URI "urn:sorvane:pitch-shifter:mono"
#  define DISTRHO_PLUGIN_CLAP_ID "org.sorvane.pitch-shifter.mono"
#  define DISTRHO_PLUGIN_CLAP_FEATURES "audio-effect", "pitch-shifter", "mono"
#endif
#define DISTRHO_PLUGIN_VST3_CATEGORIES "Fx|Pitch Shift"

#endif  // DISTRHO_PLUGIN_INFO_H_INCLUDED
