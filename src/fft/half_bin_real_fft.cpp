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

#if (defined(__x86_64__) || defined(_M_X64)) && (defined(__GNUC__) || defined(__clang__))
// The four linear stages on SSE2 vectors (the x86-64 baseline), four
// elements at a time. Every lane performs the scalar stage's operations in
// the same order, so the results are bit-identical; interleaved data is
// split and merged with shuffles, which move values without touching them.
#define SORVANE_HALF_BIN_SSE 1
#include <immintrin.h>
#if !defined(_WIN32)
// And on 8-lane AVX vectors where the complex plan's passes use them (not on
// Windows, where GCC does not keep the stack aligned for AVX spills).
#define SORVANE_HALF_BIN_AVX 1
#else
#define SORVANE_HALF_BIN_AVX 0
#endif
#else
#define SORVANE_HALF_BIN_SSE 0
#define SORVANE_HALF_BIN_AVX 0
#endif

namespace sorvane {
namespace {

#if SORVANE_HALF_BIN_SSE
inline __m128 evens(__m128 a, __m128 b) { return _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)); }
inline __m128 odds(__m128 a, __m128 b) { return _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)); }
inline __m128 reversed(__m128 a) { return _mm_shuffle_ps(a, a, _MM_SHUFFLE(0, 1, 2, 3)); }
inline const float* floats(const ComplexBin* p) { return reinterpret_cast<const float*>(p); }
inline float* floats(ComplexBin* p) { return reinterpret_cast<float*>(p); }
// Stores lanes (re[l], im[l]) as four consecutive ComplexBin values.
inline void storeInterleaved(ComplexBin* out, __m128 re, __m128 im)
{
    _mm_storeu_ps(floats(out), _mm_unpacklo_ps(re, im));
    _mm_storeu_ps(floats(out) + 4, _mm_unpackhi_ps(re, im));
}
#endif

#if SORVANE_HALF_BIN_AVX
#define SORVANE_AVX __attribute__((target("avx")))
// The 8-lane forms of the helpers above. evens8 / odds8 take 16 floats of
// interleaved pairs (a, then b) and return the 8 first / second members in
// order; reversed8 reverses all 8 lanes.
SORVANE_AVX inline __m256 evens8(__m256 a, __m256 b)
{
    return _mm256_shuffle_ps(_mm256_permute2f128_ps(a, b, 0x20), _mm256_permute2f128_ps(a, b, 0x31),
                             _MM_SHUFFLE(2, 0, 2, 0));
}
SORVANE_AVX inline __m256 odds8(__m256 a, __m256 b)
{
    return _mm256_shuffle_ps(_mm256_permute2f128_ps(a, b, 0x20), _mm256_permute2f128_ps(a, b, 0x31),
                             _MM_SHUFFLE(3, 1, 3, 1));
}
SORVANE_AVX inline __m256 reversed8(__m256 a)
{
    const __m256 swapped = _mm256_permute2f128_ps(a, a, 0x01);
    return _mm256_shuffle_ps(swapped, swapped, _MM_SHUFFLE(0, 1, 2, 3));
}
SORVANE_AVX inline void storeInterleaved8(float* out, __m256 re, __m256 im)
{
    const __m256 low = _mm256_unpacklo_ps(re, im);   // pairs 0, 1 | 4, 5
    const __m256 high = _mm256_unpackhi_ps(re, im);  // pairs 2, 3 | 6, 7
    _mm256_storeu_ps(out, _mm256_permute2f128_ps(low, high, 0x20));
    _mm256_storeu_ps(out + 8, _mm256_permute2f128_ps(low, high, 0x31));
}

