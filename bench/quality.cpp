// Sound quality of Sorvane beside the peer shifters, on the same material,
// scored by the same code. Every streaming shifter takes the material in
// 512-frame blocks at 48 kHz mono. Its output is aligned with the input in
// two ways: by the shifter's own declared latency (Rubber Band: its
// preferred start pad in front of the input and its start delay trimmed from
// the output; Sorvane: pc_latency; SoundTouch delivers output already
// aligned), and by the output's own click (the median position of the
// output's loudest sample near each click of a click train, taken out as
// well). With --torchaudio, torchaudio.functional.pitch_shift with its
// defaults is scored as well, on each whole signal at once (it works
// offline and returns its output aligned: declared latency 0), through
// bench/torchaudio_shift.py in a child process (torchaudio_peer.h).
//
// Measures, at -12, -5, +3, +7 and +12 semitones (the frequency fits use
// the steady part of the output, 1.0 to 2.5 s):
//   sine        a 440 Hz sine. The output's own frequency is estimated until
//               the fit converges (quality_measure.h): "cents" is its error
//               against the target, "purity_db" the fitted energy over the
//               residual at that frequency; "target_snr_db" the same fit at
//               exactly the target frequency, which mixes both (over 1.5 s a
//               tenth of a cent at 660 Hz leaves 1/100 of the tone in the
//               residual, capping it near 20 dB)
//   harmonic    a 196 Hz tone of 20 harmonics (amplitudes 1/h): each partial
//               at its own converged frequency, the purity of the joint fit,
//               and the largest partial's pitch error
//   music       an additive piece (bass line, chord, a melody with vibrato, a
//               plucked inharmonic partial set) against its exact reference:
//               the same partials and envelopes with every frequency times
//               the pitch ratio. Multi-resolution log-spectral distance (dB)
//               and spectral convergence. With --material DIR, also a
//               FluidSynth phrase against the same phrase rendered
//               transposed, and as that comparison's floor the transposed
//               render through the shifter at 0 semitones against itself
//   clicks      single clicks every 0.3 s: energy within +-5 ms of each
//               click over +-60 ms, at the declared latency and around the
//               output's own click; pre-echo (60 to 5 ms before the output's
//               click) in dB; the output's own click position in ms
//   transients  click pairs 10, 20, 30, 50 and 80 ms apart: the output gap
//               between the two onsets and its error against the input
//               gap, and the energy kept within -2 .. +5 ms of each click;
//               noise bursts every 40, 62.5 and 125 ms: the energy kept
//               within -2 .. +6 ms of each burst and the spread (RMS) of the
//               bursts' output positions
//   level       speech-like material: output RMS over input RMS, dB
// With --material DIR, every shifter's output of DIR/voice_*.f32 is written
// to DIR/out for bench/quality_voice.py, which tracks its pitch.
//
// Before any shifter is scored, the measures are checked on signals with
// known answers (the estimator on tones with set offsets and noise, the
// spectral distance on a level change, the click and transient measures on
// made-up outputs with set delays); the program fails when one misses.
//
// Usage: sorvane_bench_quality [--quick] [--material DIR] [--only NAME]
//                              [--torchaudio PYTHON HELPER.py] [OUT.json]
// (JSON to stdout without OUT.json). `--quick` checks the estimator and
// scores +7 semitones only, for the ctest run. `--only NAME` scores that
// shifter alone (its name as in the JSON). `--torchaudio` runs
// `PYTHON HELPER.py --serve` (no shell); the program fails when the helper
// does not pass its own check against torchaudio, when the exchange misses
// its known answers (torchaudioChecks), or when the helper stops answering.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "call_timing.h"
#include "quality_measure.h"
#include "shifters.h"
#include "torchaudio_peer.h"

