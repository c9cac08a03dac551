// Real transform onto half-integer bins through a complex plan of N/2 points.
//
// Forward: the sample pairs (x[2j], x[2j+1]) are packed into one complex
// value and pre-rotated by exp(-2*pi*i*j/N), which moves the M-point DFT's
// integer frequencies onto the half-integer ones; after the complex
// transform a fold separates the even-sample and odd-sample spectra (using
// their conjugate symmetry k <-> M-1-k) and recombines them with the odd
// samples' extra phase. The inverse runs the same three stages backwards.

#include <cmath>
#include <cstddef>

#include "fft/fft.h"

namespace sorvane {
namespace {

// The double literals the twiddle angles are formed with.
constexpr double kMinusTwoPi = -6.283185307179586;
constexpr double kHalfPi = 1.5707963267948966;

}  // namespace

void HalfBinRealFft::resize(uint64_t n) {
    const uint64_t half = n / 2;
    complexFft.resize(half);
    freqWork.assign(static_cast<std::size_t>(2 * half), 0.0f);
    timeWork.assign(static_cast<std::size_t>(2 * half), 0.0f);

    foldTwiddles.resize(static_cast<std::size_t>(half / 2 + 1));
    shiftTwiddles.resize(static_cast<std::size_t>(half));
    if (half == 0) {
        // No transform may run at this size; the single fold entry is unused.
        foldTwiddles[0] = ComplexBin{0.0f, 0.0f};
        return;
    }

    // Angles are formed in double with exactly this order of operations and
    // rounded once, then the single-precision cosine and sine are taken, so
    // the tables are reproducible to the bit.
    const double binAngle = kMinusTwoPi / static_cast<double>(n);
    for (uint64_t k = 0; k <= half / 2; ++k) {
        // -i * exp(-2*pi*i*(k + 1/2)/N): the odd samples' phase at bin k,
        // times the -i that undoes the i used to pack them.
        const float angle =
            static_cast<float>((static_cast<double>(k) + 0.5) * binAngle - kHalfPi);
        foldTwiddles[static_cast<std::size_t>(k)] = ComplexBin{std::cos(angle), std::sin(angle)};
    }
    for (uint64_t j = 0; j < half; ++j) {
        const float angle = static_cast<float>((static_cast<double>(j) * kMinusTwoPi) /
                                               static_cast<double>(n));
        shiftTwiddles[static_cast<std::size_t>(j)] = ComplexBin{std::cos(angle), std::sin(angle)};
    }
}

void HalfBinRealFft::forward(uint64_t step, const float* timeIn, ComplexBin* spectrumOut) {
    const uint64_t half = shiftTwiddles.size();
    const uint64_t complexSteps = complexFft.stepCount();
    float* timeRe = timeWork.data();
    float* timeIm = timeRe + half;
    float* freqRe = freqWork.data();
    float* freqIm = freqRe + half;

    if (step == 0) {
        for (uint64_t j = 0; j < half; ++j) {
            const ComplexBin t = shiftTwiddles[j];
            const float even = timeIn[2 * j];
            const float odd = timeIn[2 * j + 1];
            timeRe[j] = t.re * even - t.im * odd;
            timeIm[j] = t.re * odd + t.im * even;
        }
    } else if (step <= complexSteps) {
        complexFft.forward(complexFft.steps[step - 1], timeRe, timeIm, freqRe, freqIm);
    } else {
        // Each k pairs with M-1-k. The middle pair (or middle bin) is visited
        // twice; both visits compute the same bins up to rounding and the
        // second one's values are kept.
        for (uint64_t k = 0; k <= half / 2; ++k) {
            const uint64_t mirror = half - 1 - k;
            const float aRe = freqRe[k];
            const float aIm = freqIm[k];
            const float bRe = freqRe[mirror];
            const float bIm = freqIm[mirror];
            const ComplexBin w = foldTwiddles[k];

            // Spectrum of the even samples (E) and i times that of the odd
            // samples (O), both at bin k.
            const float eRe = (aRe + bRe) * 0.5f;
            const float eIm = (aIm - bIm) * 0.5f;
            const float oRe = (aRe - bRe) * 0.5f;
            const float oIm = (aIm + bIm) * 0.5f;
            const float pRe = oRe * w.re - oIm * w.im;
            const float pIm = w.re * oIm + oRe * w.im;

            spectrumOut[k] = ComplexBin{eRe + pRe, pIm + eIm};
            spectrumOut[mirror] = ComplexBin{eRe - pRe, pIm - eIm};
        }
    }
}

void HalfBinRealFft::inverse(uint64_t step, const ComplexBin* spectrumIn, float* timeOut) {
    const uint64_t half = shiftTwiddles.size();
    const uint64_t complexSteps = complexFft.stepCount();
    float* timeRe = timeWork.data();
    float* timeIm = timeRe + half;
    float* freqRe = freqWork.data();
    float* freqIm = freqRe + half;

    if (step == 0) {
        // Recovers twice the complex spectrum that the forward fold started
        // from: S = 2E, D = 2P, and D * conj(w) = 2O since |w| = 1.
        for (uint64_t k = 0; k <= half / 2; ++k) {
            const uint64_t mirror = half - 1 - k;
            const ComplexBin p = spectrumIn[k];
            const ComplexBin q = spectrumIn[mirror];
            const ComplexBin w = foldTwiddles[k];

            const float sRe = p.re + q.re;
            const float sIm = p.im - q.im;
            const float dRe = p.re - q.re;
            const float dIm = p.im + q.im;
            const float gRe = dIm * w.im + dRe * w.re;
            const float gIm = dIm * w.re - dRe * w.im;

            freqRe[k] = gRe + sRe;
            freqIm[k] = gIm + sIm;
            freqRe[mirror] = sRe - gRe;
            freqIm[mirror] = gIm - sIm;
        }
    } else if (step <= complexSteps) {
        complexFft.inverse(complexFft.steps[step - 1], freqRe, freqIm, timeRe, timeIm);
    } else {
        for (uint64_t j = 0; j < half; ++j) {
            const ComplexBin t = shiftTwiddles[j];
            const float uRe = timeRe[j];
            const float uIm = timeIm[j];
            timeOut[2 * j] = uRe * t.re + uIm * t.im;
            timeOut[2 * j + 1] = t.re * uIm - uRe * t.im;
        }
    }
}

}  // namespace sorvane
