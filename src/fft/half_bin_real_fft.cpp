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
#include "simd/lanes.h"

// The stages in each lane width.
#define SORVANE_KERNEL_FILE "fft/half_bin_kernels.h"
#include "fft/lane_instances.h"

namespace sorvane {
namespace {

// pi/2 as the double literal the fold twiddles' angles are formed with.
constexpr double kHalfPi = 1.5707963267948966;

// Runs one stage over [0, end): whole blocks of the widest vectors the
// width allows up to vectorEnd, then the scalar form to the end. `stage`
// is called as stage(HalfBinStages of a lane width, from, end) and returns
// where that form stopped.
template <typename Stage>
inline void runStage(uint32_t width, uint64_t vectorEnd, uint64_t end, Stage stage)
{
    uint64_t done = 0;
#if SORVANE_SIMD_V8
    if (width >= 8)
        done = stage(simd::v8::HalfBinStages{}, done, vectorEnd);
#endif
#if SORVANE_SIMD_V4
    if (width >= 4)
        done = stage(simd::v4::HalfBinStages{}, done, vectorEnd);
#endif
    (void)width;
    (void)vectorEnd;
    stage(simd::scalar::HalfBinStages{}, done, end);
}

inline const float* floats(const ComplexBin* p) { return reinterpret_cast<const float*>(p); }
inline float* floats(ComplexBin* p) { return reinterpret_cast<float*>(p); }

// The transform's split work buffers, M = N/2 values each.
struct WorkViews {
    uint64_t half;
    float* timeRe;
    float* timeIm;
    float* freqRe;
    float* freqIm;
};

inline WorkViews workViews(HalfBinRealFft& transform)
{
    const uint64_t half = transform.shiftTwiddles.size();
    float* time = transform.timeWork.data();
    float* freq = transform.freqWork.data();
    return WorkViews{half, time, time + half + fft::kSplitGap, freq, freq + half + fft::kSplitGap};
}

// Forward step 0: timeWork = packed, pre-rotated sample pairs.
inline void packAndShift(uint32_t width, const WorkViews& w, const float* timeIn, const ComplexBin* shift)
{
    runStage(width, w.half, w.half, [&](auto stages, uint64_t from, uint64_t end) {
        return stages.pack(timeIn, floats(shift), w.timeRe, w.timeIm, from, end);
    });
}

// Forward last step: spectrum from freqWork. Each k pairs with M-1-k; the
// vectors take blocks whose bins and mirrors are all distinct, and the
// middle, where the middle pair (or bin) is written twice and the second
// write is kept, is left to the scalar form in its order.
inline void fold(uint32_t width, const WorkViews& w, const ComplexBin* twiddles, ComplexBin* spectrumOut)
{
    runStage(width, w.half / 2, w.half / 2 + 1, [&](auto stages, uint64_t from, uint64_t end) {
        return stages.fold(w.freqRe, w.freqIm, floats(twiddles), floats(spectrumOut), w.half, from, end);
    });
}

// Inverse step 0: freqWork from the spectrum, blocked as in fold.
inline void unfold(uint32_t width, const WorkViews& w, const ComplexBin* spectrumIn, const ComplexBin* twiddles)
{
    runStage(width, w.half / 2, w.half / 2 + 1, [&](auto stages, uint64_t from, uint64_t end) {
        return stages.unfold(floats(spectrumIn), floats(twiddles), w.freqRe, w.freqIm, w.half, from, end);
    });
}

// Inverse last step: the samples from timeWork, un-rotated and unpacked.
inline void unshiftAndUnpack(uint32_t width, const WorkViews& w, const ComplexBin* shift, float* timeOut)
{
    runStage(width, w.half, w.half, [&](auto stages, uint64_t from, uint64_t end) {
        return stages.unpack(w.timeRe, w.timeIm, floats(shift), timeOut, from, end);
    });
}

}  // namespace

void HalfBinRealFft::resize(uint64_t n)
{
    const uint64_t half = n / 2;
    complexFft.resize(half);
    freqWork.assign(static_cast<std::size_t>(2 * half + fft::kSplitGap), 0.0f);
    timeWork.assign(static_cast<std::size_t>(2 * half + fft::kSplitGap), 0.0f);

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
    const double binAngle = fft::kMinusTwoPi / static_cast<double>(n);
    for (uint64_t k = 0; k <= half / 2; ++k) {
        // -i * exp(-2*pi*i*(k + 1/2)/N): the odd samples' phase at bin k,
        // times the -i that undoes the i used to pack them.
        const float angle = static_cast<float>((static_cast<double>(k) + 0.5) * binAngle - kHalfPi);
        foldTwiddles[static_cast<std::size_t>(k)] = ComplexBin{std::cos(angle), std::sin(angle)};
    }
    for (uint64_t j = 0; j < half; ++j) {
        const float angle = static_cast<float>((static_cast<double>(j) * fft::kMinusTwoPi) / static_cast<double>(n));
        shiftTwiddles[static_cast<std::size_t>(j)] = ComplexBin{std::cos(angle), std::sin(angle)};
    }
}

void HalfBinRealFft::forward(uint64_t step, const float* timeIn, ComplexBin* spectrumOut)
{
    const WorkViews w = workViews(*this);
    if (step == 0) {
        packAndShift(vectorWidth(), w, timeIn, shiftTwiddles.data());
    } else if (step <= complexFft.stepCount()) {
        complexFft.forward(complexFft.steps[step - 1], w.timeRe, w.timeIm, w.freqRe, w.freqIm);
    } else {
        fold(vectorWidth(), w, foldTwiddles.data(), spectrumOut);
    }
}

void HalfBinRealFft::inverse(uint64_t step, const ComplexBin* spectrumIn, float* timeOut)
{
    const WorkViews w = workViews(*this);
    if (step == 0) {
        unfold(vectorWidth(), w, spectrumIn, foldTwiddles.data());
    } else if (step <= complexFft.stepCount()) {
        complexFft.inverse(complexFft.steps[step - 1], w.freqRe, w.freqIm, w.timeRe, w.timeIm);
    } else {
        unshiftAndUnpack(vectorWidth(), w, shiftTwiddles.data(), timeOut);
    }
}

}  // namespace sorvane