namespace {

using sorvane_bench::Kind;
using sorvane_bench::kTwoPi;
using sorvane_quality::cents;
using sorvane_quality::db;
using sorvane_quality::estimateTone;
using sorvane_quality::jointFit;
using sorvane_quality::JointFit;
using sorvane_quality::Window;

constexpr int32_t kRate = 48000;
constexpr int32_t kBlock = 512;

size_t samples(double seconds) { return static_cast<size_t>(std::lround(seconds * kRate)); }

// Streams mono `input` through a new shifter and returns the output aligned
// by the declared latency, so that output[k] belongs to input[k], as long as
// the input.
std::vector<double> shift(Kind kind, double semitones, const std::vector<float>& input)
{
    auto shifter = sorvane_bench::makeShifter(kind, kRate, 1, semitones, kBlock);
    const int64_t pad = shifter->startPad();
    const int64_t latency = shifter->latency();
    std::vector<float> feed(static_cast<size_t>(pad), 0.0f);
    feed.insert(feed.end(), input.begin(), input.end());
    feed.resize(feed.size() + static_cast<size_t>(latency + kRate), 0.0f);
    std::vector<float> out;
    out.reserve(feed.size() + 16384);
    for (size_t at = 0; at < feed.size(); at += kBlock) {
        const auto n = static_cast<int32_t>(std::min<size_t>(kBlock, feed.size() - at));
        shifter->process(feed.data() + at, n, out);
    }
    std::vector<double> aligned(input.size(), 0.0);
    for (size_t k = 0; k < input.size(); ++k) {
        const size_t from = k + static_cast<size_t>(latency);
        if (from < out.size())
            aligned[k] = out[from];
    }
    return aligned;
}

// A shifter as the scoring sees it: a name, and the whole input shifted and
// aligned with it, as long as the input. Streaming shifters run through
// shift() above; torchaudio works on the whole signal offline.
struct Contender {
    std::string name;
    std::function<std::vector<double>(double semitones, const std::vector<float>& input)> shift;
};

// The same output moved by `offset` samples more (the output's own click
// alignment): result[k] = y[k + offset], zero outside.
std::vector<double> moved(const std::vector<double>& y, int64_t offset)
{
    std::vector<double> r(y.size(), 0.0);
    for (size_t k = 0; k < y.size(); ++k) {
        const int64_t from = static_cast<int64_t>(k) + offset;
        if (from >= 0 && from < static_cast<int64_t>(y.size()))
            r[k] = y[static_cast<size_t>(from)];
    }
    return r;
}

std::vector<float> sine(double f, double seconds)
{
    std::vector<float> v(samples(seconds));
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = static_cast<float>(0.5 * std::sin(kTwoPi * f * static_cast<double>(i) / kRate));
    return v;
}

std::vector<float> harmonicTone(double f0, double seconds)
{
    std::vector<float> v(samples(seconds));
    for (size_t i = 0; i < v.size(); ++i) {
        double x = 0.0;
        for (int h = 1; h <= 20; ++h)
            x += (0.15 / h) * std::sin(kTwoPi * f0 * h * static_cast<double>(i) / kRate + 0.37 * h * h);
        v[i] = static_cast<float>(x);
    }
    return v;
}

constexpr double kClickSpacing = 0.3;

std::vector<float> clickTrain(double seconds)
{
    std::vector<float> v(samples(seconds), 0.0f);
    for (double t = kClickSpacing; t < seconds - 0.1; t += kClickSpacing)
        v[samples(t)] = 0.9f;
    return v;
}

std::vector<float> speechLike(double seconds)
{
    std::vector<float> v(samples(seconds));
    for (size_t i = 0; i < v.size(); ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double syllable = std::fmod(t, 0.32);
        if (syllable > 0.25) {
            v[i] = 0.0f;
            continue;
        }
        const double f0 = 120.0 + 30.0 * std::sin(kTwoPi * 2.0 * t);
        const double formant = 500.0 + 1500.0 * syllable / 0.25;
        double x = 0.0;
        for (int h = 1; h <= 40; ++h) {
            const double f = f0 * h;
            if (f >= 0.45 * kRate)
                break;
            const double distance = (f - formant) / 300.0;
            x += std::exp(-distance * distance) * std::sin(kTwoPi * f * t + 0.2 * h);
        }
        v[i] = static_cast<float>(0.25 * x * std::sin(kTwoPi * 2.0 * syllable) + 0.003 * sorvane_bench::noise(i, 5));
    }
    return v;
}

// One partial of the additive piece: a sinusoid with an attack, an
// exponential decay, a short release at its end and an optional vibrato.
struct Partial {
    double start, length;  // s
    double freq, amp;      // Hz, linear
    double attack, decay;  // s (attack ramp, decay time constant)
    double vibratoCents = 0.0, vibratoHz = 0.0;
    double phase = 0.0;
};

constexpr double kPieceSeconds = 6.0;

std::vector<Partial> piece()
{
    std::vector<Partial> p;
    auto note = [&](double start, double length, double f, int partials, double amp, double power, double attack,
                    double decay, double vibrato) {
        for (int h = 1; h <= partials; ++h)
            if (f * h < 9000.0)
                p.push_back(Partial{start, length, f * h, amp / std::pow(h, power), attack, decay, vibrato,
                                    vibrato > 0.0 ? 5.5 : 0.0, 0.7 * h + f * 0.01});
    };
    // Bass line.
    const double bass[6] = {110.0, 87.31, 130.81, 98.0, 110.0, 82.41};
    for (int i = 0; i < 6; ++i)
        note(i * 1.0, 0.9, bass[i], 6, 0.10, 2.0, 0.015, 0.8, 0.0);
    // Two sustained chords.
    const double chords[2][3] = {{261.63, 329.63, 392.0}, {220.0, 261.63, 329.63}};
    for (int c = 0; c < 2; ++c)
        for (double f : chords[c])
            note(c * 3.0, 3.0, f, 8, 0.035, 1.0, 0.08, 3.0, 0.0);
    // A melody with vibrato.
    const double melody[11] = {659.25, 587.33, 523.25, 587.33, 659.25, 783.99, 659.25, 587.33, 523.25, 493.88, 523.25};
    for (int i = 0; i < 11; ++i)
        note(0.25 + i * 0.5, 0.45, melody[i], 6, 0.05, 1.0, 0.02, 1.0, 25.0);
    // Plucked stiff-string partials: inharmonic, sharp attack, fast decay,
    // higher partials dying first.
    const double plucks[5][2] = {{0.6, 196.0}, {1.85, 146.83}, {3.1, 196.0}, {4.35, 174.61}, {5.2, 220.0}};
    for (const auto& pl : plucks)
        for (int k = 1; k <= 12; ++k) {
            const double f = k * pl[1] * std::sqrt(1.0 + 0.0004 * k * k);
            if (f < 9000.0)
                p.push_back(Partial{pl[0], 0.7, f, 0.08 / k, 0.001, 0.25 / (1.0 + 0.15 * k), 0.0, 0.0, 0.3 * k});
        }
    return p;
}

// Renders the piece with every frequency times `ratio` and the envelopes
// unchanged: at ratio 1 the input, at the pitch ratio its ideal shift.
std::vector<double> render(const std::vector<Partial>& partials, double ratio, double seconds)
{
    std::vector<double> out(samples(seconds), 0.0);
    for (const Partial& p : partials) {
        const size_t a = samples(p.start), n = samples(p.length);
        double phase = p.phase;
        for (size_t i = 0; i < n && a + i < out.size(); ++i) {
            const double t = static_cast<double>(i) / kRate;
            double env = p.amp * std::min(1.0, t / p.attack) * std::exp(-t / p.decay);
            env *= std::min(1.0, (p.length - t) / 0.02);
            out[a + i] += env * std::sin(phase);
            double f = p.freq * ratio;
            if (p.vibratoCents > 0.0)
                f *= std::pow(2.0,
                              p.vibratoCents * std::min(1.0, t / 0.15) * std::sin(kTwoPi * p.vibratoHz * t) / 1200.0);
            phase += kTwoPi * f / kRate;
        }
    }
    return out;
}

std::vector<float> toFloat(const std::vector<double>& v) { return std::vector<float>(v.begin(), v.end()); }

bool readFloats(const std::string& path, std::vector<float>& v)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return false;
    f.seekg(0, std::ios::end);
    const auto bytes = static_cast<size_t>(f.tellg());
    f.seekg(0);
    v.resize(bytes / sizeof(float));
    f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
    return static_cast<bool>(f);
}

