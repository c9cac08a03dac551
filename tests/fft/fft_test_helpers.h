// Shared helpers of the FFT suites: deterministic test signals, direct
// (quadratic) reference transforms in long double, and error measures.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "fft/fft.h"
#include "support/bits.h"

namespace sorvane {
namespace fft_test {

using testing::sameBits;

constexpr long double kPi = 3.141592653589793238462643383279502884L;

// Values in [-1, 1) from a 64-bit splitmix sequence: the same on every
// platform, unlike the standard distributions.
inline std::vector<float> randomFloats(std::size_t count, uint64_t seed)
{
    std::vector<float> values(count);
    uint64_t state = seed;
    for (float& value : values) {
        state += 0x9E3779B97F4A7C15ull;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        // 24 random bits map exactly onto floats spaced 2^-23 apart.
        value = static_cast<float>(static_cast<int64_t>(z >> 40) - (int64_t{1} << 23)) /
                static_cast<float>(int64_t{1} << 23);
    }
    return values;
}

inline std::vector<float> nanFilled(std::size_t count)
{
    return std::vector<float>(count, std::numeric_limits<float>::quiet_NaN());
}

struct LongComplex {
    std::vector<long double> re;
    std::vector<long double> im;
};

// X[k] = sum_t x[t] exp(sign * 2*pi*i*t*k/n), sign = -1 (forward) or +1.
// The phase index t*k is reduced mod n before the table look-up, so the
// reference stays accurate to long double precision at every size.
inline LongComplex directDft(const std::vector<float>& re, const std::vector<float>& im, int sign)
{
    const uint64_t n = re.size();
    std::vector<long double> cosTable(n);
    std::vector<long double> sinTable(n);
    for (uint64_t r = 0; r < n; ++r) {
        const long double angle = 2.0L * kPi * static_cast<long double>(r) / static_cast<long double>(n);
        cosTable[r] = std::cos(angle);
        sinTable[r] = static_cast<long double>(sign) * std::sin(angle);
    }
    LongComplex out{std::vector<long double>(n), std::vector<long double>(n)};
    for (uint64_t k = 0; k < n; ++k) {
        long double sumRe = 0.0L;
        long double sumIm = 0.0L;
        for (uint64_t t = 0; t < n; ++t) {
            const uint64_t r = (t * k) % n;
            const long double xr = re[t];
            const long double xi = im[t];
            sumRe += xr * cosTable[r] - xi * sinTable[r];
            sumIm += xr * sinTable[r] + xi * cosTable[r];
        }
        out.re[k] = sumRe;
        out.im[k] = sumIm;
    }
    return out;
}

// sqrt(sum |got - ref|^2 / sum |ref|^2) over `count` values; a NaN anywhere
// in `got` (e.g. an output that was never written) makes the result NaN.
inline double relativeRmsError(const float* gotRe, const float* gotIm, const long double* refRe,
                               const long double* refIm, std::size_t count)
{
    long double errorEnergy = 0.0L;
    long double refEnergy = 0.0L;
    for (std::size_t i = 0; i < count; ++i) {
        const long double dr = static_cast<long double>(gotRe[i]) - refRe[i];
        const long double di = static_cast<long double>(gotIm[i]) - refIm[i];
        errorEnergy += dr * dr + di * di;
        refEnergy += refRe[i] * refRe[i] + refIm[i] * refIm[i];
    }
    return static_cast<double>(std::sqrt(errorEnergy / refEnergy));
}

// Error figures are attached to tests with RecordProperty, so the worst case
// per size can be read from the XML report (--gtest_output=xml).
inline std::string formatError(double error)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3e", error);
    return text;
}

// Half-bin spectra: NaN-filled (shows any bin left unwritten), random, and
// whole transforms (every step in order, the same arrays each time).
constexpr ComplexBin kNanBin{std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::quiet_NaN()};

inline std::vector<ComplexBin> nanSpectrum(uint64_t bins) { return std::vector<ComplexBin>(bins, kNanBin); }

inline std::vector<ComplexBin> randomSpectrum(uint64_t bins, uint64_t seed)
{
    const std::vector<float> re = randomFloats(bins, seed);
    const std::vector<float> im = randomFloats(bins, seed + 7919);
    std::vector<ComplexBin> spectrum(bins);
    for (uint64_t k = 0; k < bins; ++k) {
        spectrum[k] = ComplexBin{re[k], im[k]};
    }
    return spectrum;
}

inline void runForward(HalfBinRealFft& fft, const std::vector<float>& time, std::vector<ComplexBin>& spectrum)
{
    for (uint64_t step = 0; step < fft.stepCount(); ++step) {
        fft.forward(step, time.data(), spectrum.data());
    }
}

inline void runInverse(HalfBinRealFft& fft, const std::vector<ComplexBin>& spectrum, std::vector<float>& time)
{
    for (uint64_t step = 0; step < fft.stepCount(); ++step) {
        fft.inverse(step, spectrum.data(), time.data());
    }
}

}  // namespace fft_test
}  // namespace sorvane
