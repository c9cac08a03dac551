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

#if (defined(__x86_64__) || defined(_M_X64)) && (defined(__GNUC__) || defined(__clang__))
// Vector passes: SSE2 (the x86-64 baseline) always, AVX when the processor
// and the operating system support it, chosen at resize (AVX only off
// Windows, see below). They are
// bit-identical to the scalar passes (see radix4_kernels.h).
#define SORVANE_FFT_VECTOR 1
#include <immintrin.h>

namespace sorvane {
#define SORVANE_KERNEL_NAMESPACE sse
#define SORVANE_KERNEL_TARGET
#define SORVANE_KERNEL_WIDE 0
#include "fft/radix4_kernels.h"
#undef SORVANE_KERNEL_NAMESPACE
#undef SORVANE_KERNEL_TARGET
#undef SORVANE_KERNEL_WIDE
#if !defined(_WIN32)
// Not on Windows, where GCC does not keep the stack aligned for spilled AVX
// registers.
#define SORVANE_FFT_AVX 1
#define SORVANE_KERNEL_NAMESPACE avx
#define SORVANE_KERNEL_TARGET __attribute__((target("avx")))
#define SORVANE_KERNEL_WIDE 1
#include "fft/radix4_kernels.h"
#undef SORVANE_KERNEL_NAMESPACE
#undef SORVANE_KERNEL_TARGET
#undef SORVANE_KERNEL_WIDE
#else
#define SORVANE_FFT_AVX 0
#endif
}  // namespace sorvane
#else
#define SORVANE_FFT_VECTOR 0
#define SORVANE_FFT_AVX 0
#endif