bool writeFloats(const std::string& path, const std::vector<double>& v)
{
    std::ofstream f(path, std::ios::binary);
    const std::vector<float> x = toFloat(v);
    f.write(reinterpret_cast<const char*>(x.data()), static_cast<std::streamsize>(x.size() * sizeof(float)));
    return static_cast<bool>(f);
}

// Energy of y over [a, b), clipped to the signal.
double energy(const std::vector<double>& y, int64_t a, int64_t b)
{
    a = std::max<int64_t>(a, 0);
    b = std::min<int64_t>(b, static_cast<int64_t>(y.size()));
    double e = 0.0;
    for (int64_t i = a; i < b; ++i)
        e += y[static_cast<size_t>(i)] * y[static_cast<size_t>(i)];
    return e;
}

// Short-time energy: e[n] = energy of y within +-0.5 ms of n.
std::vector<double> envelope(const std::vector<double>& y)
{
    const int64_t half = kRate / 2000;
    std::vector<double> prefix(y.size() + 1, 0.0);
    for (size_t i = 0; i < y.size(); ++i)
        prefix[i + 1] = prefix[i] + y[i] * y[i];
    std::vector<double> e(y.size());
    const auto n = static_cast<int64_t>(y.size());
    for (int64_t i = 0; i < n; ++i)
        e[static_cast<size_t>(i)] = prefix[static_cast<size_t>(std::min(n, i + half + 1))] -
                                    prefix[static_cast<size_t>(std::max<int64_t>(0, i - half))];
    return e;
}

int64_t argmax(const std::vector<double>& e, int64_t a, int64_t b)
{
    a = std::max<int64_t>(a, 0);
    b = std::min<int64_t>(b, static_cast<int64_t>(e.size()) - 1);
    int64_t best = a;
    for (int64_t i = a; i <= b; ++i)
        if (e[static_cast<size_t>(i)] > e[static_cast<size_t>(best)])
            best = i;
    return best;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0.0;
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : 0.5 * (v[m - 1] + v[m]);
}

double ms(double frames) { return frames * 1000.0 / kRate; }

// One measure's named figures at one shift, in the order they are set.
using Fields = std::vector<std::pair<std::string, double>>;

struct ShiftScores {
    std::vector<std::pair<std::string, Fields>> measures;
    Fields& operator[](const std::string& name)
    {
        for (auto& m : measures)
            if (m.first == name)
                return m.second;
        measures.emplace_back(name, Fields{});
        return measures.back().second;
    }
};

struct Material {
    std::string dir;
    std::vector<float> fluidOriginal;                                    // FluidSynth phrase at its own key
    std::vector<std::pair<double, std::vector<float>>> fluidTransposed;  // the same, transposed
    std::vector<std::pair<std::string, std::vector<float>>> voices;
};

const char* const kPairGaps[] = {"10", "20", "30", "50", "80"};
const char* const kBurstNames[] = {"40", "62", "125"};

// What a measure runs its material through: a shifter, aligned by its
// declared latency, or for the known-answer checks a made-up output.
using Process = std::function<std::vector<double>(const std::vector<float>&)>;

// The clicks measure; returns the output's own click offset in samples.
int64_t scoreClicks(const Process& process, Fields& out)
{
    const double seconds = 3.0;
    const std::vector<double> y = process(clickTrain(seconds));
    const auto near = static_cast<int64_t>(0.005 * kRate);
    const auto wide = static_cast<int64_t>(0.060 * kRate);
    double share = 0.0, ownShare = 0.0, ownPre = 0.0;
    std::vector<double> offsets;
    int clicks = 0;
    for (double t = kClickSpacing; t < seconds - 0.1; t += kClickSpacing) {
        if (t < 0.5)
            continue;  // past every shifter's start-up
        const auto at = static_cast<int64_t>(samples(t));
        double eNear = 0.0, eWide = 0.0, peak = -1.0;
        int64_t peakAt = 0;
        for (int64_t k = -wide; k <= wide; ++k) {
            const double v = y[static_cast<size_t>(at + k)];
            eWide += v * v;
            if (k >= -near && k <= near)
                eNear += v * v;
            if (v * v > peak) {
                peak = v * v;
                peakAt = k;
            }
        }
        if (eWide <= 0.0)
            continue;
        share += eNear / eWide;
        const int64_t c = at + peakAt;
        const double around = energy(y, c - wide, c + wide + 1);
        ownShare += energy(y, c - near, c + near + 1) / around;
        ownPre += energy(y, c - wide, c - near) / around;
        offsets.push_back(static_cast<double>(peakAt));
        ++clicks;
    }
    const double offset = median(offsets);
    out.emplace_back("share_pct", clicks ? 100.0 * share / clicks : 0.0);
    out.emplace_back("share_own_pct", clicks ? 100.0 * ownShare / clicks : 0.0);
    out.emplace_back("preecho_db", clicks ? db(ownPre / clicks) : 0.0);
    out.emplace_back("offset_ms", ms(offset));
    return static_cast<int64_t>(std::lround(offset));
}

