// sorvane-jack: the stereo plugin as a JACK client (DPF's JACK wrapper,
// compiled in jack_dpf_main.cpp with its main() renamed
// sorvane_dpf_jack_main).
//
//   sorvane-jack [--semitones N] [--level L] [--bypass]
//
// The values given are the parameters' values from the start. DPF 1.6's
// wrapper tells JACK nothing about latency; this file adds that: the
// program is linked with --wrap=jack_activate, and the wrapper below sets a
// latency callback on the client before activating it, which adds the
// plugin's latency to the range JACK propagates through each channel.
#include <jack/jack.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "jack_main.h"

int sorvane_dpf_jack_main(int argc, char* argv[]);
extern "C" int __real_jack_activate(jack_client_t* client);
extern "C" int __wrap_jack_activate(jack_client_t* client);

float sorvane_jack_initial_values[3] = {0.0f, 1.0f, 0.0f};
bool sorvane_jack_initial_set[3] = {false, false, false};
std::atomic<uint32_t> sorvane_jack_latency{0};

namespace {

constexpr int kChannels = 2;
jack_port_t* g_inputs[kChannels] = {nullptr, nullptr};
jack_port_t* g_outputs[kChannels] = {nullptr, nullptr};

void latencyCallback(jack_latency_callback_mode_t mode, void* /*arg*/)
{
    const jack_nframes_t latency = sorvane_jack_latency.load();
    for (int c = 0; c < kChannels; ++c) {
        if (!g_inputs[c] || !g_outputs[c])
            continue;
        jack_latency_range_t range;
        if (mode == JackCaptureLatency) {
            // Audio leaving an output is the input's audio, latency later.
            jack_port_get_latency_range(g_inputs[c], mode, &range);
            range.min += latency;
            range.max += latency;
            jack_port_set_latency_range(g_outputs[c], mode, &range);
        } else {
            // Audio entering an input is heard latency later at the output.
            jack_port_get_latency_range(g_outputs[c], mode, &range);
            range.min += latency;
            range.max += latency;
            jack_port_set_latency_range(g_inputs[c], mode, &range);
        }
    }
}

// The client's own audio ports, in registration order (DPF registers the
// inputs, then the outputs, then its MIDI port).
void findPorts(jack_client_t* client)
{
    const char* name = jack_get_client_name(client);
    if (!name)
        return;
    int in = 0;
    int out = 0;
    const char** ports = jack_get_ports(client, nullptr, JACK_DEFAULT_AUDIO_TYPE, 0);
    if (!ports)
        return;
    const size_t length = std::strlen(name);
    for (size_t i = 0; ports[i]; ++i) {
        if (std::strncmp(ports[i], name, length) != 0 || ports[i][length] != ':')
            continue;
        jack_port_t* port = jack_port_by_name(client, ports[i]);
        if (!port || !jack_port_is_mine(client, port))
            continue;
        const int flags = jack_port_flags(port);
        if ((flags & JackPortIsInput) && in < kChannels)
            g_inputs[in++] = port;
        else if ((flags & JackPortIsOutput) && out < kChannels)
            g_outputs[out++] = port;
    }
    jack_free(ports);
}

bool parseNumber(const char* text, float minimum, float maximum, float* value)
{
    if (!text)
        return false;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !std::isfinite(v) || v < minimum || v > maximum)
        return false;
    *value = static_cast<float>(v);
    return true;
}

int usage(const char* message)
{
    std::fprintf(stderr, "sorvane-jack: %s (usage: sorvane-jack [--semitones -12..12] [--level 0..1] [--bypass])\n",
                 message);
    return 2;
}

}  // namespace

extern "C" int __wrap_jack_activate(jack_client_t* client)
{
    findPorts(client);
    jack_set_latency_callback(client, latencyCallback, nullptr);
    return __real_jack_activate(client);
}

int main(int argc, char* argv[])
{
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "--semitones") == 0 || std::strcmp(arg, "--level") == 0) {
            const bool semitones = arg[2] == 's';
            const int index = semitones ? 0 : 1;
            if (i + 1 >= argc)
                return usage(semitones ? "--semitones needs a value" : "--level needs a value");
            if (!parseNumber(argv[++i], semitones ? -12.0f : 0.0f, semitones ? 12.0f : 1.0f,
                             &sorvane_jack_initial_values[index]))
                return usage(semitones ? "--semitones takes a number from -12 to 12"
                                       : "--level takes a number from 0 to 1");
            sorvane_jack_initial_set[index] = true;
        } else if (std::strcmp(arg, "--bypass") == 0) {
            sorvane_jack_initial_values[2] = 1.0f;
            sorvane_jack_initial_set[2] = true;
        } else if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            std::printf("usage: sorvane-jack [--semitones -12..12] [--level 0..1] [--bypass]\n");
            return 0;
        } else {
            return usage((std::string("unknown option ") + arg).c_str());
        }
    }
    char* dpfArgv[] = {argv[0], nullptr};
    return sorvane_dpf_jack_main(1, dpfArgv);
}
