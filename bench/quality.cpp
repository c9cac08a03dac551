// Sound quality of Sorvane beside the peer shifters, on the same generated
// material, scored by the same code. Every shifter streams the material in
// 512-frame blocks at 48 kHz mono; its output is aligned with the input by
// the shifter's own declared latency (Rubber Band: its preferred start pad
// in front of the input and its start delay trimmed from the output;
// Sorvane: pc_latency; SoundTouch delivers output already aligned).
//
// Scores, at -12, -5, +3, +7 and +12 semitones:
//   sine SNR     a 440 Hz sine; least-squares fit of a sinusoid at exactly the
//                target frequency over 1.5 s of steady output; fitted energy
//                over residual energy, in dB
//   sine cents   the frequency at which the fitted energy peaks, against the
//                target, in cents
//   sine SNR at the peak: the same fit at that frequency instead, which
//                separates spectral purity from a small pitch error (a
//                tenth of a cent already turns the phase by a radian over
//                the 1.5 s window of the exact fit)
//   tone SNR     a 196 Hz tone with 20 harmonics (amplitudes 1/h); joint fit
//                of all 20 harmonics at their target frequencies, in dB;
//                and at each harmonic's own peak within +-25 cents
//   click conc.  a click train (single samples every 0.3 s): the output energy
//                within +-5 ms of each click as a share of that within
//                +-60 ms, in percent; and the same around the output's own
//                loudest sample near each click, which leaves out an error
//                of the declared latency
//   pre-echo     the energy from 60 ms to 5 ms before the output's own click
//                (its loudest sample near each input click) against the
//                energy within +-60 ms of it, in dB
//   level        speech-like material (pulse-train voice with moving formants
//                and pauses): output RMS over input RMS, in dB
//
// Writes JSON to the file named by the first argument (stdout without one).
// `--quick` scores one shift only, for the ctest run.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quality_measure.h"
#include "shifters.h"

