// Kaiser analysis and synthesis windows, normalised so that overlap-add at
// the interval reconstructs the input, and the peaks that fix each block's
// time origin (and with it the engine's latency).
#include <algorithm>
#include <cmath>

#include "stft/stft.h"

namespace sorvane {

double besselI0(double x)
{
    // Terms are ((x / 2)^k / k!)^2; each follows from the last by a factor
    // x^2 / (4 k^2). The stop is absolute, not relative to the sum: as
    // I0 >= 1 the truncation costs at most about 1e-4 of the result, and far
    // less for the large arguments near a window's peak. The window values
    // depend on this exact stopping point, so it must not be "improved".
    double sum = 0.0;
    double term = 1.0;
    double k = 0.0;
    do {
        k = k + 1.0;
        sum = sum + term;
        term = term * (x * x) / ((k * 4.0) * k);
    } while (term > 1e-4);
    return sum;
}

namespace {

constexpr double kPi = 3.141592653589793;

// Kaiser shape for a block-to-interval ratio R. c is the main-lobe width,
// null to null, in bins of a B-point transform, and beta follows from
// sqrt(1 + (beta / pi)^2) = c / 2. c tracks R: blocks come B / R samples
// apart, a rate of R bins, so a lobe about R bins wide is as wide as the hop
// can follow without aliasing between steps. The correction terms matter
// only at low overlap; c never drops below 2 (beta = 0, a rectangular
// window).
double kaiserBeta(double ratio)
{
    double c = ratio + 8.0 / ((ratio + 3.0) * (ratio + 3.0)) + 0.25 * std::max(0.0, 3.0 - ratio);
    c = std::max(2.0, c);
    return std::sqrt(c * c * 0.25 - 1.0) * kPi;
}

}  // namespace

void Stft::setInterval(uint64_t hop)
{
    interval = hop;
    const uint64_t B = blockLength;
    const double ratio = static_cast<double>(B) / static_cast<double>(interval);

    const double beta = kaiserBeta(ratio);
    const double gain = 1.0 / besselI0(beta);

    // Grid on -1 .. +1. For even B it is not symmetric: t = -1 is included,
    // +1 is not, and t = 0 falls exactly on n = B / 2, the intended peak.
    const double startNumerator = (B % 2 == 1) ? 1.0 : 0.0;
    const double inverseLength = 1.0 / static_cast<double>(B);
    for (uint64_t n = 0; n < B; ++n) {
        const double t = (startNumerator + 2.0 * static_cast<double>(n)) * inverseLength - 1.0;
        const double value = besselI0(beta * std::sqrt(1.0 - t * t)) * gain;
        synthesisWindow[n] = static_cast<float>(value);
    }

    analysisPeak = B / 2;
    synthesisPeak = B / 2;

    // Blocks start one interval apart, so the blocks overlapping an output
    // position cover it with the window indices of one residue class modulo
    // the interval: r, r + interval, r + 2 * interval, ..., once each. With
    // equal analysis and synthesis windows the position's total window
    // product is that class's sum of squares; scaling every class to a unit
    // sum makes the total 1 everywhere, so the steady-state window sum is
    // exactly fftSize. Squares are taken in single precision, as the stored
    // windows are multiplied in use.
    for (uint64_t r = 0; r < interval && r < B; ++r) {
        double squares = 0.0;
        for (uint64_t j = r; j < B; j += interval) {
            const float w = synthesisWindow[j];
            squares += static_cast<double>(w * w);
        }
        const double scale = 1.0 / std::sqrt(squares);
        for (uint64_t j = r; j < B; j += interval) {
            synthesisWindow[j] = static_cast<float>(scale * static_cast<double>(synthesisWindow[j]));
        }
    }
    std::copy(synthesisWindow.begin(), synthesisWindow.end(), analysisWindow.begin());

    // Strictly greater only: among equal maxima the centre candidate is kept,
    // otherwise the first index holding the maximum wins.
    for (uint64_t i = 0; i < B; ++i) {
        if (analysisWindow[i] > analysisWindow[analysisPeak]) {
            analysisPeak = i;
        }
        if (synthesisWindow[i] > synthesisWindow[synthesisPeak]) {
            synthesisPeak = i;
        }
    }
}

}  // namespace sorvane
