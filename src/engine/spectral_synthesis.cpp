// The synthesis half of the spectral pass: every output bin gets its
// magnitude from the input energy at its source position and its phase from
// a prediction over time (rotation and resampling) refined across frequency
// (phase locking with the loudest channel leading).
#include <cmath>

#include "engine/shift_engine.h"
#include "engine/spectral_math.h"

namespace sorvane {

namespace {

struct Complex {
    float re;
    float im;
};

Complex multiply(Complex x, Complex w)
{
    return Complex{x.re * w.re - x.im * w.im, x.im * w.re + x.re * w.im};
}

// x * conj(w)
Complex multiplyConjugate(Complex x, Complex w)
{
    return Complex{x.re * w.re + x.im * w.im, x.im * w.re - x.re * w.im};
}

Complex conjugate(Complex x)
{
    return Complex{x.re, -x.im};
}

Complex add(Complex x, Complex y)
{
    return Complex{x.re + y.re, x.im + y.im};
}

Complex scale(Complex x, float s)
{
    return Complex{x.re * s, x.im * s};
}

float norm(Complex x)
{
    return x.re * x.re + x.im * x.im;
}

// Linear interpolation of a per-bin quantity at a fractional bin position;
// bins outside 0 .. B-1 read as zero, each neighbour tested on its own.
template <typename Read>
float interpolate(Read read, int32_t binCount, float x)
{
    const int32_t j = saturateToInt32(std::floor(x));
    const float a = x - static_cast<float>(j);
    const float lower = (j >= 0 && j < binCount) ? read(j) : 0.0f;
    const float upper = (j >= -1 && j < binCount - 1) ? read(j + 1) : 0.0f;
    return (upper - lower) * a + lower;
}

Complex interpolateCurrent(const BinState* row, int32_t binCount, float x)
{
    const int32_t j = saturateToInt32(std::floor(x));
    const float a = x - static_cast<float>(j);
    Complex lower{0.0f, 0.0f};
    Complex upper{0.0f, 0.0f};
    if (j >= 0 && j < binCount)
        lower = Complex{row[j].currentRe, row[j].currentIm};
    if (j >= -1 && j < binCount - 1)
        upper = Complex{row[j + 1].currentRe, row[j + 1].currentIm};
    return Complex{(upper.re - lower.re) * a + lower.re, (upper.im - lower.im) * a + lower.im};
}

Complex interpolatePrevious(const BinState* row, int32_t binCount, float x)
{
    const int32_t j = saturateToInt32(std::floor(x));
    const float a = x - static_cast<float>(j);
    Complex lower{0.0f, 0.0f};
    Complex upper{0.0f, 0.0f};
    if (j >= 0 && j < binCount)
        lower = Complex{row[j].previousRe, row[j].previousIm};
    if (j >= -1 && j < binCount - 1)
        upper = Complex{row[j + 1].previousRe, row[j + 1].previousIm};
    return Complex{(upper.re - lower.re) * a + lower.re, (upper.im - lower.im) * a + lower.im};
}

Complex outputOf(const BinState& state)
{
    return Complex{state.outputRe, state.outputIm};
}

void setOutput(BinState& state, Complex value)
{
    state.outputRe = value.re;
    state.outputIm = value.im;
}

Complex valueOf(const SourceBin& source)
{
    return Complex{source.re, source.im};
}

}  // namespace

void ShiftEngine::rotateChannel(int32_t channel)
{
    // Advance every bin by its nominal phase step over one interval,
    // 2*pi*H*(k + 1/2)/N, by a running complex rotation: the bins lie half a
    // bin above the integer frequencies.
    const float n = static_cast<float>(stft.fftSize);
    const float h = static_cast<float>(stft.interval);
    const float twoPi = 6.2831855f;
    const float theta0 = h * (0.5f / n) * twoPi;
    const float delta = ((1.5f / n) - (0.5f / n)) * h * twoPi;
    float cs = std::cos(theta0);
    float sn = std::sin(theta0);
    const float cd = std::cos(delta);
    const float sd = std::sin(delta);

    BinState* row = binStates.data() + static_cast<size_t>(channel) * static_cast<size_t>(bins);
    for (int32_t k = 0; k < bins; ++k) {
        const Complex turn{cs, sn};
        setOutput(row[k], multiply(outputOf(row[k]), turn));
        const Complex previous = multiply(Complex{row[k].previousRe, row[k].previousIm}, turn);
        row[k].previousRe = previous.re;
        row[k].previousIm = previous.im;
        const float nextCs = cs * cd - sn * sd;
        const float nextSn = sn * cd + cs * sd;
        cs = nextCs;
        sn = nextSn;
    }
}

void ShiftEngine::resampleChannel(int32_t channel)
{
    const size_t offset = static_cast<size_t>(channel) * static_cast<size_t>(bins);
    BinState* row = binStates.data() + offset;
    SourceBin* sources = sourceBins.data() + offset;
    const auto energyAt = [row](int32_t k) { return row[k].energy; };

    for (int32_t i = 0; i < bins; ++i) {
        const MapEntry entry = frequencyMap[static_cast<size_t>(i)];
        const float oldEnergy = sources[i].energy;
        // A gain that is zero, negative or not a number silences the bin.
        const float energy = entry.gain > 0.0f ? interpolate(energyAt, bins, entry.sourcePosition) * entry.gain : 0.0f;
        sources[i].energy = energy;
        const Complex z = interpolateCurrent(row, bins, entry.sourcePosition);
        sources[i].re = z.re;
        sources[i].im = z.im;
        const Complex y = interpolatePrevious(row, bins, entry.sourcePosition);
        // The input's phase advance at the source position, measured against
        // the nominal advance already applied by the rotation.
        const Complex advance = multiplyConjugate(z, y);
        const float n = (energy > oldEnergy ? energy : oldEnergy) + 1e-15f;
        const Complex turned = multiply(outputOf(row[i]), advance);
        setOutput(row[i], Complex{turned.re / n, turned.im / n});
    }
}

void ShiftEngine::lockPhases(int32_t first, int32_t end)
{
    const float overlapRatio = static_cast<float>(stft.fftSize) / static_cast<float>(stft.interval);
    const auto overlap = static_cast<int32_t>(std::round(overlapRatio));
    const float overlapFloat = static_cast<float>(overlap);
    const auto binCount = static_cast<size_t>(bins);

    for (int32_t i = first; i < end; ++i) {
        const auto bin = static_cast<size_t>(i);
        // The loudest channel leads; ties go to the lowest channel number.
        size_t lead = 0;
        for (size_t c = 1; c < static_cast<size_t>(channels); ++c)
            if (sourceBins[c * binCount + bin].energy > sourceBins[lead * binCount + bin].energy)
                lead = c;

        BinState* row = binStates.data() + lead * binCount;
        const SourceBin* sources = sourceBins.data() + lead * binCount;
        const Complex z = valueOf(sources[bin]);
        const float energy = sources[bin].energy;
        const float d = frequencyMap[bin].sourcePosition;

        // Each neighbour contributes its phase plus the input's phase
        // difference between the two source positions, weighted by the
        // magnitudes involved. Lower neighbours already hold this step's final
        // values, upper ones the values left by the resampling.
        Complex acc{0.0f, 0.0f};
        if (i >= 1) {
            const float u = stepDistance();
            const Complex x1 = interpolateCurrent(row, bins, d - u);
            acc = add(acc, multiply(outputOf(row[bin - 1]), multiplyConjugate(z, x1)));
            if (i >= overlap) {
                const Complex x2 = interpolateCurrent(row, bins, d - overlapFloat * u);
                acc = add(acc, multiply(outputOf(row[bin - static_cast<size_t>(overlap)]),
                                        multiplyConjugate(z, x2)));
            }
        }
        if (i <= bins - 2) {
            const float u = stepDistance();
            const Complex z1 = valueOf(sources[bin + 1]);
            const Complex x3 = interpolateCurrent(row, bins, frequencyMap[bin + 1].sourcePosition - u);
            acc = add(acc, multiply(outputOf(row[bin + 1]), conjugate(multiplyConjugate(z1, x3))));
            if (i < bins - overlap) {
                const size_t far = bin + static_cast<size_t>(overlap);
                const Complex zv = valueOf(sources[far]);
                const Complex x4 =
                    interpolateCurrent(row, bins, frequencyMap[far].sourcePosition - overlapFloat * u);
                acc = add(acc, multiply(outputOf(row[far]), conjugate(multiplyConjugate(zv, x4))));
            }
        }

        // A prediction that cancels to (almost) nothing falls back to the
        // phase of the bin's own interpolated input value.
        float n = norm(acc);
        if (n <= 1e-15f) {
            acc = z;
            n = norm(z) + 1e-15f;
        }
        const Complex led = scale(acc, std::sqrt(energy / n));
        setOutput(row[bin], led);

        // The other channels follow the leader with the phase difference the
        // input shows between the channels.
        for (size_t c = 0; c < static_cast<size_t>(channels); ++c) {
            if (c == lead)
                continue;
            const SourceBin& other = sourceBins[c * binCount + bin];
            const Complex w = valueOf(other);
            Complex y = multiply(led, multiplyConjugate(w, z));
            float nc = norm(y);
            if (nc <= 1e-15f) {
                y = w;
                nc = norm(w) + 1e-15f;
            }
            setOutput(binStates[c * binCount + bin], scale(y, std::sqrt(other.energy / nc)));
        }
    }
}

float ShiftEngine::stepDistance()
{
    // After a discontinuity (timeRatio above 2) the distance over which
    // neighbouring phases are related is drawn at random, which keeps the
    // predicted phases from locking into a regular pattern.
    const float m = timeRatio > 0.5f ? timeRatio : 0.5f;
    if (m > 2.0f) {
        const float o = 4.0f - m;
        const float r = static_cast<float>(random() >> 8) * 5.96046448e-08f;
        return r * (m - o) + o;
    }
    return m;
}

void ShiftEngine::keepCurrentAsPrevious()
{
    for (BinState& state : binStates) {
        state.previousRe = state.currentRe;
        state.previousIm = state.currentIm;
    }
}

}  // namespace sorvane