// The four linear stages, eight elements at a time, each lane doing the
// scalar stage's operations in its order (AVX has no fused multiply-add).
// Each returns how far it got; the SSE2 and scalar loops finish the rest.
SORVANE_AVX uint64_t packWide(const float* timeIn, const ComplexBin* shift, float* timeRe, float* timeIm,
                              uint64_t half)
{
    uint64_t j = 0;
    for (; j + 8 <= half; j += 8) {
        const __m256 x0 = _mm256_loadu_ps(timeIn + 2 * j);
        const __m256 x1 = _mm256_loadu_ps(timeIn + 2 * j + 8);
        const __m256 t0 = _mm256_loadu_ps(floats(shift + j));
        const __m256 t1 = _mm256_loadu_ps(floats(shift + j) + 8);
        const __m256 even = evens8(x0, x1);
        const __m256 odd = odds8(x0, x1);
        const __m256 tRe = evens8(t0, t1);
        const __m256 tIm = odds8(t0, t1);
        _mm256_storeu_ps(timeRe + j, _mm256_sub_ps(_mm256_mul_ps(tRe, even), _mm256_mul_ps(tIm, odd)));
        _mm256_storeu_ps(timeIm + j, _mm256_add_ps(_mm256_mul_ps(tRe, odd), _mm256_mul_ps(tIm, even)));
    }
    return j;
}

SORVANE_AVX uint64_t foldWide(const float* freqRe, const float* freqIm, const ComplexBin* fold,
                              ComplexBin* spectrumOut, uint64_t half)
{
    uint64_t k = 0;
    const __m256 halfScale = _mm256_set1_ps(0.5f);
    for (; 2 * k + 16 <= half; k += 8) {
        const uint64_t mirror = half - 1 - k;  // lanes use mirror - l
        const __m256 aRe = _mm256_loadu_ps(freqRe + k);
        const __m256 aIm = _mm256_loadu_ps(freqIm + k);
        const __m256 bRe = reversed8(_mm256_loadu_ps(freqRe + mirror - 7));
        const __m256 bIm = reversed8(_mm256_loadu_ps(freqIm + mirror - 7));
        const __m256 w0 = _mm256_loadu_ps(floats(fold + k));
        const __m256 w1 = _mm256_loadu_ps(floats(fold + k) + 8);
        const __m256 wRe = evens8(w0, w1);
        const __m256 wIm = odds8(w0, w1);
        const __m256 eRe = _mm256_mul_ps(_mm256_add_ps(aRe, bRe), halfScale);
        const __m256 eIm = _mm256_mul_ps(_mm256_sub_ps(aIm, bIm), halfScale);
        const __m256 oRe = _mm256_mul_ps(_mm256_sub_ps(aRe, bRe), halfScale);
        const __m256 oIm = _mm256_mul_ps(_mm256_add_ps(aIm, bIm), halfScale);
        const __m256 pRe = _mm256_sub_ps(_mm256_mul_ps(oRe, wRe), _mm256_mul_ps(oIm, wIm));
        const __m256 pIm = _mm256_add_ps(_mm256_mul_ps(wRe, oIm), _mm256_mul_ps(oRe, wIm));
        storeInterleaved8(floats(spectrumOut + k), _mm256_add_ps(eRe, pRe), _mm256_add_ps(pIm, eIm));
        storeInterleaved8(floats(spectrumOut + mirror - 7), reversed8(_mm256_sub_ps(eRe, pRe)),
                          reversed8(_mm256_sub_ps(pIm, eIm)));
    }
    return k;
}