// Click pairs `gapMs` apart and bursts every `periodMs`.
void scorePairs(const Process& process, double gapMs, const char* name, int64_t own, Fields& out)
{
    const double seconds = 3.2;
    const auto gap = static_cast<int64_t>(samples(gapMs / 1000.0));
    std::vector<float> x(samples(seconds), 0.0f);
    std::vector<int64_t> starts;
    for (int k = 0; k < 6; ++k) {
        // 0.43 s apart: the pairs fall at different places of every
        // shifter's blocks.
        starts.push_back(static_cast<int64_t>(samples(0.6 + 0.43 * k)));
        x[static_cast<size_t>(starts.back())] = 0.9f;
        x[static_cast<size_t>(starts.back() + gap)] = 0.9f;
    }
    const std::vector<double> y = process(x);
    const std::vector<double> e = envelope(y);
    const auto msf = [](double v) { return static_cast<int64_t>(std::lround(v * kRate / 1000.0)); };
    std::vector<double> gaps;
    double kept = 0.0, keptOwn = 0.0;
    for (int64_t a : starts) {
        // First onset: the loudest millisecond near the first click (at the
        // output's own click position); second: the strongest local maximum
        // from 0.3 to 2.5 gaps after it, which holds the gap scaled by any
        // ratio from 1/2 to 2.
        const int64_t c = a + own;
        const int64_t p1 = argmax(e, c - msf(8.0), c + static_cast<int64_t>(0.45 * static_cast<double>(gap)));
        const int64_t lo = p1 + static_cast<int64_t>(0.3 * static_cast<double>(gap));
        const int64_t hi = p1 + static_cast<int64_t>(2.5 * static_cast<double>(gap));
        int64_t p2 = -1;
        for (int64_t i = lo + 1; i < hi; ++i) {
            const auto u = static_cast<size_t>(i);
            if (e[u] >= e[u - 1] && e[u] >= e[u + 1] && (p2 < 0 || e[u] > e[static_cast<size_t>(p2)]))
                p2 = i;
        }
        if (p2 < 0)
            p2 = argmax(e, lo, hi);
        gaps.push_back(ms(static_cast<double>(p2 - p1)));
        for (int pass = 0; pass < 2; ++pass) {
            const int64_t o = pass ? own : 0;
            const double total = energy(y, a + o - msf(60.0), a + o + gap + msf(100.0));
            const double inside = energy(y, a + o - msf(2.0), a + o + msf(5.0) + 1) +
                                  energy(y, a + o + gap - msf(2.0), a + o + gap + msf(5.0) + 1);
            (pass ? keptOwn : kept) += total > 0.0 ? inside / total : 0.0;
        }
    }
    const std::string p = std::string("pair") + name;
    out.emplace_back(p + "_gap_ms", median(gaps));
    out.emplace_back(p + "_gap_error_ms", median(gaps) - gapMs);
    out.emplace_back(p + "_energy_kept_pct", 100.0 * kept / static_cast<double>(starts.size()));
    out.emplace_back(p + "_energy_kept_own_pct", 100.0 * keptOwn / static_cast<double>(starts.size()));
}

void scoreBursts(const Process& process, double periodMs, const char* name, int64_t own, Fields& out)
{
    const double seconds = 3.0;
    std::vector<float> x(samples(seconds), 0.0f);
    std::vector<int64_t> onsets;
    uint64_t seed = 0;
    for (double t = 0.5; t < 2.7; t += periodMs / 1000.0) {
        const auto a = static_cast<int64_t>(samples(t));
        onsets.push_back(a);
        // 4 ms of noise decaying with a 0.7 ms time constant.
        for (int64_t i = 0; i < static_cast<int64_t>(samples(0.004)); ++i)
            x[static_cast<size_t>(a + i)] = static_cast<float>(
                0.5 * std::exp(-static_cast<double>(i) / (0.0007 * kRate)) * sorvane_bench::noise(seed++, 21));
    }
    const std::vector<double> y = process(x);
    const std::vector<double> e = envelope(y);
    const auto msf = [](double v) { return static_cast<int64_t>(std::lround(v * kRate / 1000.0)); };
    const int64_t from = onsets.front() - msf(periodMs / 2.0);
    const int64_t to = onsets.back() + msf(periodMs);
    double kept[2] = {0.0, 0.0};
    std::vector<double> positions;
    for (int64_t a : onsets) {
        for (int pass = 0; pass < 2; ++pass) {
            const int64_t c = a + (pass ? own : 0);
            kept[pass] += energy(y, c - msf(2.0), c + msf(6.0) + 1);
        }
        const auto half = static_cast<int64_t>(0.4 * periodMs * kRate / 1000.0);
        positions.push_back(ms(static_cast<double>(argmax(e, a + own - half, a + own + half) - a)));
    }
    const double centre = median(positions);
    double spread = 0.0;
    for (double p : positions)
        spread += (p - centre) * (p - centre);
    const double total = energy(y, from, to);
    const double totalOwn = energy(y, from + own, to + own);
    const std::string p = std::string("burst") + name;
    out.emplace_back(p + "_energy_kept_pct", total > 0.0 ? 100.0 * kept[0] / total : 0.0);
    out.emplace_back(p + "_energy_kept_own_pct", totalOwn > 0.0 ? 100.0 * kept[1] / totalOwn : 0.0);
    out.emplace_back(p + "_timing_rms_ms", std::sqrt(spread / static_cast<double>(positions.size())));
}

