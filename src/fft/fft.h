// Private header of the FFT layer: the power-of-two Stockham engine, the
// mixed-radix complex plan built on it, and the half-bin real transform.
//
// Every transform is unscaled in both directions: forward uses
// exp(-2*pi*i*...), inverse exp(+2*pi*i*...), and inverse(forward(x)) is
// N times x. Complex data inside the layer is in split layout: n real parts
// in one float array, the n imaginary parts in another.
#pragma once

#include <cstdint>
#include <vector>

namespace sorvane {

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
    // Floats between the two halves of scratch: large power-of-two halves
    // would otherwise sit a multiple of 4 KiB apart, and the passes' strided
    // streams into both would compete for the same cache sets.
    static constexpr uint64_t scratchGap(uint64_t m) { return m >= 256 ? 64 : 0; }

    std::vector<ComplexBin> twiddles;  // floor(3m/4) entries, exp(-2*pi*i*k/m)
    std::vector<float> scratch;        // 2m + scratchGap(m) floats: the Stockham ping-pong buffer
    // twiddles[g], [2g], [3g] for g < m/4, as six arrays (w1 re, w1 im, w2 re,
    // ...): the last pass's factors, laid out for vector loads.
    std::vector<float> lastPassTwiddles;
    uint32_t vectorWidth = 0;          // floats per vector the passes use (0: scalar)

    // Sizes the tables for m, a power of two (m = 0 gives an empty engine).
    void resize(uint64_t m);
    // m from the scratch length 2m + scratchGap(m) (the gap starts at m = 256).
    uint64_t size() const
    {
        const uint64_t n = scratch.size();
        return n >= 2 * 256 + 64 ? (n - 64) / 2 : n / 2;
    }

    // out = DFT(in), natural order. In and out are m floats each and must not
    // overlap; in is never written. For m <= 1 the value is copied.
    void forward(const float* inRe, const float* inIm, float* outRe, float* outIm);
    void inverse(const float* inRe, const float* inIm, float* outRe, float* outIm);
};

// De-interleaving: dst[q*m + i] = src[p*i + q] for p = 3 (5).
void splitBy3(const float* src, float* dst, uint64_t m);
void splitBy5(const float* src, float* dst, uint64_t m);

// out[t] = a[t] * w[t] (or * conj(w[t])), t < n. out may equal a.
void multiplyTwiddles(float* outRe, float* outIm, const float* aRe, const float* aIm,
                      const float* wRe, const float* wIm, uint64_t n);
void multiplyConjugateTwiddles(float* outRe, float* outIm, const float* aRe, const float* aIm,
                               const float* wRe, const float* wIm, uint64_t n);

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
    std::vector<float> work;        // 2N floats: N real parts, then N imaginary parts
    std::vector<float> twiddleRe;   // (p-1)*m stage twiddles, exp(-2*pi*i*j*k/N)
    std::vector<float> twiddleIm;
    std::vector<FftStep> steps;

    // Rebuilds every table and the step list for n points. Throws
    // std::bad_alloc / std::length_error when storage runs out.
    void resize(uint64_t n);
    uint64_t stepCount() const { return steps.size(); }

    // One step of the transform. Input and output arrays hold N floats each,
    // must not overlap, and the input is never written.
    void forward(const FftStep& step, const float* inRe, const float* inIm, float* outRe,
                 float* outIm);
    void inverse(const FftStep& step, const float* inRe, const float* inIm, float* outRe,
                 float* outIm);
};

// Real transform of N samples into N/2 bins centred on (k + 1/2) / N cycles
// per sample, and back, through a ComplexFft of N/2 points:
//   forward: Y[k] = sum_n x[n] exp(-2*pi*i*n*(k + 1/2)/N), k < N/2
//   inverse: x[n] = 2 sum_k Re(Y[k] exp(+2*pi*i*n*(k + 1/2)/N)), n < N
// Unscaled: inverse(forward(x)) = N x. Because the bins sit at half-integer
// frequencies the block is anti-periodic: a sample at n + N acts like the
// negated sample at n.
struct HalfBinRealFft {
    ComplexFft complexFft;                          // M = N/2 points
    std::vector<float> freqWork;                    // split: M real parts, 64 unused, M imaginary
    std::vector<float> timeWork;                    // the same layout
    std::vector<ComplexBin> foldTwiddles{ComplexBin{0.0f, 0.0f}};  // floor(M/2)+1
    std::vector<ComplexBin> shiftTwiddles;          // M entries, exp(-2*pi*i*j/N)

    // Rebuilds the plan and tables for N real samples (N even, N >= 2, N/2
    // with odd factor 1, 3 or 5 for any transform to run).
    void resize(uint64_t n);
    uint64_t stepCount() const { return complexFft.stepCount() + 2; }

    // Step `step` of a transform; run every step from 0 to stepCount()-1 in
    // order with the same arrays. timeIn (N floats) is read at step 0 only,
    // spectrumOut (N/2 bins) written at the last step only; likewise for the
    // inverse.
    void forward(uint64_t step, const float* timeIn, ComplexBin* spectrumOut);
    void inverse(uint64_t step, const ComplexBin* spectrumIn, float* timeOut);
};

}  // namespace sorvane