SORVANE_AVX uint64_t unfoldWide(const ComplexBin* spectrumIn, const ComplexBin* fold, float* freqRe,
                                float* freqIm, uint64_t half)
{
    uint64_t k = 0;
    for (; 2 * k + 16 <= half; k += 8) {
        const uint64_t mirror = half - 1 - k;
        const __m256 p0 = _mm256_loadu_ps(floats(spectrumIn + k));
        const __m256 p1 = _mm256_loadu_ps(floats(spectrumIn + k) + 8);
        const __m256 q0 = _mm256_loadu_ps(floats(spectrumIn + mirror - 7));
        const __m256 q1 = _mm256_loadu_ps(floats(spectrumIn + mirror - 7) + 8);
        const __m256 w0 = _mm256_loadu_ps(floats(fold + k));
        const __m256 w1 = _mm256_loadu_ps(floats(fold + k) + 8);
        const __m256 pRe = evens8(p0, p1);
        const __m256 pIm = odds8(p0, p1);
        const __m256 qRe = reversed8(evens8(q0, q1));
        const __m256 qIm = reversed8(odds8(q0, q1));
        const __m256 wRe = evens8(w0, w1);
        const __m256 wIm = odds8(w0, w1);
        const __m256 sRe = _mm256_add_ps(pRe, qRe);
        const __m256 sIm = _mm256_sub_ps(pIm, qIm);
        const __m256 dRe = _mm256_sub_ps(pRe, qRe);
        const __m256 dIm = _mm256_add_ps(pIm, qIm);
        const __m256 gRe = _mm256_add_ps(_mm256_mul_ps(dIm, wIm), _mm256_mul_ps(dRe, wRe));
        const __m256 gIm = _mm256_sub_ps(_mm256_mul_ps(dIm, wRe), _mm256_mul_ps(dRe, wIm));
        _mm256_storeu_ps(freqRe + k, _mm256_add_ps(gRe, sRe));
        _mm256_storeu_ps(freqIm + k, _mm256_add_ps(gIm, sIm));
        _mm256_storeu_ps(freqRe + mirror - 7, reversed8(_mm256_sub_ps(sRe, gRe)));
        _mm256_storeu_ps(freqIm + mirror - 7, reversed8(_mm256_sub_ps(gIm, sIm)));
    }
    return k;
}

SORVANE_AVX uint64_t unpackWide(const float* timeRe, const float* timeIm, const ComplexBin* shift, float* timeOut,
                                uint64_t half)
{
    uint64_t j = 0;
    for (; j + 8 <= half; j += 8) {
        const __m256 t0 = _mm256_loadu_ps(floats(shift + j));
        const __m256 t1 = _mm256_loadu_ps(floats(shift + j) + 8);
        const __m256 tRe = evens8(t0, t1);
        const __m256 tIm = odds8(t0, t1);
        const __m256 uRe = _mm256_loadu_ps(timeRe + j);
        const __m256 uIm = _mm256_loadu_ps(timeIm + j);
        const __m256 even = _mm256_add_ps(_mm256_mul_ps(uRe, tRe), _mm256_mul_ps(uIm, tIm));
        const __m256 odd = _mm256_sub_ps(_mm256_mul_ps(tRe, uIm), _mm256_mul_ps(uRe, tIm));
        storeInterleaved8(timeOut + 2 * j, even, odd);
    }
    return j;
}
#undef SORVANE_AVX
#endif

// The double literals the twiddle angles are formed with.
constexpr double kMinusTwoPi = -6.283185307179586;
constexpr double kHalfPi = 1.5707963267948966;

// Floats between the real and the imaginary half of the work buffers.
constexpr uint64_t kSplitGap = 64;

}  // namespace