std::string slug(const char* name)
{
    std::string s = name;
    std::replace(s.begin(), s.end(), ' ', '_');
    return s;
}

std::string shiftKey(double semitones)
{
    char b[16];
    std::snprintf(b, sizeof b, "%g", semitones);
    return b;
}

ShiftScores score(const Contender& contender, double semitones, bool quick, const Material& material)
{
    ShiftScores r;
    const double ratio = std::pow(2.0, semitones / 12.0);
    const auto first = samples(1.0);
    const auto count = samples(1.5);
    {
        const double target = 440.0 * ratio;
        const std::vector<double> y = contender.shift(semitones, sine(440.0, 3.0));
        const Window w{y, first, count, kRate};
        const JointFit exact = jointFit(w, {target});
        const auto est = estimateTone(w, {target}, 60.0);
        Fields& f = r["sine"];
        f.emplace_back("purity_db", est.purity);
        f.emplace_back("cents", cents(est.freqs[0], target));
        f.emplace_back("target_snr_db", db(exact.fitted / exact.residual));
    }
    {
        std::vector<double> targets;
        for (int h = 1; h <= 20; ++h)
            targets.push_back(196.0 * h * ratio);
        const std::vector<double> y = contender.shift(semitones, harmonicTone(196.0, 3.0));
        const Window w{y, first, count, kRate};
        const JointFit exact = jointFit(w, targets);
        const auto est = estimateTone(w, targets, 40.0);
        double worst = 0.0;
        for (size_t h = 0; h < targets.size(); ++h)
            worst = std::max(worst, std::fabs(cents(est.freqs[h], targets[h])));
        Fields& f = r["harmonic"];
        f.emplace_back("purity_db", est.purity);
        f.emplace_back("cents_max_abs", worst);
        f.emplace_back("cents_fundamental", cents(est.freqs[0], targets[0]));
        f.emplace_back("target_snr_db", db(exact.fitted / exact.residual));
    }
    const Process process = [&](const std::vector<float>& x) { return contender.shift(semitones, x); };
    Fields clicks;
    const int64_t own = scoreClicks(process, clicks);
    {
        const std::vector<Partial> partials = piece();
        const double seconds = kPieceSeconds + 0.5;
        const std::vector<double> x = render(partials, 1.0, seconds);
        const std::vector<double> ref = render(partials, ratio, seconds);
        const std::vector<double> y = contender.shift(semitones, toFloat(x));
        const auto d = sorvane_quality::spectralDistance(y, ref, samples(0.5), samples(kPieceSeconds - 0.3));
        const auto dOwn =
            sorvane_quality::spectralDistance(moved(y, own), ref, samples(0.5), samples(kPieceSeconds - 0.3));
        Fields& f = r["music"];
        f.emplace_back("lsd_db", d.lsdDb);
        f.emplace_back("spectral_convergence", d.convergence);
        f.emplace_back("lsd_own_db", dOwn.lsdDb);
        f.emplace_back("spectral_convergence_own", dOwn.convergence);
        for (const auto& t : material.fluidTransposed) {
            if (t.first != semitones)
                continue;
            std::vector<double> tr(t.second.begin(), t.second.end());
            const size_t n = std::min(tr.size(), material.fluidOriginal.size());
            tr.resize(n);
            std::vector<float> orig(material.fluidOriginal.begin(),
                                    material.fluidOriginal.begin() + static_cast<std::ptrdiff_t>(n));
            const std::vector<double> fy = contender.shift(semitones, orig);
            const std::vector<double> floor = contender.shift(0.0, t.second);
            const size_t a = samples(0.5), len = n - samples(0.8);
            const auto fd = sorvane_quality::spectralDistance(fy, tr, a, len);
            const auto fdOwn = sorvane_quality::spectralDistance(moved(fy, own), tr, a, len);
            const auto ff = sorvane_quality::spectralDistance(floor, tr, a, len);
            f.emplace_back("fluidsynth_lsd_db", fd.lsdDb);
            f.emplace_back("fluidsynth_spectral_convergence", fd.convergence);
            f.emplace_back("fluidsynth_lsd_own_db", fdOwn.lsdDb);
            f.emplace_back("fluidsynth_floor_lsd_db", ff.lsdDb);
        }
    }
    r["clicks"] = clicks;
    {
        Fields& f = r["transients"];
        const double gaps[] = {10.0, 20.0, 30.0, 50.0, 80.0};
        for (size_t g = 0; g < 5; ++g)
            if (!quick || gaps[g] == 30.0)
                scorePairs(process, gaps[g], kPairGaps[g], own, f);
        const double periods[] = {40.0, 62.5, 125.0};
        for (size_t p = 0; p < 3; ++p)
            if (!quick || periods[p] == 62.5)
                scoreBursts(process, periods[p], kBurstNames[p], own, f);
    }
    {
        const std::vector<float> x = speechLike(4.0);
        const std::vector<double> y = contender.shift(semitones, x);
        double ein = 0.0, eout = 0.0;
        for (size_t i = samples(0.5); i < samples(3.5); ++i) {
            ein += static_cast<double>(x[i]) * x[i];
            eout += y[i] * y[i];
        }
        r["level"].emplace_back("speechlike_level_db", db(eout / ein));
    }
    if (!material.dir.empty())
        for (const auto& v : material.voices)
            writeFloats(material.dir + "/out/voice_" + v.first + "__" + slug(contender.name.c_str()) + "__" +
                            shiftKey(semitones) + ".f32",
                        contender.shift(semitones, v.second));
    return r;
}

