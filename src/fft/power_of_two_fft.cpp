// Power-of-two engine: radix-4 Stockham autosort recursion.
//
// Each pass reads one buffer and writes the other, so the result comes out in
// natural order without a bit-reversal permutation. The recursion alternates
// between the caller's output and `scratch`; it is arranged so that the last
// (outermost) pass always lands in the caller's output and the caller's input
// is only ever read.

#include <cmath>
#include <cstddef>
#include <stdexcept>

#include "fft/fft.h"
#include "simd/lanes.h"

// The passes in each lane width.
#define SORVANE_KERNEL_FILE "fft/radix4_kernels.h"
#include "fft/lane_instances.h"

#if SORVANE_SIMD_V8
namespace sorvane::simd::v8 {
namespace {
// Radix-4 pass with stride s = 4 on 8 lanes: lanes 0..3 hold group g
// (j = 0..3), lanes 4..7 group g + 1, each with its own twiddles. The
// outputs of the two groups are adjacent, so stores stay whole. Requires
// L/4 to be even.
template <bool Inverse>
SORVANE_SIMD_V8_TARGET void radix4Stride4(const ComplexBin* twiddles, uint64_t m, uint64_t L, const float* inRe,
                                          const float* inIm, float* outRe, float* outIm)
{
    const uint64_t quarter = L / 4;
    const uint64_t r = m / L;
    for (uint64_t g = 0; g < quarter; g += 2) {
        const ComplexBin a1 = twiddles[g * r];
        const ComplexBin a2 = twiddles[2 * g * r];
        const ComplexBin a3 = twiddles[3 * g * r];
        const ComplexBin b1 = twiddles[(g + 1) * r];
        const ComplexBin b2 = twiddles[2 * (g + 1) * r];
        const ComplexBin b3 = twiddles[3 * (g + 1) * r];
        const V w1re = splatPair(a1.re, b1.re);
        const V w1im = splatPair(Inverse ? -a1.im : a1.im, Inverse ? -b1.im : b1.im);
        const V w2re = splatPair(a2.re, b2.re);
        const V w2im = splatPair(Inverse ? -a2.im : a2.im, Inverse ? -b2.im : b2.im);
        const V w3re = splatPair(a3.re, b3.re);
        const V w3im = splatPair(Inverse ? -a3.im : a3.im, Inverse ? -b3.im : b3.im);
        // Quarter q of group g starts at 4 * (4g + q); of group g + 1, 16 later.
        const float* re = inRe + 16 * g;
        const float* im = inIm + 16 * g;
        V o[8];
        butterfly<Inverse>(rowPair(re), rowPair(im), rowPair(re + 4), rowPair(im + 4), rowPair(re + 8), rowPair(im + 8),
                           rowPair(re + 12), rowPair(im + 12), w1re, w1im, w2re, w2im, w3re, w3im, o);
        storeQuarters(outRe, outIm, 4 * g, 4 * quarter, o);
    }
}
}  // namespace
}  // namespace sorvane::simd::v8
#endif

