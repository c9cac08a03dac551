// Private header of the FFT layer: the power-of-two Stockham engine, the
// mixed-radix complex plan built on it, and the half-bin real transform.
//
// Every transform is unscaled in both directions: forward uses
// exp(-2*pi*i*...), inverse exp(+2*pi*i*...), and inverse(forward(x)) is
// N times x.
//
// Layouts. Split (real parts in one float array, imaginary parts in
// another): every complex array the transforms read and write, i.e. the
// arguments of PowerOfTwoFft, ComplexFft and the radix passes, the plans'
// buffers (scratch, work, freqWork, timeWork), the stage twiddles
// (twiddleRe, twiddleIm) and lastPassTwiddles. Interleaved (ComplexBin: real, imaginary): the
// engine's twiddle table PowerOfTwoFft::twiddles, the half-bin tables
// foldTwiddles and shiftTwiddles, and the half-bin spectra that
// HalfBinRealFft takes and returns.
//
// Every vector width (0: scalar, 4: simd::v4, 8: simd::v8; see simd/lanes.h)
// gives the same bits.
#pragma once

#include <cstdint>
#include <vector>

namespace sorvane {

namespace fft {
// -2*pi as the double literal every twiddle angle is formed with.
constexpr double kMinusTwoPi = -6.283185307179586;
// Unused floats between the real and the imaginary half of a split buffer:
// halves a multiple of 4 KiB apart would put the passes' strided streams
// into the same cache sets. The half-bin work buffers always have the gap;
// the power-of-two scratch from kSplitGapMinSize values on.
constexpr uint64_t kSplitGap = 64;
constexpr uint64_t kSplitGapMinSize = 256;
}  // namespace fft

// The widest vector width (floats) the processor and operating system run:
// 8 where simd::v8 runs (AVX), 4 where the target has simd::v4 (SSE2 on
// every x86-64), 0 (scalar) elsewhere.
uint32_t supportedVectorWidth();

// A complex value as two single-precision floats, real part first.
struct ComplexBin {
    float re;
    float im;
};

// Power-of-two engine: radix-4 Stockham recursion with a radix-2 or radix-4
// first pass, no bit reversal. Its size m is the number of complex values in
// `scratch`: m real parts, scratchGap(m) unused floats, then m imaginary
// parts.
struct PowerOfTwoFft {
    static constexpr uint64_t scratchGap(uint64_t m) { return m >= fft::kSplitGapMinSize ? fft::kSplitGap : 0; }

    std::vector<ComplexBin> twiddles;  // floor(3m/4) entries, exp(-2*pi*i*k/m)
    std::vector<float> scratch;        // 2m + scratchGap(m) floats: the Stockham ping-pong buffer
    // twiddles[g], [2g], [3g] for g < m/4, as six arrays (w1 re, w1 im, w2 re,
    // ...): the last pass's factors, laid out for vector loads.
    std::vector<float> lastPassTwiddles;
    // Floats per vector the passes use (0: scalar); kept by resize. Set it
    // through setVectorWidth, which never exceeds supportedVectorWidth().
    uint32_t vectorWidth = supportedVectorWidth();

    // Sizes the tables for m, a power of two (m = 0 gives an empty engine).
    void resize(uint64_t m);
    // m from the scratch length 2m + scratchGap(m).
    uint64_t size() const
    {
        const uint64_t n = scratch.size();
        return n >= 2 * fft::kSplitGapMinSize + fft::kSplitGap ? (n - fft::kSplitGap) / 2 : n / 2;
    }
    // 0 selects the scalar passes, 4 the v4 ones, 8 the v8 ones; a width the processor
    // does not run is lowered to the widest it does.
    void setVectorWidth(uint32_t width);