namespace sorvane {
namespace {

// -2*pi as the double literal every twiddle angle is formed with.
constexpr double kMinusTwoPi = -6.283185307179586;

struct ConstSplit {
    const float* re;
    const float* im;
};

struct Split {
    float* re;
    float* im;
};

// Length-L radix-4 pass over s interleaved sequences: combines the four
// quarter-length transforms stored at in[s*(4g + q) + j] into the length-L
// transform at out[s*(g + q*L/4) + j]. The forward twiddle of quarter q in
// group g, exp(-2*pi*i*q*g/L), is entry q*g*(m/L) of the engine's table of
// exp(-2*pi*i*k/m); the inverse uses its conjugate. The largest index read,
// 3*(L/4 - 1)*(m/L), stays below the table's floor(3m/4) entries.
template <bool Inverse>
void radix4PassScalar(const ComplexBin* twiddles, uint64_t m, uint64_t L, uint64_t s, ConstSplit in,
                      Split out) {
    if (L < 4) {
        return;
    }
    const uint64_t quarter = L / 4;
    const uint64_t r = m / L;
    for (uint64_t g = 0; g < quarter; ++g) {
        const ComplexBin t1 = twiddles[g * r];
        const ComplexBin t2 = twiddles[2 * g * r];
        const ComplexBin t3 = twiddles[3 * g * r];
        // Negating the imaginary part gives exactly the conjugate product.
        const float w1re = t1.re;
        const float w1im = Inverse ? -t1.im : t1.im;
        const float w2re = t2.re;
        const float w2im = Inverse ? -t2.im : t2.im;
        const float w3re = t3.re;
        const float w3im = Inverse ? -t3.im : t3.im;

        const uint64_t in0 = s * (4 * g);
        const uint64_t in1 = s * (4 * g + 1);
        const uint64_t in2 = s * (4 * g + 2);
        const uint64_t in3 = s * (4 * g + 3);
        const uint64_t out0 = s * g;
        const uint64_t out1 = s * (g + quarter);
        const uint64_t out2 = s * (g + 2 * quarter);
        const uint64_t out3 = s * (g + 3 * quarter);

        for (uint64_t j = 0; j < s; ++j) {
            const float x0re = in.re[in0 + j];
            const float x0im = in.im[in0 + j];
            const float x1re = in.re[in1 + j];
            const float x1im = in.im[in1 + j];
            const float x2re = in.re[in2 + j];
            const float x2im = in.im[in2 + j];
            const float x3re = in.re[in3 + j];
            const float x3im = in.im[in3 + j];

            const float y1re = x1re * w1re - x1im * w1im;
            const float y1im = x1im * w1re + x1re * w1im;
            const float y2re = x2re * w2re - x2im * w2im;
            const float y2im = x2im * w2re + x2re * w2im;
            const float y3re = x3re * w3re - x3im * w3im;
            const float y3im = x3im * w3re + x3re * w3im;

            const float are = x0re + y2re;
            const float aim = x0im + y2im;
            const float bre = x0re - y2re;
            const float bim = x0im - y2im;
            const float cre = y1re + y3re;
            const float cim = y1im + y3im;
            const float dre = y1re - y3re;
            const float dim = y1im - y3im;

            out.re[out0 + j] = are + cre;
            out.im[out0 + j] = aim + cim;
            out.re[out2 + j] = are - cre;
            out.im[out2 + j] = aim - cim;
            // b - i*d = (b.re + d.im, b.im - d.re); b + i*d = (b.re - d.im, b.im + d.re).
            if (Inverse) {
                out.re[out1 + j] = bre - dim;
                out.im[out1 + j] = bim + dre;
                out.re[out3 + j] = bre + dim;
                out.im[out3 + j] = bim - dre;
            } else {
                out.re[out1 + j] = bre + dim;
                out.im[out1 + j] = bim - dre;
                out.re[out3 + j] = bre - dim;
                out.im[out3 + j] = bim + dre;
            }
        }
    }
}

// What the passes need of the engine: its table, size, the last pass's
// per-group twiddles and the widest vector width it may use (0: scalar only).
struct Context {
    const ComplexBin* twiddles;
    uint64_t m;
    const float* lastTwiddles;
    uint32_t width;
};

// One radix-4 pass, on the widest vectors that fit its shape; every choice
// computes the same bits as radix4PassScalar.
template <bool Inverse>
void radix4Pass(const Context& e, uint64_t L, uint64_t s, ConstSplit in, Split out) {
#if SORVANE_FFT_VECTOR
    if (L >= 4) {
#if SORVANE_FFT_AVX
        if (e.width >= 8 && s % 8 == 0) {
            avx::radix4Strided<Inverse>(e.twiddles, e.m, L, s, in.re, in.im, out.re, out.im);
            return;
        }
        if (e.width >= 8 && s == 4 && (L / 4) % 2 == 0) {
            avx::radix4Stride4<Inverse>(e.twiddles, e.m, L, in.re, in.im, out.re, out.im);
            return;
        }
#endif
        if (e.width >= 4 && s % 4 == 0) {
            sse::radix4Strided<Inverse>(e.twiddles, e.m, L, s, in.re, in.im, out.re, out.im);
            return;
        }
        if (s == 1 && L == e.m && e.lastTwiddles) {
#if SORVANE_FFT_AVX
            if (e.width >= 8 && (L / 4) % 8 == 0) {
                avx::radix4Last<Inverse>(e.lastTwiddles, e.m, in.re, in.im, out.re, out.im);
                return;
            }
#endif
            if (e.width >= 4 && (L / 4) % 4 == 0) {
                sse::radix4Last<Inverse>(e.lastTwiddles, e.m, in.re, in.im, out.re, out.im);
                return;
            }
        }
    }
#endif
    radix4PassScalar<Inverse>(e.twiddles, e.m, L, s, in, out);
}

// For each j < s, the length-L DFT of in[j + s*n] stored at out[j + s*k].
// `tmp` is a buffer of the same size that may be overwritten; `in` is only
// read. The quarter-length sub-transforms go into `tmp` (with `out` as their
// spare buffer), so the final pass of every level writes `out`.
template <bool Inverse>
void transform(const Context& e, uint64_t L, uint64_t s, ConstSplit in, Split out, Split tmp) {
    if (L == 4) {
        radix4Pass<Inverse>(e, 4, s, in, out);
    } else if (L < 8) {
        // L == 2: the butterfly has no twiddles and is its own inverse.
#if SORVANE_FFT_AVX
        if (e.width >= 8 && s % 8 == 0) {
            avx::radix2(s, in.re, in.im, out.re, out.im);
            return;
        }
#endif
#if SORVANE_FFT_VECTOR
        if (e.width >= 4 && s % 4 == 0) {
            sse::radix2(s, in.re, in.im, out.re, out.im);
            return;
        }
#endif
        for (uint64_t j = 0; j < s; ++j) {
            const float x0re = in.re[j];
            const float x0im = in.im[j];
            const float x1re = in.re[j + s];
            const float x1im = in.im[j + s];
            out.re[j] = x0re + x1re;
            out.im[j] = x0im + x1im;
            out.re[j + s] = x0re - x1re;
            out.im[j + s] = x0im - x1im;
        }
    } else {
        transform<Inverse>(e, L / 4, 4 * s, in, tmp, out);
        radix4Pass<Inverse>(e, L, s, ConstSplit{tmp.re, tmp.im}, out);
    }
}

template <bool Inverse>
void run(PowerOfTwoFft& engine, const float* inRe, const float* inIm, float* outRe,
         float* outIm) {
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
    const Context context{engine.twiddles.data(), m,
                          engine.lastPassTwiddles.empty() ? nullptr : engine.lastPassTwiddles.data(),
                          engine.vectorWidth};
    transform<Inverse>(context, m, 1, ConstSplit{inRe, inIm}, Split{outRe, outIm},
                       Split{scratchRe, scratchIm});
}

// The widest vectors the processor and operating system support: 8 floats
// with AVX, 4 with SSE2 (always there on x86-64), 0 elsewhere.
uint32_t detectVectorWidth() {
#if SORVANE_FFT_AVX
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx") ? 8u : 4u;
#elif SORVANE_FFT_VECTOR
    return 4u;
#else
    return 0u;
#endif
}

}  // namespace

void PowerOfTwoFft::resize(uint64_t m) {
    // Keeps 2m + gap (the scratch length) from wrapping around for absurd
    // sizes.
    if (m > (scratch.max_size() - 64) / 2) {
        throw std::length_error("PowerOfTwoFft: size too large");
    }
    const uint64_t twiddleCount = (3 * m) / 4;
    twiddles.resize(static_cast<std::size_t>(twiddleCount));
    for (uint64_t k = 0; k < twiddleCount; ++k) {
        // The angle is formed in double and rounded once, so every table entry
        // is the single-precision root of unity nearest the float angle.
        const float angle = static_cast<float>((static_cast<double>(k) * kMinusTwoPi) /
                                               static_cast<double>(m));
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
    vectorWidth = detectVectorWidth();
}

void PowerOfTwoFft::forward(const float* inRe, const float* inIm, float* outRe, float* outIm) {
    run<false>(*this, inRe, inIm, outRe, outIm);
}

void PowerOfTwoFft::inverse(const float* inRe, const float* inIm, float* outRe, float* outIm) {
    run<true>(*this, inRe, inIm, outRe, outIm);
}

}  // namespace sorvane