Material loadMaterial(const std::string& dir, const std::vector<double>& shifts)
{
    Material m;
    if (dir.empty())
        return m;
    m.dir = dir;
    if (readFloats(dir + "/fluid_0.f32", m.fluidOriginal))
        for (double s : shifts) {
            std::vector<float> v;
            if (readFloats(dir + "/fluid_" + shiftKey(s) + ".f32", v))
                m.fluidTransposed.emplace_back(s, std::move(v));
        }
    std::ifstream list(dir + "/voices.txt");
    std::string name;
    while (list >> name) {
        std::vector<float> v;
        if (readFloats(dir + "/voice_" + name + ".f32", v))
            m.voices.emplace_back(name, std::move(v));
    }
    return m;
}

std::string machine()
{
    std::ifstream f("/proc/cpuinfo");
    std::string line, model = "unknown CPU";
    while (std::getline(f, line))
        if (line.rfind("model name", 0) == 0) {
            model = line.substr(line.find(':') + 2);
            break;
        }
    return model + ", " + std::to_string(std::thread::hardware_concurrency()) + " logical CPUs";
}

std::string jsonNumber(double v)
{
    if (!std::isfinite(v))
        return "null";
    char b[32];
    std::snprintf(b, sizeof b, "%.4f", v);
    return b;
}

