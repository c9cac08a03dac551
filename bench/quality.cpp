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

// Solves the normal equations A x = b (symmetric positive definite, n x n)
// by Cholesky decomposition; returns false when the matrix is singular.
bool solve(std::vector<double>& a, std::vector<double>& b, size_t n)
{
    for (size_t j = 0; j < n; ++j) {
        double d = a[j * n + j];
        for (size_t k = 0; k < j; ++k)
            d -= a[j * n + k] * a[j * n + k];
        if (d <= 0.0)
            return false;
        d = std::sqrt(d);
        a[j * n + j] = d;
        for (size_t i = j + 1; i < n; ++i) {
            double s = a[i * n + j];
            for (size_t k = 0; k < j; ++k)
                s -= a[i * n + k] * a[j * n + k];
            a[i * n + j] = s / d;
        }
    }
    for (size_t i = 0; i < n; ++i) {
        double s = b[i];
        for (size_t k = 0; k < i; ++k)
            s -= a[i * n + k] * b[k];
        b[i] = s / a[i * n + i];
    }
    for (size_t i = n; i-- > 0;) {
        double s = b[i];
        for (size_t k = i + 1; k < n; ++k)
            s -= a[k * n + i] * b[k];
        b[i] = s / a[i * n + i];
    }
    return true;
}

struct Fit {
    double fitted;    // energy of the fitted sinusoids
    double residual;  // energy of what they leave
};

// Least-squares fit of sinusoids at the given frequencies (Hz) to
// y[first .. first + count - 1].
Fit fitSinusoids(const std::vector<double>& y, size_t first, size_t count, const std::vector<double>& freqs)
{
    const size_t n = 2 * freqs.size();
    std::vector<double> ata(n * n, 0.0);
    std::vector<double> atb(n, 0.0);
    std::vector<double> basis(n);
    // Each column is generated by a rotation recurrence, renormalised now and
    // then, so the fit costs no trigonometry per sample.
    std::vector<double> c(freqs.size()), s(freqs.size()), dc(freqs.size()), ds(freqs.size());
    for (size_t h = 0; h < freqs.size(); ++h) {
        const double w = kTwoPi * freqs[h] / kRate;
        c[h] = std::cos(w * static_cast<double>(first));
        s[h] = std::sin(w * static_cast<double>(first));
        dc[h] = std::cos(w);
        ds[h] = std::sin(w);
    }
    for (size_t i = 0; i < count; ++i) {
        for (size_t h = 0; h < freqs.size(); ++h) {
            basis[2 * h] = c[h];
            basis[2 * h + 1] = s[h];
            const double nc = c[h] * dc[h] - s[h] * ds[h];
            s[h] = s[h] * dc[h] + c[h] * ds[h];
            c[h] = nc;
            if ((i & 1023) == 1023) {
                const double r = 1.0 / std::sqrt(c[h] * c[h] + s[h] * s[h]);
                c[h] *= r;
                s[h] *= r;
            }
        }
        const double v = y[first + i];
        for (size_t p = 0; p < n; ++p) {
            atb[p] += basis[p] * v;
            for (size_t q = 0; q <= p; ++q)
                ata[p * n + q] += basis[p] * basis[q];
        }
    }
    for (size_t p = 0; p < n; ++p)
        for (size_t q = p + 1; q < n; ++q)
            ata[p * n + q] = ata[q * n + p];
    double total = 0.0;
    for (size_t i = 0; i < count; ++i)
        total += y[first + i] * y[first + i];
    std::vector<double> x = atb;
    std::vector<double> factor = ata;
    if (!solve(factor, x, n))
        return Fit{0.0, total};
    // Fitted energy = x' A x = x' b for the least-squares solution.
    double fitted = 0.0;
    for (size_t p = 0; p < n; ++p)
        fitted += x[p] * atb[p];
    return Fit{fitted, std::max(total - fitted, 1e-30)};
}

double db(double ratio) { return 10.0 * std::log10(std::max(ratio, 1e-30)); }

// The frequency within +-range cents of `target` at which a single fitted
// sinusoid takes the most energy: a grid of `step` cents refined by a
// parabola through the best point and its neighbours.
double peakFrequency(const std::vector<double>& y, size_t first, size_t count, double target, double range,
                     double step)
{
    const int points = static_cast<int>(std::lround(range / step));
    std::vector<double> energy(static_cast<size_t>(2 * points + 1));
    int best = 0;
    for (int k = -points; k <= points; ++k) {
        const double f = target * std::pow(2.0, k * step / 1200.0);
        energy[static_cast<size_t>(k + points)] = fitSinusoids(y, first, count, {f}).fitted;
        if (energy[static_cast<size_t>(k + points)] > energy[static_cast<size_t>(best + points)])
            best = k;
    }
    double cents = best * step;
    if (best > -points && best < points) {
        const double a = energy[static_cast<size_t>(best + points - 1)];
        const double b = energy[static_cast<size_t>(best + points)];
        const double c = energy[static_cast<size_t>(best + points + 1)];
        const double d = a - 2.0 * b + c;
        if (d < 0.0)
            cents += step * 0.5 * (a - c) / d;
    }
    return target * std::pow(2.0, cents / 1200.0);
}

struct Scores {
    double sineSnr = 0.0;
    double sineCents = 0.0;
    double sinePeakSnr = 0.0;
    double toneSnr = 0.0;
    double tonePeakSnr = 0.0;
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
        const Fit fit = fitSinusoids(y, first, count, {target});
        r.sineSnr = db(fit.fitted / fit.residual);
        const double peak = peakFrequency(y, first, count, target, 50.0, 1.0);
        r.sineCents = 1200.0 * std::log2(peak / target);
        const Fit atPeak = fitSinusoids(y, first, count, {peak});
        r.sinePeakSnr = db(atPeak.fitted / atPeak.residual);
    }
    {
        const double f0 = 196.0;
        const std::vector<double> y = shift(kind, semitones, harmonicTone(f0, 3.0));
        std::vector<double> freqs;
        for (int h = 1; h <= 20; ++h)
            freqs.push_back(f0 * h * ratio);
        const Fit fit = fitSinusoids(y, first, count, freqs);
        r.toneSnr = db(fit.fitted / fit.residual);
        std::vector<double> peaks;
        for (double f : freqs)
            peaks.push_back(peakFrequency(y, first, count, f, 25.0, 1.0));
        const Fit atPeaks = fitSinusoids(y, first, count, peaks);
        r.tonePeakSnr = db(atPeaks.fitted / atPeaks.residual);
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
    int failures = 0;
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
