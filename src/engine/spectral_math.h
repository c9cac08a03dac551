// The scalar arithmetic both forms of the spectral pass share (the
// reference pass and the fused pass give the same bits because they run
// these same operations in the same order): constants, complex products,
// interpolation at fractional bins, the output magnitude rule, the rotation
// of a bin, the smoother step and the peak scan.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "engine/shift_engine.h"
#include "simd/hints.h"

namespace sorvane {

// Every exponent bit of a single-precision value: set for infinities and NaNs.
constexpr uint32_t kFloatExponentMask = 0x7F800000u;

// Added to a denominator built from energies or squared magnitudes so that
// the division stays defined where they vanish.
constexpr float kDivisionGuard = 1e-15f;

// A phase prediction whose squared magnitude is at most this has cancelled
// to (almost) nothing and is replaced by a fallback value.
constexpr float kNegligiblePrediction = 1e-15f;

// 2 pi rounded to single precision.
constexpr float kTwoPiFloat = 6.2831855f;

// Float to signed 32-bit, saturating: finite values inside the range convert
// exactly as a plain cast would; NaN gives 0 and out-of-range values the
// nearest limit, so that bin bounds and interpolation indices stay defined
// even for spectra that overflowed.
inline int32_t saturateToInt32(float x)
{
    if (!(x == x))
        return 0;
    if (x >= 2147483648.0f)
        return std::numeric_limits<int32_t>::max();
    if (x < -2147483648.0f)
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(x);
}

// Whether x is an infinity or a NaN (every exponent bit set), as a bit test
// that compiles to straight-line code.
inline uint32_t isNonFinite(float x)
{
    uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return static_cast<uint32_t>((bits & kFloatExponentMask) == kFloatExponentMask);
}

// rotateChannel's products for one bin: its output and previous values each
// multiplied by the turn, term by term.
inline void turnBin(BinState& state, ComplexBin turn)
{
    const float outRe = state.outputRe * turn.re - state.outputIm * turn.im;
    const float outIm = state.outputIm * turn.re + state.outputRe * turn.im;
    const float prevRe = state.previousRe * turn.re - state.previousIm * turn.im;
    const float prevIm = state.previousIm * turn.re + state.previousRe * turn.im;
    state.outputRe = outRe;
    state.outputIm = outIm;
    state.previousRe = prevRe;
    state.previousIm = prevIm;
}

// One step of the energy smoother: the state moves toward value by the
// coefficient, and value becomes the new state.
inline void smoothStep(float& state, float& value, float coefficient)
{
    state = state + (value - state) * coefficient;
    value = state;
}

// The peak list as a running scan over the bins in increasing order: a run
// is open while the bins stand strictly above the curve, and closing it adds
// its energy-weighted centre with the target the frequency map moves it to.
// The bin that closes a run lies on or below the curve, so examining it
// starts nothing.
class PeakScan {
public:
    PeakScan(std::vector<PeakPoint>& points, float pitchRatio, float fftSize)
        : points_(points), pitchRatio_(pitchRatio), fftSize_(fftSize)
    {
        points_.clear();
    }

    void visit(int32_t bin, float raw, float curve)
    {
        if (raw > curve) {
            if (!inRun_) {
                inRun_ = true;
                weight_ = 0.0f;
                moment_ = 0.0f;
            }
            weight_ += raw;
            moment_ += static_cast<float>(bin) * raw;
        } else if (inRun_) {
            close();
        }
    }

    void finish()
    {
        if (inRun_)
            close();
    }

private:
    void close()
    {
        // Every bin of a run stands above a non-negative curve, so the weight
        // is positive. Runs are separated by at least one bin, so at most
        // B / 2 points exist and the reserved capacity is never exceeded.
        const float sourceBin = moment_ / weight_;
        const float targetBin = fftSize_ * (pitchRatio_ * ((sourceBin + 0.5f) / fftSize_)) - 0.5f;
        points_.push_back(PeakPoint{sourceBin, targetBin});
        inRun_ = false;
    }

