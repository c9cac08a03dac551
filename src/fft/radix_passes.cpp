// The pieces of the odd-factor Cooley-Tukey stage: de-interleaving splits,
// stage-twiddle multiplies and the radix-3 / radix-5 butterflies.
//
// The butterflies evaluate their sums in a fixed grouping with built-in
// constants, so a given input always produces the same bits regardless of
// compiler or platform (the library is built without FMA contraction).

#include <array>
#include <cmath>
#include <cstddef>

#include "fft/fft.h"

namespace sorvane {
namespace {

template <uint64_t P>
void splitBy(const float* src, float* dst, uint64_t m)
{
    for (uint64_t q = 0; q < P; ++q) {
        for (uint64_t i = 0; i < m; ++i) {
            dst[q * m + i] = src[P * i + q];
        }
    }
}

// out[t] = a[t] * w[t], or a[t] * conj(w[t]). Each element is read before it
// is written, so out may alias a (the plan multiplies in place).
template <bool Conjugate>
void multiply(float* outRe, float* outIm, const float* aRe, const float* aIm, const float* wRe, const float* wIm,
              uint64_t n)
{
    for (uint64_t t = 0; t < n; ++t) {
        const float xre = aRe[t];
        const float xim = aIm[t];
        if (Conjugate) {
            outRe[t] = xre * wRe[t] + xim * wIm[t];
            outIm[t] = xim * wRe[t] - xre * wIm[t];
        } else {
            outRe[t] = xre * wRe[t] - xim * wIm[t];
            outIm[t] = xim * wRe[t] + xre * wIm[t];
        }
    }
}

// Column i of a P x m array (blocks of m values): a[i], a[i + m], ...,
// a[i + (P-1)*m]. The butterflies read a whole column before writing it.
template <std::size_t P>
std::array<float, P> column(const float* a, uint64_t i, uint64_t m)
{
    std::array<float, P> values;
    for (std::size_t q = 0; q < P; ++q) {
        values[q] = a[i + q * m];
    }
    return values;
}

// 3-point DFT down every column i of the 3 x m array (blocks of m values).
// The inverse differs only in the sign of sin(2*pi/3).
template <bool Inverse>
void combine3(float* re, float* im, uint64_t m)
{
    const float sin60 = static_cast<float>(std::sqrt(0.75));
    const float h = Inverse ? -sin60 : sin60;
    for (uint64_t i = 0; i < m; ++i) {
        const auto [r0, r1, r2] = column<3>(re, i, m);
        const auto [i0, i1, i2] = column<3>(im, i, m);

        re[i] = r0 + r1 + r2;
        im[i] = i0 + i1 + i2;
        re[i + m] = r0 - 0.5f * r1 - 0.5f * r2 + h * (i1 - i2);
        im[i + m] = i0 - 0.5f * i1 - 0.5f * i2 - h * (r1 - r2);
        re[i + 2 * m] = r0 - 0.5f * r1 - 0.5f * r2 - h * (i1 - i2);
        im[i + 2 * m] = i0 - 0.5f * i1 - 0.5f * i2 + h * (r1 - r2);
    }
}

// 5-point DFT down every column i of the 5 x m array. The symmetric sums
// (x1 + x4, x2 + x3) and antisymmetric differences (x1 - x4, x2 - x3) are
// formed once and shared by the conjugate output pairs (1, 4) and (2, 3);
// the inverse only flips the sign of the sine terms.
template <bool Inverse>
void combine5(float* re, float* im, uint64_t m)
{
    // Nearest floats to cos 72, cos 36, sin 72 and sin 36 degrees.
    const float c1 = 0.30901699437494742410f;
    const float c2 = 0.80901699437494742410f;
    const float s1 = 0.95105651629515357212f;
    const float s2 = 0.58778525229247312917f;
    for (uint64_t i = 0; i < m; ++i) {
        const auto [r0, r1, r2, r3, r4] = column<5>(re, i, m);
        const auto [i0, i1, i2, i3, i4] = column<5>(im, i, m);

        // Cosine parts of outputs 1/4 (sum1) and 2/3 (sum2), and the sine
        // parts (rot1, rot2) that the conjugate outputs add and subtract.
        const float sum1Re = r0 + c1 * (r1 + r4) - c2 * (r2 + r3);
        const float sum1Im = i0 + c1 * (i1 + i4) - c2 * (i2 + i3);
        const float sum2Re = r0 - c2 * (r1 + r4) + c1 * (r2 + r3);
        const float sum2Im = i0 - c2 * (i1 + i4) + c1 * (i2 + i3);
        float rot1Re = s1 * (i1 - i4) + s2 * (i2 - i3);
        float rot1Im = -s1 * (r1 - r4) - s2 * (r2 - r3);
        float rot2Re = s2 * (i1 - i4) - s1 * (i2 - i3);
        float rot2Im = -s2 * (r1 - r4) + s1 * (r2 - r3);
        if (Inverse) {
            rot1Re = -rot1Re;
            rot1Im = -rot1Im;
            rot2Re = -rot2Re;
            rot2Im = -rot2Im;
        }

        re[i] = r0 + (r1 + r4) + (r2 + r3);
        im[i] = i0 + (i1 + i4) + (i2 + i3);
        re[i + m] = sum1Re + rot1Re;
        im[i + m] = sum1Im + rot1Im;
        re[i + 4 * m] = sum1Re - rot1Re;
        im[i + 4 * m] = sum1Im - rot1Im;
        re[i + 2 * m] = sum2Re + rot2Re;
        im[i + 2 * m] = sum2Im + rot2Im;
        re[i + 3 * m] = sum2Re - rot2Re;
        im[i + 3 * m] = sum2Im - rot2Im;
    }
}

}  // namespace

void splitBy3(const float* src, float* dst, uint64_t m) { splitBy<3>(src, dst, m); }

void splitBy5(const float* src, float* dst, uint64_t m) { splitBy<5>(src, dst, m); }

void multiplyTwiddles(float* outRe, float* outIm, const float* aRe, const float* aIm, const float* wRe,
                      const float* wIm, uint64_t n)
{
    multiply<false>(outRe, outIm, aRe, aIm, wRe, wIm, n);
}

void multiplyConjugateTwiddles(float* outRe, float* outIm, const float* aRe, const float* aIm, const float* wRe,
                               const float* wIm, uint64_t n)
{
    multiply<true>(outRe, outIm, aRe, aIm, wRe, wIm, n);
}

void combine3Forward(float* re, float* im, uint64_t m) { combine3<false>(re, im, m); }

void combine3Inverse(float* re, float* im, uint64_t m) { combine3<true>(re, im, m); }

void combine5Forward(float* re, float* im, uint64_t m) { combine5<false>(re, im, m); }

void combine5Inverse(float* re, float* im, uint64_t m) { combine5<true>(re, im, m); }

}  // namespace sorvane