// Known answers for the measures themselves, on signals whose frequencies,
// offsets, noise, levels and delays are set exactly: a measure that misses
// them is not fit to score a shifter. Returns the number of failed checks.
int knownAnswerChecks()
{
    int failures = 0;
    const auto first = static_cast<size_t>(1.0 * kRate);
    const auto count = static_cast<size_t>(1.5 * kRate);
    auto check = [&](const char* what, double value, double lo, double hi) {
        const bool ok = value >= lo && value <= hi;
        std::fprintf(stderr, "known-answer check: %-52s %12.6f in [%g, %g]: %s\n", what, value, lo, hi,
                     ok ? "ok" : "FAILED");
        if (!ok)
            ++failures;
    };
    const double target = 440.0 * std::pow(2.0, 7.0 / 12.0);
    // White noise (uniform, variance scale^2 / 3) at a set power below a tone.
    auto noiseScale = [](double tonePower, double belowDb) {
        return std::sqrt(3.0 * tonePower * std::pow(10.0, -belowDb / 10.0));
    };
    {
        // A float32 sine exactly 1 cent above its target, noise 100 dB down.
        const double f = target * std::pow(2.0, 1.0 / 1200.0);
        const double scale = noiseScale(0.125, 100.0);
        std::vector<double> y(3 * kRate);
        for (size_t i = 0; i < y.size(); ++i)
            y[i] = static_cast<float>(0.5 * std::sin(kTwoPi * f * static_cast<double>(i) / kRate) +
                                      scale * sorvane_bench::noise(i, 11));
        const auto est = estimateTone(Window{y, first, count, kRate}, {target}, 60.0);
        check("sine +1 cent, noise -100 dB: purity dB", est.purity, 99.5, 100.5);
        check("sine +1 cent, noise -100 dB: cents", cents(est.freqs[0], target), 0.999, 1.001);
    }
    {
        // A 20-harmonic float32 tone, each partial off by its own amount
        // under 2 cents, noise 90 dB below the whole tone.
        double power = 0.0;
        std::vector<double> offsets, freqs, targets;
        for (int h = 1; h <= 20; ++h) {
            power += 0.5 * (0.15 / h) * (0.15 / h);
            offsets.push_back(1.9 * std::sin(1.3 * h + 0.4));
            targets.push_back(target * h / 2.0);
            freqs.push_back(targets.back() * std::pow(2.0, offsets.back() / 1200.0));
        }
        const double scale = noiseScale(power, 90.0);
        std::vector<double> y(3 * kRate);
        for (size_t i = 0; i < y.size(); ++i) {
            double x = scale * sorvane_bench::noise(i, 12);
            for (size_t h = 0; h < freqs.size(); ++h)
                x += (0.15 / static_cast<double>(h + 1)) * std::sin(kTwoPi * freqs[h] * static_cast<double>(i) / kRate +
                                                                    0.37 * static_cast<double>((h + 1) * (h + 1)));
            y[i] = static_cast<float>(x);
        }
        const auto est = estimateTone(Window{y, first, count, kRate}, targets, 40.0);
        check("20 harmonics, noise -90 dB: purity dB", est.purity, 89.5, 90.5);
        double worst = 0.0;
        for (size_t h = 0; h < freqs.size(); ++h)
            worst = std::max(worst, std::fabs(cents(est.freqs[h], targets[h]) - offsets[h]));
        check("20 harmonics: largest offset error, cents", worst, 0.0, 0.002);
    }
    {
        // A clean float32 sine off every grid: only float rounding is left.
        const double f = target * std::pow(2.0, 0.37 / 1200.0);
        std::vector<double> y(3 * kRate);
        for (size_t i = 0; i < y.size(); ++i)
            y[i] = static_cast<float>(0.5 * std::sin(kTwoPi * f * static_cast<double>(i) / kRate));
        const auto est = estimateTone(Window{y, first, count, kRate}, {target}, 60.0);
        check("clean float32 sine: purity dB", est.purity, 130.0, 1e9);
        check("clean float32 sine: cents", cents(est.freqs[0], target), 0.37 - 1e-6, 0.37 + 1e-6);
    }
    {
        // The spectral distance: the additive piece against itself reads 0,
        // and against itself 1 dB quieter reads 1 dB (a little less: bins
        // within a few dB of the floor move less) and a convergence of
        // 1 - 10^(-1/20).
        const std::vector<double> ref = render(piece(), 1.0, 3.0);
        std::vector<double> quieter = ref;
        for (double& v : quieter)
            v *= std::pow(10.0, -1.0 / 20.0);
        const auto same = sorvane_quality::spectralDistance(ref, ref, samples(0.5), samples(2.0));
        const auto down = sorvane_quality::spectralDistance(quieter, ref, samples(0.5), samples(2.0));
        check("music distance, same signal: dB", same.lsdDb, 0.0, 1e-9);
        check("music distance, 1 dB quieter: dB", down.lsdDb, 0.95, 1.0 + 1e-9);
        check("music distance, 1 dB quieter: convergence", down.convergence, 0.1087, 0.1088);
    }
    {
        // The transient measures on made-up outputs: every click rung into a
        // decaying 1 kHz tone (2 ms time constant) 2 ms late, standing for a
        // shifter's smeared click; in one case the second click of each pair
        // is moved to `secondScale` times its distance from the first.
        const auto ring = [](const std::vector<float>& x, double secondScale) {
            std::vector<double> y(x.size(), 0.0);
            const auto delay = static_cast<int64_t>(samples(0.002));
            const auto tail = static_cast<int64_t>(samples(0.01));
            int64_t lead = -1;
            for (size_t i = 0; i < x.size(); ++i) {
                if (x[i] == 0.0f)
                    continue;
                const auto n = static_cast<int64_t>(i);
                int64_t at = n + delay;
                if (lead >= 0 && n - lead < static_cast<int64_t>(samples(0.1)))
                    at = lead + delay + std::lround(secondScale * static_cast<double>(n - lead));
                else
                    lead = n;
                for (int64_t k = 0; k < tail && at + k < static_cast<int64_t>(y.size()); ++k)
                    y[static_cast<size_t>(at + k)] += x[i] * std::exp(-static_cast<double>(k) / (0.002 * kRate)) *
                                                      std::cos(kTwoPi * 1000.0 * static_cast<double>(k) / kRate);
            }
            return y;
        };
        const Process kept = [&](const std::vector<float>& x) { return ring(x, 1.0); };
        // Bursts moved 3 ms early and late in turn.
        const Process jittered = [](const std::vector<float>& x) {
            std::vector<double> y(x.size(), 0.0);
            int64_t last = -1000000, bursts = 0;
            for (size_t i = 0; i < x.size(); ++i) {
                if (x[i] == 0.0f)
                    continue;
                const auto n = static_cast<int64_t>(i);
                if (n - last > static_cast<int64_t>(samples(0.001)))
                    ++bursts;
                last = n;
                const int64_t at = n + static_cast<int64_t>(samples(bursts % 2 ? 0.005 : -0.001));
                if (at >= 0 && at < static_cast<int64_t>(y.size()))
                    y[static_cast<size_t>(at)] = x[i];
            }
            return y;
        };
        const Process scaled = [&](const std::vector<float>& x) { return ring(x, 1.0 / 1.5); };
        auto field = [](const Fields& f, const std::string& name) {
            for (const auto& v : f)
                if (v.first == name)
                    return v.second;
            return std::nan("");
        };
        Fields c;
        const int64_t own = scoreClicks(kept, c);
        check("clicks 2 ms late: own click position, ms", field(c, "offset_ms"), 1.97, 2.03);
        // The ring keeps 1 - e^-3 of its energy within the 3 ms that it
        // reaches into the +-5 ms window.
        check("clicks 2 ms late: share at the declared latency, %", field(c, "share_pct"), 94.5, 95.5);
        check("clicks 2 ms late: share around the own click, %", field(c, "share_own_pct"), 99.0, 100.0);
        check("clicks 2 ms late: pre-echo, dB", field(c, "preecho_db"), -1e9, -100.0);
        Fields t;
        scorePairs(kept, 30.0, "30", own, t);
        check("30 ms pair kept: gap error, ms", field(t, "pair30_gap_error_ms"), -0.05, 0.05);
        check("30 ms pair kept: energy kept (own), %", field(t, "pair30_energy_kept_own_pct"), 95.0, 100.0);
        Fields u;
        scorePairs(scaled, 30.0, "30", own, u);
        check("30 ms pair moved to 20 ms: gap error, ms", field(u, "pair30_gap_error_ms"), -10.05, -9.95);
        check("30 ms pair moved to 20 ms: energy kept (own), %", field(u, "pair30_energy_kept_own_pct"), 45.0, 55.0);
        Fields b;
        scoreBursts(kept, 62.5, "62", own, b);
        check("bursts 2 ms late: energy kept (own), %", field(b, "burst62_energy_kept_own_pct"), 99.0, 100.0);
        // A noise burst's envelope peaks within a few tenths of a ms of
        // where it starts, depending on its noise.
        check("bursts 2 ms late: spread, ms", field(b, "burst62_timing_rms_ms"), 0.0, 0.5);
        Fields j;
        scoreBursts(jittered, 62.5, "62", 0, j);
        check("bursts 3 ms early and late in turn: spread, ms", field(j, "burst62_timing_rms_ms"), 2.7, 3.3);
    }
    return failures;
}