    // out = DFT(in), natural order. In and out are m floats each and must not
    // overlap; in is never written. For m <= 1 the value is copied.
    void forward(const float* inRe, const float* inIm, float* outRe, float* outIm);
    void inverse(const float* inRe, const float* inIm, float* outRe, float* outIm);
};

// De-interleaving: dst[q*m + i] = src[p*i + q] for p = 3 (5).
void splitBy3(const float* src, float* dst, uint64_t m);
void splitBy5(const float* src, float* dst, uint64_t m);

// out[t] = a[t] * w[t] (or * conj(w[t])), t < n. out may equal a.
void multiplyTwiddles(float* outRe, float* outIm, const float* aRe, const float* aIm, const float* wRe,
                      const float* wIm, uint64_t n);
void multiplyConjugateTwiddles(float* outRe, float* outIm, const float* aRe, const float* aIm, const float* wRe,
                               const float* wIm, uint64_t n);

// In-place radix-3 (radix-5) butterflies across the 3 (5) blocks of m values.
void combine3Forward(float* re, float* im, uint64_t m);
void combine3Inverse(float* re, float* im, uint64_t m);
void combine5Forward(float* re, float* im, uint64_t m);
void combine5Inverse(float* re, float* im, uint64_t m);

enum class FftStepKind : int32_t {
    WholeTransform,
    SplitBy3,
    SplitBy5,
    FirstSubTransform,
    SubTransform,
    ApplyTwiddles,
    Combine3,
    Combine5,
};

struct FftStep {
    FftStepKind kind;
    uint64_t offset;  // used by SubTransform only, 0 otherwise
};

// Complex transform of N = m * p points (m a power of two, p = 1, 3 or 5),
// compiled into a list of steps. A transform is run by calling forward (or
// inverse) once for every entry of `steps`, in order, with the same arrays.
struct ComplexFft {
    PowerOfTwoFft pow2;
    uint64_t pow2Size = 1;
    uint64_t oddFactor = 0;
    std::vector<float> work;       // 2N floats: N real parts, then N imaginary parts
    std::vector<float> twiddleRe;  // (p-1)*m stage twiddles, exp(-2*pi*i*j*k/N)
    std::vector<float> twiddleIm;
    std::vector<FftStep> steps;

    // Rebuilds every table and the step list for n points. Throws
    // std::bad_alloc / std::length_error when storage runs out.
    void resize(uint64_t n);
    uint64_t stepCount() const { return steps.size(); }

    // One step of the transform. Input and output arrays hold N floats each,
    // must not overlap, and the input is never written.
    void forward(const FftStep& step, const float* inRe, const float* inIm, float* outRe, float* outIm);
    void inverse(const FftStep& step, const float* inRe, const float* inIm, float* outRe, float* outIm);
};

// Real transform of N samples into N/2 bins centred on (k + 1/2) / N cycles
// per sample, and back, through a ComplexFft of N/2 points:
//   forward: Y[k] = sum_n x[n] exp(-2*pi*i*n*(k + 1/2)/N), k < N/2
//   inverse: x[n] = 2 sum_k Re(Y[k] exp(+2*pi*i*n*(k + 1/2)/N)), n < N
// Unscaled: inverse(forward(x)) = N x. Because the bins sit at half-integer
// frequencies the block is anti-periodic: a sample at n + N acts like the
// negated sample at n.
struct HalfBinRealFft {
    ComplexFft complexFft;                                         // M = N/2 points
    std::vector<float> freqWork;                                   // split: M real parts, kSplitGap unused, M imaginary
    std::vector<float> timeWork;                                   // the same layout
    std::vector<ComplexBin> foldTwiddles{ComplexBin{0.0f, 0.0f}};  // floor(M/2)+1
    std::vector<ComplexBin> shiftTwiddles;                         // M entries, exp(-2*pi*i*j/N)

    // Rebuilds the plan and tables for N real samples (N even, N >= 2, N/2
    // with odd factor 1, 3 or 5 for any transform to run).
    void resize(uint64_t n);
    uint64_t stepCount() const { return complexFft.stepCount() + 2; }

    // The one vector-width switch of the transform: its own stages and the
    // complex plan's passes (0: scalar, 4: v4, 8: v8; lowered to what the
    // processor runs). The default is the widest supported; resize keeps it.
    void setVectorWidth(uint32_t width) { complexFft.pow2.setVectorWidth(width); }
    uint32_t vectorWidth() const { return complexFft.pow2.vectorWidth; }

    // Step `step` of a transform; run every step from 0 to stepCount()-1 in
    // order with the same arrays. timeIn (N floats) is read at step 0 only,
    // spectrumOut (N/2 bins) written at the last step only; likewise for the
    // inverse.
    void forward(uint64_t step, const float* timeIn, ComplexBin* spectrumOut);
    void inverse(uint64_t step, const ComplexBin* spectrumIn, float* timeOut);
};

}  // namespace sorvane
