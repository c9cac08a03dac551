// Measurement helpers for end-to-end tests: tone generators, a frequency
// estimator accurate to a small fraction of a cent on a second of signal,
// and least-squares sinusoid fits.
#pragma once

#include <cstddef>
#include <vector>

namespace sorvane::testing {

// 2 pi in double precision, for the test signals and references.
constexpr double kTwoPi = 6.283185307179586476925286766559;

// amplitude * sin(2*pi*frequency*n/rate + phase), n = 0 .. frames-1.
std::vector<float> tone(double frequency, double rate, size_t frames, double amplitude, double phase = 0.0);

// Sum of harmonics k = 1 .. count of `fundamental`, partial k at amplitude
// amplitude / k, phases spread so the peak stays moderate.
std::vector<float> harmonicTone(double fundamental, int count, double rate, size_t frames, double amplitude);

// Frequency in [lowHz, highHz] that maximises the Hann-windowed spectrum
// magnitude of x (coarse grid, then golden-section refinement).
double peakFrequency(const float* x, size_t n, double rate, double lowHz, double highHz);

struct SineFit {
    double amplitude;    // of the fitted a*cos + b*sin
    double residualRms;  // of x minus the fit
    double residualDb;   // residual relative to the fitted sinusoid's RMS, in dB
};

// Least-squares fit of a*cos(w n) + b*sin(w n) at the given frequency.
SineFit fitSine(const float* x, size_t n, double rate, double frequency);

double rms(const float* x, size_t n);
double cents(double measured, double expected);
double decibels(double ratio);

// Every channel of an interleaved block as its own planar signal.
std::vector<float> channelOf(const std::vector<float>& interleaved, int channels, int channel);

}  // namespace sorvane::testing