    std::vector<PeakPoint>& points_;
    float pitchRatio_;
    float fftSize_;
    bool inRun_ = false;
    float weight_ = 0.0f;
    float moment_ = 0.0f;
};

// A complex value in the pass's own arithmetic (ComplexBin is the storage
// form).
struct Complex {
    float re;
    float im;
};

inline Complex multiply(Complex x, Complex w) { return Complex{x.re * w.re - x.im * w.im, x.im * w.re + x.re * w.im}; }

// x * conj(w)
inline Complex multiplyConjugate(Complex x, Complex w)
{
    return Complex{x.re * w.re + x.im * w.im, x.im * w.re - x.re * w.im};
}

inline Complex conjugate(Complex x) { return Complex{x.re, -x.im}; }

inline Complex add(Complex x, Complex y) { return Complex{x.re + y.re, x.im + y.im}; }

inline Complex scale(Complex x, float s) { return Complex{x.re * s, x.im * s}; }

inline float norm(Complex x) { return x.re * x.re + x.im * x.im; }

inline float lerp(float lower, float upper, float a) { return (upper - lower) * a + lower; }

inline Complex lerp(Complex lower, Complex upper, float a)
{
    return Complex{lerp(lower.re, upper.re, a), lerp(lower.im, upper.im, a)};
}

// Linear interpolation of a per-bin quantity (a float or a Complex, as
// read(j) gives it) at a fractional bin position; bins outside 0 .. B-1 read
// as zero, each neighbour tested on its own.
template <typename Read>
inline auto interpolate(Read read, int32_t binCount, float x) -> decltype(read(0))
{
    using Value = decltype(read(0));
    const int32_t j = saturateToInt32(std::floor(x));
    const float a = x - static_cast<float>(j);
    const Value lower = (j >= 0 && j < binCount) ? read(j) : Value{};
    const Value upper = (j >= -1 && j < binCount - 1) ? read(j + 1) : Value{};
    return lerp(lower, upper, a);
}

// Readers of one channel's row for interpolate: the current or previous
// values of the records, or an interleaved (re, im) table.
inline auto currentOf(const BinState* row)
{
    return [row](int32_t j) { return Complex{row[j].currentRe, row[j].currentIm}; };
}

inline auto previousOf(const BinState* row)
{
    return [row](int32_t j) { return Complex{row[j].previousRe, row[j].previousIm}; };
}

inline auto pairOf(const float* pairs)
{
    return [pairs](int32_t j) { return Complex{pairs[2 * j], pairs[2 * j + 1]}; };
}

inline Complex outputOf(const BinState& state) { return Complex{state.outputRe, state.outputIm}; }

inline void setOutput(BinState& state, Complex value)
{
    state.outputRe = value.re;
    state.outputIm = value.im;
}

inline Complex valueOf(const SourceBin& source) { return Complex{source.re, source.im}; }

// The output value of a bin from its phase prediction: the prediction scaled
// to magnitude sqrt(energy), or, where it has cancelled to (almost) nothing,
// the fallback value scaled likewise.
SORVANE_ALWAYS_INLINE inline Complex withMagnitude(Complex prediction, Complex fallback, float energy)
{
    float n = norm(prediction);
    // A branch, not a select: it is almost never taken, and a select would
    // put the fallback's arithmetic on the phase locking's dependency chain.
    if (SORVANE_UNLIKELY(n <= kNegligiblePrediction)) {
        prediction = fallback;
        n = norm(fallback) + kDivisionGuard;
    }
    return scale(prediction, std::sqrt(energy / n));
}

// A channel that does not lead a bin follows the leader's output with the
// phase difference the input shows between the two channels' source values.
SORVANE_ALWAYS_INLINE inline Complex followLeader(Complex led, Complex leaderSource, const SourceBin& other)
{
    const Complex w = valueOf(other);
    return withMagnitude(multiply(led, multiplyConjugate(w, leaderSource)), w, other.energy);
}

// The resampled output of a bin: its phase memory advanced by the input's
// phase advance z * conj(y) at the source position, over the larger of the
// new and old source energies.
SORVANE_ALWAYS_INLINE inline Complex advancedOutput(Complex output, Complex z, Complex y, float energy, float oldEnergy)
{
    const Complex turned = multiply(output, multiplyConjugate(z, y));
    const float n = (energy > oldEnergy ? energy : oldEnergy) + kDivisionGuard;
    return Complex{turned.re / n, turned.im / n};
}

}  // namespace sorvane