namespace sorvane {
namespace {

struct ConstSplit {
    const float* re;
    const float* im;
};

struct Split {
    float* re;
    float* im;
};

// What the passes need of the engine: its table, size, the last pass's
// per-group twiddles and the vector width it may use (0: scalar only).
struct Context {
    const ComplexBin* twiddles;
    uint64_t m;
    const float* lastTwiddles;
    uint32_t width;
};

// One radix-4 pass (nothing for L < 4), on the widest vectors that fit its
// shape; every choice computes the bits of the scalar pass.
template <bool Inverse>
void radix4Pass(const Context& e, uint64_t L, uint64_t s, ConstSplit in, Split out)
{
    if (L < 4) {
        return;
    }
#if SORVANE_SIMD_V8
    if (e.width >= 8 && s % 8 == 0) {
        simd::v8::radix4Strided<Inverse>(e.twiddles, e.m, L, s, in.re, in.im, out.re, out.im);
        return;
    }
    if (e.width >= 8 && s == 4 && (L / 4) % 2 == 0) {
        simd::v8::radix4Stride4<Inverse>(e.twiddles, e.m, L, in.re, in.im, out.re, out.im);
        return;
    }
#endif
#if SORVANE_SIMD_V4
    if (e.width >= 4 && s % 4 == 0) {
        simd::v4::radix4Strided<Inverse>(e.twiddles, e.m, L, s, in.re, in.im, out.re, out.im);
        return;
    }
#endif
    if (s == 1 && L == e.m) {
#if SORVANE_SIMD_V8
        if (e.width >= 8 && (L / 4) % 8 == 0) {
            simd::v8::radix4Last<Inverse>(e.lastTwiddles, e.m, in.re, in.im, out.re, out.im);
            return;
        }
#endif
#if SORVANE_SIMD_V4
        if (e.width >= 4 && (L / 4) % 4 == 0) {
            simd::v4::radix4Last<Inverse>(e.lastTwiddles, e.m, in.re, in.im, out.re, out.im);
            return;
        }
#endif
    }
    simd::scalar::radix4Strided<Inverse>(e.twiddles, e.m, L, s, in.re, in.im, out.re, out.im);
}

// Radix-2 pass over s sequences: out[j] = in[j] + in[j + s],
// out[j + s] = in[j] - in[j + s], the same in both directions.
void radix2Pass(const Context& e, uint64_t s, ConstSplit in, Split out)
{
#if SORVANE_SIMD_V8
    if (e.width >= 8 && s % 8 == 0) {
        simd::v8::radix2(s, in.re, in.im, out.re, out.im);
        return;
    }
#endif
#if SORVANE_SIMD_V4
    if (e.width >= 4 && s % 4 == 0) {
        simd::v4::radix2(s, in.re, in.im, out.re, out.im);
        return;
    }
#endif
    (void)e;
    simd::scalar::radix2(s, in.re, in.im, out.re, out.im);
}

// For each j < s, the length-L DFT of in[j + s*n] stored at out[j + s*k].
// `tmp` is a buffer of the same size that may be overwritten; `in` is only
// read. The quarter-length sub-transforms go into `tmp` (with `out` as their
// spare buffer), so the final pass of every level writes `out`.
template <bool Inverse>
void transform(const Context& e, uint64_t L, uint64_t s, ConstSplit in, Split out, Split tmp)
{
    if (L == 4) {
        radix4Pass<Inverse>(e, 4, s, in, out);
    } else if (L < 8) {
        radix2Pass(e, s, in, out);  // L == 2
    } else {
        transform<Inverse>(e, L / 4, 4 * s, in, tmp, out);
        radix4Pass<Inverse>(e, L, s, ConstSplit{tmp.re, tmp.im}, out);
    }
}

template <bool Inverse>
void run(PowerOfTwoFft& engine, const float* inRe, const float* inIm, float* outRe, float* outIm)
{
    const uint64_t m = engine.size();
    if (m <= 1) {
        if (m == 1) {
            outRe[0] = inRe[0];
            outIm[0] = inIm[0];
        }
        return;
    }
    float* scratchRe = engine.scratch.data();
    float* scratchIm = scratchRe + m + PowerOfTwoFft::scratchGap(m);
    const Context context{engine.twiddles.data(), m, engine.lastPassTwiddles.data(), engine.vectorWidth};
    transform<Inverse>(context, m, 1, ConstSplit{inRe, inIm}, Split{outRe, outIm}, Split{scratchRe, scratchIm});
}

}  // namespace

uint32_t supportedVectorWidth()
{
    if (simd::v8Supported()) {
        return 8;
    }
    return SORVANE_SIMD_V4 ? 4 : 0;
}

void PowerOfTwoFft::setVectorWidth(uint32_t width)
{
    const uint32_t supported = supportedVectorWidth();
    vectorWidth = width >= 8 && supported >= 8 ? 8 : width >= 4 && supported >= 4 ? 4 : 0;
}

void PowerOfTwoFft::resize(uint64_t m)
{
    // Keeps 2m + gap (the scratch length) from wrapping around for absurd
    // sizes.
    if (m > (scratch.max_size() - fft::kSplitGap) / 2) {
        throw std::length_error("PowerOfTwoFft: size too large");
    }
    const uint64_t twiddleCount = (3 * m) / 4;
    twiddles.resize(static_cast<std::size_t>(twiddleCount));
    for (uint64_t k = 0; k < twiddleCount; ++k) {
        // The angle is formed in double and rounded once, so every table entry
        // is the single-precision root of unity nearest the float angle.
        const float angle = static_cast<float>((static_cast<double>(k) * fft::kMinusTwoPi) / static_cast<double>(m));
        twiddles[static_cast<std::size_t>(k)] = ComplexBin{std::cos(angle), std::sin(angle)};
    }
    scratch.assign(static_cast<std::size_t>(2 * m + scratchGap(m)), 0.0f);

    // The last pass (length m, stride 1) reads twiddles[g], [2g] and [3g]
    // for group g; copied into six contiguous arrays (real and imaginary
    // parts of each), the vector pass loads them for consecutive groups.
    const uint64_t quarter = m / 4;
    lastPassTwiddles.assign(static_cast<std::size_t>(6 * quarter), 0.0f);
    for (uint64_t g = 0; g < quarter; ++g) {
        for (uint64_t q = 1; q <= 3; ++q) {
            const ComplexBin t = twiddles[static_cast<std::size_t>(q * g)];
            lastPassTwiddles[static_cast<std::size_t>((2 * q - 2) * quarter + g)] = t.re;
            lastPassTwiddles[static_cast<std::size_t>((2 * q - 1) * quarter + g)] = t.im;
        }
    }
}

void PowerOfTwoFft::forward(const float* inRe, const float* inIm, float* outRe, float* outIm)
{
    run<false>(*this, inRe, inIm, outRe, outIm);
}

void PowerOfTwoFft::inverse(const float* inRe, const float* inIm, float* outRe, float* outIm)
{
    run<true>(*this, inRe, inIm, outRe, outIm);
}

}  // namespace sorvane