namespace {

using sorvane_bench::Kind;
using sorvane_bench::kTwoPi;

constexpr int32_t kRate = 48000;
constexpr int32_t kBlock = 512;

// Streams mono `input` through a new shifter and returns the output aligned
// so that output[k] belongs to input[k], as long as the input.
std::vector<double> shift(Kind kind, double semitones, const std::vector<float>& input)
{
    auto shifter = sorvane_bench::makeShifter(kind, kRate, 1, semitones, kBlock);
    const int64_t pad = shifter->startPad();
    const int64_t latency = shifter->latency();
    // Pad in front, the material, then enough silence to flush the latency.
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

using sorvane_quality::cents;
using sorvane_quality::db;
using sorvane_quality::estimateTone;
using sorvane_quality::jointFit;
using sorvane_quality::JointFit;
using sorvane_quality::Window;

struct Scores {
    double sineSnr = 0.0;
    double sineCents = 0.0;
    double sinePeakSnr = 0.0;
    double toneSnr = 0.0;
    double tonePeakSnr = 0.0;
    double toneCentsMaxAbs = 0.0;
    double clickConcentration = 0.0;
    double clickPeakConcentration = 0.0;
    double preEcho = 0.0;
    double level = 0.0;
    double clickOffsetMs = 0.0;
};

std::vector<float> sine(double f, double seconds)
{
    std::vector<float> v(static_cast<size_t>(seconds * kRate));
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = static_cast<float>(0.5 * std::sin(kTwoPi * f * static_cast<double>(i) / kRate));
    return v;
}

std::vector<float> harmonicTone(double f0, double seconds)
{
    std::vector<float> v(static_cast<size_t>(seconds * kRate));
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
    std::vector<float> v(static_cast<size_t>(seconds * kRate), 0.0f);
    for (double t = kClickSpacing; t < seconds - 0.1; t += kClickSpacing)
        v[static_cast<size_t>(std::lround(t * kRate))] = 0.9f;
    return v;
}

std::vector<float> speechLike(double seconds)
{
    std::vector<float> v(static_cast<size_t>(seconds * kRate));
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
        v[i] = static_cast<float>(0.25 * x * std::sin(kTwoPi * 2.0 * syllable) +
                                  0.003 * sorvane_bench::noise(i, 5));
    }
    return v;
}

Scores score(Kind kind, double semitones)
{
    Scores r;
    const double ratio = std::pow(2.0, semitones / 12.0);
    // Steady part: from 1 s to 2.5 s of a 3 s signal.
    const auto first = static_cast<size_t>(1.0 * kRate);
    const auto count = static_cast<size_t>(1.5 * kRate);

    {
        const double f = 440.0;
        const std::vector<double> y = shift(kind, semitones, sine(f, 3.0));
        const double target = f * ratio;
        const Window w{y, first, count, kRate};
        const JointFit fit = jointFit(w, {target});
        r.sineSnr = db(fit.fitted / fit.residual);
        const auto est = estimateTone(w, {target}, 60.0);
        r.sineCents = cents(est.freqs[0], target);
        r.sinePeakSnr = est.purity;
    }
    {
        const double f0 = 196.0;
        const std::vector<double> y = shift(kind, semitones, harmonicTone(f0, 3.0));
        std::vector<double> freqs;
        for (int h = 1; h <= 20; ++h)
            freqs.push_back(f0 * h * ratio);
        const Window w{y, first, count, kRate};
        const JointFit fit = jointFit(w, freqs);
        r.toneSnr = db(fit.fitted / fit.residual);
        const auto est = estimateTone(w, freqs, 40.0);
        r.tonePeakSnr = est.purity;
        for (size_t h = 0; h < freqs.size(); ++h)
            r.toneCentsMaxAbs = std::max(r.toneCentsMaxAbs, std::fabs(cents(est.freqs[h], freqs[h])));
    }
    {
        const double seconds = 3.0;
        const std::vector<double> y = shift(kind, semitones, clickTrain(seconds));
        const auto near = static_cast<int64_t>(0.005 * kRate);
        const auto wide = static_cast<int64_t>(0.060 * kRate);
        double concentration = 0.0;
        double peakConcentration = 0.0;
        double preEcho = 0.0;
        double peakPreEcho = 0.0;
        std::vector<double> offsets;
        int clicks = 0;
        for (double t = kClickSpacing; t < seconds - 0.1; t += kClickSpacing) {
            if (t < 0.5)
                continue;  // past every shifter's start-up
            const auto at = static_cast<int64_t>(std::lround(t * kRate));
            double eNear = 0.0, eWide = 0.0, ePre = 0.0, peak = -1.0;
            int64_t peakAt = 0;
            for (int64_t k = -wide; k <= wide; ++k) {
                const double v = y[static_cast<size_t>(at + k)];
                const double e = v * v;
                eWide += e;
                if (k >= -near && k <= near)
                    eNear += e;
                if (k < -near)
                    ePre += e;
                if (e > peak) {
                    peak = e;
                    peakAt = k;
                }
            }
            if (eWide <= 0.0)
                continue;
            concentration += eNear / eWide;
            preEcho += ePre / eWide;
            double eAround = 0.0;
            double eAroundWide = 0.0;
            double eAroundPre = 0.0;
            for (int64_t k = -wide; k <= wide; ++k) {
                const double v = y[static_cast<size_t>(at + peakAt + k)];
                eAroundWide += v * v;
                if (k >= -near && k <= near)
                    eAround += v * v;
                if (k < -near)
                    eAroundPre += v * v;
            }
            peakConcentration += eAroundWide > 0.0 ? eAround / eAroundWide : 0.0;
            peakPreEcho += eAroundWide > 0.0 ? eAroundPre / eAroundWide : 0.0;
            offsets.push_back(static_cast<double>(peakAt) * 1000.0 / kRate);
            ++clicks;
        }
        if (clicks > 0) {
            r.clickConcentration = 100.0 * concentration / clicks;
            r.clickPeakConcentration = 100.0 * peakConcentration / clicks;
            (void)preEcho;
            r.preEcho = db(peakPreEcho / clicks);
            std::nth_element(offsets.begin(), offsets.begin() + static_cast<std::ptrdiff_t>(offsets.size() / 2),
                             offsets.end());
            r.clickOffsetMs = offsets[offsets.size() / 2];
        }
    }
    {
        const std::vector<float> x = speechLike(4.0);
        const std::vector<double> y = shift(kind, semitones, x);
        double ein = 0.0, eout = 0.0;
        for (size_t i = static_cast<size_t>(0.5 * kRate); i < static_cast<size_t>(3.5 * kRate); ++i) {
            ein += static_cast<double>(x[i]) * x[i];
            eout += y[i] * y[i];
        }
        r.level = db(eout / ein);
    }
    return r;
}

// Known answers for the estimator itself, on signals whose frequencies,
// offsets and noise are set exactly: a measure that misses them is not fit to
// score a shifter. Returns the number of failed checks.
int knownAnswerChecks()
{
    int failures = 0;
    const auto first = static_cast<size_t>(1.0 * kRate);
    const auto count = static_cast<size_t>(1.5 * kRate);
    auto check = [&](const char* what, double value, double lo, double hi) {
        const bool ok = value >= lo && value <= hi;
        std::fprintf(stderr, "estimator check: %-44s %12.6f in [%g, %g]: %s\n", what, value, lo, hi,
                     ok ? "ok" : "FAILED");
        if (!ok)
            ++failures;
    };
    const double target = 440.0 * std::pow(2.0, 7.0 / 12.0);
    // White noise (uniform, variance scale^2 / 3) at a set power below a tone.
    auto noiseScale = [](double tonePower, double belowDb) { return std::sqrt(3.0 * tonePower * std::pow(10.0, -belowDb / 10.0)); };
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
                x += (0.15 / static_cast<double>(h + 1)) *
                     std::sin(kTwoPi * freqs[h] * static_cast<double>(i) / kRate + 0.37 * static_cast<double>((h + 1) * (h + 1)));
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
    return failures;
}

}  // namespace

