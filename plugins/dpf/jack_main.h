// What sorvane-jack's command line (jack_main.cpp) hands the plugin class,
// and what the plugin hands back for the latency JACK is told about.
#ifndef SORVANE_DPF_JACK_MAIN_H
#define SORVANE_DPF_JACK_MAIN_H

#include <atomic>
#include <cstdint>

// Parameter values from the command line, by parameter index; a value whose
// flag is false was not given.
extern float sorvane_jack_initial_values[3];
extern bool sorvane_jack_initial_set[3];
// The latency of the active instance, in frames.
extern std::atomic<uint32_t> sorvane_jack_latency;

#endif  // SORVANE_DPF_JACK_MAIN_H