// Known answers for the torchaudio peer's exchange with its helper: at 0
// semitones pitch_shift's stretch and resampling drop out and its output is
// the input through a Hann STFT and back, equal to it within float32
// rounding, so every sample must come back in place; at +12 a 440 Hz sine
// must come back an octave up (not down: the sign of the shift). Returns the
// number of failed checks.
int torchaudioChecks(sorvane_bench::TorchaudioPeer& torch)
{
    int failures = 0;
    auto check = [&](const char* what, double value, double lo, double hi) {
        const bool ok = value >= lo && value <= hi;
        std::fprintf(stderr, "known-answer check: %-52s %12.6g in [%g, %g]: %s\n", what, value, lo, hi,
                     ok ? "ok" : "FAILED");
        if (!ok)
            ++failures;
    };
    std::vector<float> x(samples(0.7));
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<float>(0.3 * std::sin(kTwoPi * 440.0 * static_cast<double>(i) / kRate) +
                                  0.2 * sorvane_bench::noise(i, 31));
    const std::vector<double> same = torch.shift(0.0, kRate, x);
    double worst = 0.0;
    for (size_t i = 0; i < x.size(); ++i)
        worst = std::max(worst, std::fabs(same[i] - x[i]));
    check("torchaudio at 0 semitones: largest change of a sample", worst, 0.0, 1e-6);
    const std::vector<double> up = torch.shift(12.0, kRate, sine(440.0, 3.0));
    const auto est = estimateTone(Window{up, samples(1.0), samples(1.5), kRate}, {880.0}, 60.0);
    check("torchaudio at +12 semitones, 440 Hz sine: cents from 880 Hz", cents(est.freqs[0], 880.0), -1.0, 1.0);
    return failures;
}

// Scores every contender and writes the JSON; returns the exit status.
int run(bool quick, const char* path, const std::string& materialDir, const std::string& only,
        const std::string& torchPython, const std::string& torchScript)
{
    int failures = knownAnswerChecks();
    const std::vector<double> shifts = quick ? std::vector<double>{7.0} : std::vector<double>{-12, -5, 3, 7, 12};
    const Material material = loadMaterial(materialDir, shifts);
    if (!materialDir.empty())
        std::fprintf(stderr, "material: FluidSynth %s, %zu voices\n",
                     material.fluidTransposed.empty() ? "missing" : "found", material.voices.size());

    char date[32];
    const std::time_t now = std::time(nullptr);
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
    std::string json = std::string("{\"date\": \"") + date + "\", \"machine\": \"" + machine() +
                       "\", \"rate\": 48000, \"block\": 512, \"channels\": 1,\n \"shifts\": [";
    for (size_t i = 0; i < shifts.size(); ++i)
        json += (i ? ", \"" : "\"") + shiftKey(shifts[i]) + "\"";
    json += "],\n \"shifters\": {";
    bool firstShifter = true;
    std::vector<Contender> contenders;
    for (Kind kind : sorvane_bench::availableKinds())
        contenders.push_back(
            Contender{sorvane_bench::kindName(kind),
                      [kind](double semitones, const std::vector<float>& x) { return shift(kind, semitones, x); }});
    std::unique_ptr<sorvane_bench::TorchaudioPeer> torch;
    if (!torchScript.empty()) {
        torch = std::make_unique<sorvane_bench::TorchaudioPeer>(torchPython, torchScript);
        failures += torchaudioChecks(*torch);
        contenders.push_back(Contender{"torchaudio", [&torch](double semitones, const std::vector<float>& x) {
                                           return torch->shift(semitones, kRate, x);
                                       }});
    }
    if (!only.empty()) {
        contenders.erase(
            std::remove_if(contenders.begin(), contenders.end(), [&](const Contender& c) { return c.name != only; }),
            contenders.end());
        if (contenders.empty())
            throw std::runtime_error("no shifter named " + only + " in this build");
    }
    for (const Contender& contender : contenders) {
        std::vector<ShiftScores> all;
        for (double s : shifts) {
            all.push_back(score(contender, s, quick, material));
            std::fprintf(stderr, "%-15s %+5.0f st:", contender.name.c_str(), s);
            for (const auto& m : all.back().measures) {
                std::fprintf(stderr, " %s", m.first.c_str());
                for (const auto& f : m.second) {
                    if (f.first.find("_own") != std::string::npos || f.first.find("target") != std::string::npos)
                        continue;
                    std::fprintf(stderr, " %s=%.3g", f.first.c_str(), f.second);
                    if (!std::isfinite(f.second))
                        ++failures;  // a score that is not a number means the scoring broke
                }
            }
            std::fprintf(stderr, "\n");
        }
        json += std::string(firstShifter ? "\n" : ",\n") + "  \"" + contender.name + "\": {";
        firstShifter = false;
        const auto& measures = all.front().measures;
        for (size_t m = 0; m < measures.size(); ++m) {
            json += std::string(m ? ",\n" : "\n") + "    \"" + measures[m].first + "\": {";
            for (size_t s = 0; s < shifts.size(); ++s) {
                json += std::string(s ? ",\n" : "\n") + "      \"" + shiftKey(shifts[s]) + "\": {";
                const Fields& fields = all[s].measures[m].second;
                for (size_t f = 0; f < fields.size(); ++f)
                    json += std::string(f ? ", " : "") + "\"" + fields[f].first + "\": " + jsonNumber(fields[f].second);
                json += "}";
            }
            json += "}";
        }
        json += "}";
    }
    json += "}}\n";
    if (!sorvane_bench::writeJsonResult("sorvane_bench_quality", path, json))
        return 1;
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    bool quick = false;
    const char* path = nullptr;
    std::string materialDir, only, torchPython, torchScript;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0)
            quick = true;
        else if (std::strcmp(argv[i], "--material") == 0 && i + 1 < argc)
            materialDir = argv[++i];
        else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc)
            only = argv[++i];
        else if (std::strcmp(argv[i], "--torchaudio") == 0 && i + 2 < argc) {
            torchPython = argv[++i];
            torchScript = argv[++i];
        } else
            path = argv[i];
    }
    try {
        return run(quick, path, materialDir, only, torchPython, torchScript);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sorvane_bench_quality: %s\n", e.what());
        return 1;
    }
}