void HalfBinRealFft::resize(uint64_t n) {
    const uint64_t half = n / 2;
    complexFft.resize(half);
    // Real parts, a gap, imaginary parts: without the gap the two halves of
    // a large power-of-two transform sit a multiple of 4 KiB apart, and the
    // passes' many strided streams fall into the same cache sets.
    freqWork.assign(static_cast<std::size_t>(2 * half + kSplitGap), 0.0f);
    timeWork.assign(static_cast<std::size_t>(2 * half + kSplitGap), 0.0f);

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
    float* timeIm = timeRe + half + kSplitGap;
    float* freqRe = freqWork.data();
    float* freqIm = freqRe + half + kSplitGap;

    [[maybe_unused]] const bool wide = complexFft.pow2.vectorWidth >= 8;
    if (step == 0) {
        uint64_t j = 0;
#if SORVANE_HALF_BIN_AVX
        if (wide)
            j = packWide(timeIn, shiftTwiddles.data(), timeRe, timeIm, half);
#endif
#if SORVANE_HALF_BIN_SSE
        for (; j + 4 <= half; j += 4) {
            const __m128 x0 = _mm_loadu_ps(timeIn + 2 * j);
            const __m128 x1 = _mm_loadu_ps(timeIn + 2 * j + 4);
            const __m128 t0 = _mm_loadu_ps(floats(shiftTwiddles.data() + j));
            const __m128 t1 = _mm_loadu_ps(floats(shiftTwiddles.data() + j) + 4);
            const __m128 even = evens(x0, x1);
            const __m128 odd = odds(x0, x1);
            const __m128 tRe = evens(t0, t1);
            const __m128 tIm = odds(t0, t1);
            _mm_storeu_ps(timeRe + j, _mm_sub_ps(_mm_mul_ps(tRe, even), _mm_mul_ps(tIm, odd)));
            _mm_storeu_ps(timeIm + j, _mm_add_ps(_mm_mul_ps(tRe, odd), _mm_mul_ps(tIm, even)));
        }
#endif
        for (; j < half; ++j) {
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
        uint64_t k = 0;
#if SORVANE_HALF_BIN_AVX
        if (wide)
            k = foldWide(freqRe, freqIm, foldTwiddles.data(), spectrumOut, half);
#endif
#if SORVANE_HALF_BIN_SSE
        // Blocks of four k whose bins and mirror bins are all distinct (far
        // from the middle), so the order of their writes does not matter;
        // the middle, where the scalar loop writes some bins twice, is left
        // to the scalar loop in its order.
        const __m128 halfScale = _mm_set1_ps(0.5f);
        for (; 2 * k + 8 <= half; k += 4) {
            const uint64_t mirror = half - 1 - k;  // lanes use mirror - l
            const __m128 aRe = _mm_loadu_ps(freqRe + k);
            const __m128 aIm = _mm_loadu_ps(freqIm + k);
            const __m128 bRe = reversed(_mm_loadu_ps(freqRe + mirror - 3));
            const __m128 bIm = reversed(_mm_loadu_ps(freqIm + mirror - 3));
            const __m128 w0 = _mm_loadu_ps(floats(foldTwiddles.data() + k));
            const __m128 w1 = _mm_loadu_ps(floats(foldTwiddles.data() + k) + 4);
            const __m128 wRe = evens(w0, w1);
            const __m128 wIm = odds(w0, w1);
            const __m128 eRe = _mm_mul_ps(_mm_add_ps(aRe, bRe), halfScale);
            const __m128 eIm = _mm_mul_ps(_mm_sub_ps(aIm, bIm), halfScale);
            const __m128 oRe = _mm_mul_ps(_mm_sub_ps(aRe, bRe), halfScale);
            const __m128 oIm = _mm_mul_ps(_mm_add_ps(aIm, bIm), halfScale);
            const __m128 pRe = _mm_sub_ps(_mm_mul_ps(oRe, wRe), _mm_mul_ps(oIm, wIm));
            const __m128 pIm = _mm_add_ps(_mm_mul_ps(wRe, oIm), _mm_mul_ps(oRe, wIm));
            storeInterleaved(spectrumOut + k, _mm_add_ps(eRe, pRe), _mm_add_ps(pIm, eIm));
            storeInterleaved(spectrumOut + mirror - 3, reversed(_mm_sub_ps(eRe, pRe)), reversed(_mm_sub_ps(pIm, eIm)));
        }
#endif
        for (; k <= half / 2; ++k) {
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
    [[maybe_unused]] const bool wide = complexFft.pow2.vectorWidth >= 8;
    const uint64_t half = shiftTwiddles.size();
    const uint64_t complexSteps = complexFft.stepCount();
    float* timeRe = timeWork.data();
    float* timeIm = timeRe + half + kSplitGap;
    float* freqRe = freqWork.data();
    float* freqIm = freqRe + half + kSplitGap;

    if (step == 0) {
        // Recovers twice the complex spectrum that the forward fold started
        // from: S = 2E, D = 2P, and D * conj(w) = 2O since |w| = 1.
        uint64_t k = 0;
#if SORVANE_HALF_BIN_AVX
        if (wide)
            k = unfoldWide(spectrumIn, foldTwiddles.data(), freqRe, freqIm, half);
#endif
#if SORVANE_HALF_BIN_SSE
        // As in the forward fold: blocks far from the middle on vectors.
        for (; 2 * k + 8 <= half; k += 4) {
            const uint64_t mirror = half - 1 - k;
            const __m128 p0 = _mm_loadu_ps(floats(spectrumIn + k));
            const __m128 p1 = _mm_loadu_ps(floats(spectrumIn + k) + 4);
            const __m128 q0 = _mm_loadu_ps(floats(spectrumIn + mirror - 3));
            const __m128 q1 = _mm_loadu_ps(floats(spectrumIn + mirror - 3) + 4);
            const __m128 w0 = _mm_loadu_ps(floats(foldTwiddles.data() + k));
            const __m128 w1 = _mm_loadu_ps(floats(foldTwiddles.data() + k) + 4);
            const __m128 pRe = evens(p0, p1);
            const __m128 pIm = odds(p0, p1);
            const __m128 qRe = reversed(evens(q0, q1));
            const __m128 qIm = reversed(odds(q0, q1));
            const __m128 wRe = evens(w0, w1);
            const __m128 wIm = odds(w0, w1);
            const __m128 sRe = _mm_add_ps(pRe, qRe);
            const __m128 sIm = _mm_sub_ps(pIm, qIm);
            const __m128 dRe = _mm_sub_ps(pRe, qRe);
            const __m128 dIm = _mm_add_ps(pIm, qIm);
            const __m128 gRe = _mm_add_ps(_mm_mul_ps(dIm, wIm), _mm_mul_ps(dRe, wRe));
            const __m128 gIm = _mm_sub_ps(_mm_mul_ps(dIm, wRe), _mm_mul_ps(dRe, wIm));
            _mm_storeu_ps(freqRe + k, _mm_add_ps(gRe, sRe));
            _mm_storeu_ps(freqIm + k, _mm_add_ps(gIm, sIm));
            _mm_storeu_ps(freqRe + mirror - 3, reversed(_mm_sub_ps(sRe, gRe)));
            _mm_storeu_ps(freqIm + mirror - 3, reversed(_mm_sub_ps(gIm, sIm)));
        }
#endif
        for (; k <= half / 2; ++k) {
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
        uint64_t j = 0;
#if SORVANE_HALF_BIN_AVX
        if (wide)
            j = unpackWide(timeRe, timeIm, shiftTwiddles.data(), timeOut, half);
#endif
#if SORVANE_HALF_BIN_SSE
        for (; j + 4 <= half; j += 4) {
            const __m128 t0 = _mm_loadu_ps(floats(shiftTwiddles.data() + j));
            const __m128 t1 = _mm_loadu_ps(floats(shiftTwiddles.data() + j) + 4);
            const __m128 tRe = evens(t0, t1);
            const __m128 tIm = odds(t0, t1);
            const __m128 uRe = _mm_loadu_ps(timeRe + j);
            const __m128 uIm = _mm_loadu_ps(timeIm + j);
            const __m128 even = _mm_add_ps(_mm_mul_ps(uRe, tRe), _mm_mul_ps(uIm, tIm));
            const __m128 odd = _mm_sub_ps(_mm_mul_ps(tRe, uIm), _mm_mul_ps(uRe, tIm));
            _mm_storeu_ps(timeOut + 2 * j, _mm_unpacklo_ps(even, odd));
            _mm_storeu_ps(timeOut + 2 * j + 4, _mm_unpackhi_ps(even, odd));
        }
#endif
        for (; j < half; ++j) {
            const ComplexBin t = shiftTwiddles[j];
            const float uRe = timeRe[j];
            const float uIm = timeIm[j];
            timeOut[2 * j] = uRe * t.re + uIm * t.im;
            timeOut[2 * j + 1] = t.re * uIm - uRe * t.im;
        }
    }
}

}  // namespace sorvane
