// Small helpers shared by the block driver and the two halves of the
// spectral pass.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "engine/shift_engine.h"

// The engine's vector paths are written in the 4-lane vocabulary of
// simd/lanes.h; each is bit-identical to the scalar code beside it, which a
// target without a dialect runs and ShiftEngine::setVectorWidth(0) selects.
#include "simd/lanes.h"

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

}  // namespace sorvane
