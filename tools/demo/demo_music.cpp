// sorvane-demo-music: writes the short musical excerpt that `make demo`
// shifts. Five bars at 120 beats per minute in C major: a clarinet-like
// melody with vibrato on the right, piano-like chords on the left and a bass
// in the middle, every voice built from harmonic partials, in a small room.
// The result is the same on every machine (no randomness), 44100 Hz stereo,
// 16-bit.
//
// Usage: sorvane-demo-music OUTPUT.wav
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

constexpr int kRate = 44100;
constexpr double kPi = 3.14159265358979323846;
constexpr double kBeat = 0.5;  // seconds

double midiToHz(int note) { return 440.0 * std::pow(2.0, (note - 69) / 12.0); }

struct Stereo {
    std::vector<float> left;
    std::vector<float> right;

    explicit Stereo(double seconds)
        : left(static_cast<size_t>(seconds * kRate)), right(static_cast<size_t>(seconds * kRate))
    {}
    void add(size_t i, double sample, double pan)  // pan 0 left .. 1 right
    {
        if (i >= left.size())
            return;
        left[i] += static_cast<float>(sample * std::cos(0.5 * kPi * pan));
        right[i] += static_cast<float>(sample * std::sin(0.5 * kPi * pan));
    }
};

// A struck note: partials decaying faster the higher they are, slightly
// stretched like a piano string's.
void strike(Stereo& out, double start, int note, double length, double gain, int partials, double pan)
{
    const double f0 = midiToHz(note);
    const auto first = static_cast<size_t>(start * kRate);
    const auto count = static_cast<size_t>((length + 0.6) * kRate);
    // Each partial is a damped rotating phasor: one complex multiply a sample.
    struct Partial {
        double re, im, stepRe, stepIm;
    };
    std::vector<Partial> voice;
    for (int n = 1; n <= partials; ++n) {
        const double f = f0 * n * std::sqrt(1.0 + 0.0004 * n * n);
        if (f > 0.45 * kRate)
            break;
        const double damping = std::exp(-(0.8 + 0.7 * n) / kRate);
        voice.push_back({std::pow(n, -1.3), 0.0, damping * std::cos(2.0 * kPi * f / kRate),
                         damping * std::sin(2.0 * kPi * f / kRate)});
    }
    for (size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double attack = std::min(1.0, t / 0.004);
        const double release = t < length ? 1.0 : std::exp(-(t - length) * 12.0);
        double sample = 0.0;
        for (Partial& p : voice) {
            sample += p.im;
            const double re = p.re * p.stepRe - p.im * p.stepIm;
            p.im = p.re * p.stepIm + p.im * p.stepRe;
            p.re = re;
        }
        out.add(first + i, gain * attack * release * sample, pan);
    }
}

// A blown note: odd partials strongest, like a clarinet, with vibrato that
// sets in after the attack.
void blow(Stereo& out, double start, int note, double length, double gain, double pan)
{
    const double f0 = midiToHz(note);
    const auto first = static_cast<size_t>(start * kRate);
    const auto count = static_cast<size_t>((length + 0.15) * kRate);
    double phase = 0.0;
    for (size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double depth = 0.005 * std::min(1.0, std::max(0.0, (t - 0.15) / 0.3));
        phase += 2.0 * kPi * f0 * (1.0 + depth * std::sin(2.0 * kPi * 5.5 * t)) / kRate;
        const double attack = std::min(1.0, t / 0.04);
        const double release = t < length ? 1.0 : std::max(0.0, 1.0 - (t - length) / 0.15);
        double sample = 0.0;
        for (int n = 1; n <= 9; ++n)
            sample += (n % 2 == 1 ? 1.0 : 0.25) / (n * n * 0.5 + 0.5) * std::sin(n * phase);
        out.add(first + i, gain * attack * release * sample, pan);
    }
}

