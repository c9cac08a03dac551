// Helpers shared by the STFT suites: the engine's geometry per sample rate,
// an Stft configured the way the engine configures it, and direct (slow,
// double-precision) evaluations of the half-bin transform pair used as
// references.
#pragma once

#include <cmath>
#include <complex>
#include <cstdint>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "engine/stft_setup.h"
#include "stft/stft.h"
#include "support/signal_analysis.h"

namespace sorvane::testing {

// The block lengths and intervals the library runs the STFT at, written out
// for the rates these suites use (the engine derives them, and its own tests
// check the derivation). An unlisted rate fails the test.
struct EngineGeometry {
    uint64_t sampleRate;
    uint64_t blockLength;
    uint64_t interval;
};

inline EngineGeometry engineGeometry(uint64_t sampleRate)
{
    static const EngineGeometry kKnown[] = {
        {8000, 1280, 80},   {11025, 1764, 110}, {16000, 2560, 160},  {22050, 3528, 220},
        {44100, 7056, 441}, {48000, 7680, 480}, {96000, 15360, 960}, {192000, 30720, 1920},
    };
    for (const EngineGeometry& g : kKnown)
        if (g.sampleRate == sampleRate)
            return g;
    ADD_FAILURE() << "no known geometry for " << sampleRate << " Hz";
    return EngineGeometry{sampleRate, 0, 0};
}

inline std::ostream& operator<<(std::ostream& out, const EngineGeometry& g)
{
    return out << g.sampleRate << " Hz (block " << g.blockLength << ", interval " << g.interval << ")";
}

// The STFT configured exactly as the engine configures it (the engine's own
// engine/stft_setup.h).
inline void configureLikeEngine(Stft& stft, uint64_t channels, uint64_t blockLength, uint64_t interval)
{
    configureEngineStft(stft, channels, blockLength, interval);
}

inline void configureLikeEngine(Stft& stft, uint64_t channels, const EngineGeometry& g)
{
    configureLikeEngine(stft, channels, g.blockLength, g.interval);
}

// Y[k] = sum_i w[i] x[i] exp(-2 pi i (i - peak)(k + 1/2) / N), k < N / 2:
// the half-bin spectrum of the windowed block with its origin at `peak`.
inline std::vector<std::complex<double>>
windowedHalfBinSpectrum(const std::vector<float>& block, const std::vector<float>& window, uint64_t peak, uint64_t n)
{
    std::vector<std::complex<double>> spectrum(n / 2);
    for (uint64_t k = 0; k < n / 2; ++k) {
        const double frequency = (static_cast<double>(k) + 0.5) / static_cast<double>(n);
        // The phase advances by a fixed step per sample; the running phasor
        // drifts by about 1e-12 over a block, far below what is checked.
        const std::complex<double> step = std::polar(1.0, -kTwoPi * frequency);
        std::complex<double> phasor = std::polar(1.0, kTwoPi * static_cast<double>(peak) * frequency);
        std::complex<double> sum = 0.0;
        for (uint64_t i = 0; i < block.size(); ++i) {
            sum += static_cast<double>(window[i]) * static_cast<double>(block[i]) * phasor;
            phasor *= step;
        }
        spectrum[k] = sum;
    }
    return spectrum;
}

// x(t) = 2 sum_k Re(Y[k] exp(+2 pi i t (k + 1/2) / N)) for a (possibly
// negative) time t: the unscaled inverse half-bin transform.
inline double inverseHalfBinSample(const std::vector<ComplexBin>& spectrum, uint64_t n, double time)
{
    double sum = 0.0;
    for (uint64_t k = 0; k < spectrum.size(); ++k) {
        const double frequency = (static_cast<double>(k) + 0.5) / static_cast<double>(n);
        const std::complex<double> bin(static_cast<double>(spectrum[k].re), static_cast<double>(spectrum[k].im));
        sum += 2.0 * (bin * std::polar(1.0, kTwoPi * time * frequency)).real();
    }
    return sum;
}

}  // namespace sorvane::testing