int main(int argc, char** argv)
{
    bool quick = false;
    const char* path = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0)
            quick = true;
        else
            path = argv[i];
    }
    const std::vector<double> shifts = quick ? std::vector<double>{7.0} : std::vector<double>{-12, -5, 3, 7, 12};
    std::string json = "{\"rate\": 48000, \"block\": 512, \"results\": [\n";
    bool firstEntry = true;
    int failures = knownAnswerChecks();
    for (Kind kind : sorvane_bench::availableKinds()) {
        for (double s : shifts) {
            const Scores r = score(kind, s);
            char line[768];
            std::snprintf(line, sizeof line,
                          "%s  {\"shifter\": \"%s\", \"semitones\": %g, \"sine_snr_db\": %.2f, "
                          "\"sine_cents\": %.2f, \"sine_peak_snr_db\": %.2f, \"tone_snr_db\": %.2f, "
                          "\"tone_peak_snr_db\": %.2f, \"click_concentration_pct\": %.1f, "
                          "\"click_peak_concentration_pct\": %.1f, "
                          "\"pre_echo_db\": %.1f, \"level_db\": %.2f, \"click_offset_ms\": %.2f}",
                          firstEntry ? "" : ",\n", sorvane_bench::kindName(kind), s, r.sineSnr, r.sineCents,
                          r.sinePeakSnr, r.toneSnr, r.tonePeakSnr, r.clickConcentration, r.clickPeakConcentration,
                          r.preEcho, r.level, r.clickOffsetMs);
            json += line;
            firstEntry = false;
            std::fprintf(stderr,
                         "%-15s %+5.0f st: sine %6.2f dB (%6.2f at peak) %+6.2f c, tone %6.2f dB (%6.2f), "
                         "clicks %5.1f%% (%5.1f%%) %6.1f dB, level %+6.2f dB\n",
                         sorvane_bench::kindName(kind), s, r.sineSnr, r.sinePeakSnr, r.sineCents, r.toneSnr,
                         r.tonePeakSnr, r.clickConcentration, r.clickPeakConcentration, r.preEcho, r.level);
            const double values[] = {r.sineSnr,    r.sineCents,          r.sinePeakSnr, r.toneSnr,
                                     r.tonePeakSnr, r.clickConcentration, r.preEcho,     r.level};
            for (double v : values)
                if (!std::isfinite(v))
                    ++failures;
        }
    }
    json += "\n]}\n";
    if (path) {
        FILE* f = std::fopen(path, "w");
        if (!f) {
            std::perror(path);
            return 1;
        }
        std::fputs(json.c_str(), f);
        std::fclose(f);
    } else {
        std::fputs(json.c_str(), stdout);
    }
    // A score that is not a number means the scoring broke, not the sound.
    return failures == 0 ? 0 : 1;
}