// A small room: four feedback combs into two all-passes, per channel.
std::vector<float> room(const std::vector<float>& dry, int spread)
{
    const int combs[] = {1557 + spread, 1617 + spread, 1491 + spread, 1422 + spread};
    const int allpasses[] = {225 + spread, 556 + spread};
    std::vector<double> wet(dry.size(), 0.0);
    for (int delay : combs) {
        std::vector<double> line(static_cast<size_t>(delay), 0.0);
        size_t k = 0;
        for (size_t i = 0; i < dry.size(); ++i) {
            const double y = line[k];
            line[k] = dry[i] + 0.78 * y;
            wet[i] += 0.25 * y;
            k = (k + 1) % line.size();
        }
    }
    for (int delay : allpasses) {
        std::vector<double> line(static_cast<size_t>(delay), 0.0);
        size_t k = 0;
        for (double& sample : wet) {
            const double buffered = line[k];
            line[k] = sample + 0.5 * buffered;
            sample = buffered - 0.5 * line[k];
            k = (k + 1) % line.size();
        }
    }
    std::vector<float> mixed(dry.size());
    for (size_t i = 0; i < dry.size(); ++i)
        mixed[i] = static_cast<float>(dry[i] + 0.18 * wet[i]);
    return mixed;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: sorvane-demo-music OUTPUT.wav\n");
        return 2;
    }

    // Chords (MIDI notes) with their bass, one per bar; the last bar rings.
    const int chords[5][4] = {
        {60, 64, 67, 36},  // C
        {57, 60, 64, 33},  // A minor
        {53, 57, 60, 29},  // F
        {55, 59, 62, 31},  // G
        {60, 64, 67, 36},  // C
    };
    // Melody: note and length in beats, bar after bar.
    const struct {
        int note;
        double beats;
    } melody[] = {
        {67, 0.5}, {72, 0.5}, {76, 1},   {74, 0.5}, {72, 0.5}, {76, 1},  // bar 1
        {76, 1},   {72, 0.5}, {69, 0.5}, {72, 1},   {76, 1},             // bar 2
        {77, 1},   {76, 0.5}, {74, 0.5}, {72, 1},   {69, 1},             // bar 3
        {71, 1},   {74, 1},   {79, 1.5}, {77, 0.5},                      // bar 4
        {76, 0.5}, {74, 0.5}, {72, 2.5},                                 // bar 5
    };

    const double bars = 5;
    Stereo mix(bars * 4 * kBeat + 0.5);
    for (int bar = 0; bar < 5; ++bar) {
        const double t = bar * 4 * kBeat;
        const bool last = bar == 4;
        for (int beat = 0; beat < (last ? 1 : 4); beat += 2)
            for (int v = 0; v < 3; ++v)
                strike(mix, t + beat * kBeat + 0.012 * v, chords[bar][v], last ? 2.0 : 1.8 * kBeat, 0.09, 12, 0.3);
        strike(mix, t, chords[bar][3], last ? 2.0 : 3.5 * kBeat, 0.22, 8, 0.5);
        if (!last)
            strike(mix, t + 3 * kBeat, chords[bar][3] + 12, 0.9 * kBeat, 0.12, 8, 0.5);
    }
    double t = 0.0;
    for (const auto& n : melody) {
        blow(mix, t, n.note, n.beats * kBeat * 0.95, 0.16, 0.7);
        t += n.beats * kBeat;
    }

    std::vector<float> left = room(mix.left, 0);
    std::vector<float> right = room(mix.right, 23);
    float peak = 0.0f;
    for (size_t i = 0; i < left.size(); ++i)
        peak = std::max({peak, std::fabs(left[i]), std::fabs(right[i])});
    // 3 dB of headroom below full scale; fade the last 0.3 s to silence.
    const float scale = 0.7f / peak;
    const size_t fade = kRate * 3 / 10;
    std::vector<float> frames(2 * left.size());
    for (size_t i = 0; i < left.size(); ++i) {
        const size_t fromEnd = left.size() - i;
        const float g = scale * (fromEnd < fade ? static_cast<float>(fromEnd) / fade : 1.0f);
        frames[2 * i] = g * left[i];
        frames[2 * i + 1] = g * right[i];
    }

    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(argv[1], SFM_WRITE, &info);
    if (!file) {
        std::fprintf(stderr, "sorvane-demo-music: cannot write '%s': %s\n", argv[1], sf_strerror(nullptr));
        return 1;
    }
    sf_set_string(file, SF_STR_TITLE, "Sorvane demo excerpt");
    const auto count = static_cast<sf_count_t>(left.size());
    const bool complete = sf_writef_float(file, frames.data(), count) == count;
    if (sf_close(file) != 0 || !complete) {
        std::fprintf(stderr, "sorvane-demo-music: cannot write '%s'\n", argv[1]);
        return 1;
    }
    return 0;
}
