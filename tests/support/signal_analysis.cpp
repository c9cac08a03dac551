/*
 * Synthesises test tones and measures signals by evaluating spectra and sinusoid fits directly,
 * with no FFT. The frequency search repeats a single-frequency transform at whatever points it
 * needs, so its resolution isn't tied to bin positions. The sine fit instead takes the frequency
 * as given and reports what it can't explain, through the decibel conversion. Measurements
 * accumulate in double precision over float samples, and nothing is kept between calls.
 */
#include "support/signal_analysis.h"

#include <cmath>

namespace sorvane::testing {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Magnitude of the Hann-windowed transform of x at one frequency. The
// oscillators run as complex rotations in double precision.
double windowedMagnitude(const float* x, size_t n, double rate, double frequency)
{
    const double w = 2.0 * kPi * frequency / rate;
    const double h = 2.0 * kPi / static_cast<double>(n);
    const double stepRe = std::cos(w), stepIm = -std::sin(w);
    const double hannStepRe = std::cos(h), hannStepIm = std::sin(h);
    double oscRe = 1.0, oscIm = 0.0;
    // Starting half a step in samples the window at (i + 0.5) / n, which makes it symmetric over
    // the n samples. With n = 4 the weights are about 0.146, 0.854, 0.854, 0.146.
    double hannRe = std::cos(0.5 * h), hannIm = std::sin(0.5 * h);
    double re = 0.0;
    double im = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double v = (0.5 - 0.5 * hannRe) * x[i];
        re += v * oscRe;
        im += v * oscIm;
        // oscIm below still needs the old oscRe, so the new real part waits in a temporary.
        const double nextRe = oscRe * stepRe - oscIm * stepIm;
        oscIm = oscRe * stepIm + oscIm * stepRe;
        oscRe = nextRe;
        const double nextHannRe = hannRe * hannStepRe - hannIm * hannStepIm;
        hannIm = hannRe * hannStepIm + hannIm * hannStepRe;
        hannRe = nextHannRe;
    }
    return std::hypot(re, im);
}

}  // namespace

std::vector<float> tone(double frequency, double rate, size_t frames, double amplitude, double phase)
{
    std::vector<float> out(frames);
    for (size_t i = 0; i < frames; ++i)
        out[i] =
            static_cast<float>(amplitude * std::sin(2.0 * kPi * frequency * static_cast<double>(i) / rate + phase));
    return out;
}

std::vector<float> harmonicTone(double fundamental, int count, double rate, size_t frames, double amplitude)
{
    std::vector<float> out(frames, 0.0f);
    for (int k = 1; k <= count; ++k) {
        const double f = fundamental * k;
        const double a = amplitude / k;
        const double phase = 0.7 * k * k;
        for (size_t i = 0; i < frames; ++i)
            out[i] += static_cast<float>(a * std::sin(2.0 * kPi * f * static_cast<double>(i) / rate + phase));
    }
    return out;
}

double peakFrequency(const float* x, size_t n, double rate, double lowHz, double highHz)
{
    // Half a bin: n = 48000 at 48000 Hz gives 0.5 Hz. A Hann main lobe is four bins wide, so
    // several grid points fall on it and the best one lands near its top.
    const double step = rate / static_cast<double>(n) / 2.0;
    double best = lowHz;
    // Below any magnitude, so lowHz is taken first even for silence.
    double bestMagnitude = -1.0;
    for (double f = lowHz; f <= highHz; f += step) {
        const double m = windowedMagnitude(x, n, rate, f);
        if (m > bestMagnitude) {
            bestMagnitude = m;
            best = f;
        }
    }
    // Golden-section search on the main lobe around the best grid point.
    double a = best - step;
    double b = best + step;
    const double g = (std::sqrt(5.0) - 1.0) / 2.0;
    double c = b - g * (b - a);
    double d = a + g * (b - a);
    double fc = windowedMagnitude(x, n, rate, c);
    double fd = windowedMagnitude(x, n, rate, d);
    // Each pass keeps one inner point with its value and evaluates one new one, shrinking the
    // bracket to 0.618 of its width. Forty passes leave about 4e-9 of it.
    for (int iteration = 0; iteration < 40; ++iteration) {
        if (fc > fd) {
            b = d;
            d = c;
            fd = fc;
            c = b - g * (b - a);
            fc = windowedMagnitude(x, n, rate, c);
        } else {
            a = c;
            c = d;
            fc = fd;
            d = a + g * (b - a);
            fd = windowedMagnitude(x, n, rate, d);
        }
    }
    return 0.5 * (a + b);
}

SineFit fitSine(const float* x, size_t n, double rate, double frequency)
{
    // Normal equations of the two-parameter fit.
    const double w = 2.0 * kPi * frequency / rate;
    double cc = 0.0, ss = 0.0, cs = 0.0, xc = 0.0, xs = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double c = std::cos(w * static_cast<double>(i));
        const double s = std::sin(w * static_cast<double>(i));
        cc += c * c;
        ss += s * s;
        cs += c * s;
        xc += x[i] * c;
        xs += x[i] * s;
    }
    // Cramer's rule on the 2x2 system. The frequency must not be 0: the sine terms would vanish
    // and leave det at zero.
    const double det = cc * ss - cs * cs;
    const double a = (xc * ss - xs * cs) / det;
    const double b = (xs * cc - xc * cs) / det;
    double residual = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double fit = a * std::cos(w * static_cast<double>(i)) + b * std::sin(w * static_cast<double>(i));
        const double e = x[i] - fit;
        residual += e * e;
    }
    SineFit result{};
    result.amplitude = std::hypot(a, b);
    result.residualRms = std::sqrt(residual / static_cast<double>(n));
    // A sinusoid's RMS is its amplitude over sqrt(2). A residual one tenth of that RMS gives -20
    // dB.
    result.residualDb = decibels(result.residualRms / (result.amplitude / std::sqrt(2.0)));
    return result;
}

double rms(const float* x, size_t n)
{
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i)
        sum += static_cast<double>(x[i]) * x[i];
    return n ? std::sqrt(sum / static_cast<double>(n)) : 0.0;
}

double cents(double measured, double expected) { return 1200.0 * std::log2(measured / expected); }

double decibels(double ratio) { return 20.0 * std::log10(ratio); }

// Frame i starts at i * channels, so channel is zero-based and must be below channels; integer
// division drops an incomplete last frame.
std::vector<float> channelOf(const std::vector<float>& interleaved, int channels, int channel)
{
    std::vector<float> out(interleaved.size() / static_cast<size_t>(channels));
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = interleaved[i * static_cast<size_t>(channels) + static_cast<size_t>(channel)];
    return out;
}

}  // namespace sorvane::testing
