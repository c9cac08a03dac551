// The reference pass: the slice schedule of a step (processSpectrum) and the
// stages it runs, each as the pass defines it. The rotation turns every
// bin's phase memory by its nominal advance; the energies, the smoothed
// curve and the peak list give the frequency map, which tells every output
// bin from which fractional input bin its content comes; the resampling gives
// every output bin its magnitude from the input energy there and advances its
// phase by the input's; the phase locking refines each phase across
// frequency, with the loudest channel leading. The fused pass
// (fused_pass.cpp) computes the same bits faster and is checked against this
// one.
#include <algorithm>
#include <cmath>
#include <cstddef>

#include "engine/shift_engine.h"
#include "engine/spectral_math.h"

namespace sorvane {

void ShiftEngine::processSpectrum(uint64_t slice)
{
    if (slice >= spectralSliceCount)
        return;
    const auto channelCount = static_cast<uint64_t>(channels);
    uint64_t s = slice;

    if (step.freshAnalysis) {
        if (s < channelCount) {
            rotateChannel(static_cast<int32_t>(s));
            return;
        }
        s -= channelCount;
    }
    if (step.mappingActive) {
        if (s < kCurveSlices) {
            if (s == 0) {
                computeEnergies(RawEnergy::Summed);
                std::copy(rawEnergy.begin(), rawEnergy.end(), smoothedEnergy.begin());
                smootherState = 0.0f;
            } else if (s < kCurveSlices - 1) {
                smoothEnergies();
            } else {
                findPeaks();
            }
            return;
        }
        s -= kCurveSlices;
    }
    if (s < kMapSlices) {
        if (step.mappingActive) {
            buildFrequencyMap();
        } else {
            computeEnergies(RawEnergy::Untouched);
            identityMap();
        }
        return;
    }
    s -= kMapSlices;
    if (s < channelCount) {
        resampleChannel(static_cast<int32_t>(s));
        return;
    }
    s -= channelCount;
    if (s < kLockSlices) {
        const int64_t binCount = bins;
        const auto m = static_cast<int64_t>(s);
        const auto slices = static_cast<int64_t>(kLockSlices);
        lockPhases(static_cast<int32_t>(m * binCount / slices), static_cast<int32_t>((m + 1) * binCount / slices));
        return;
    }
    s -= kLockSlices;
    if (step.freshAnalysis && s < kKeepSlices)
        keepCurrentAsPrevious();
}

void ShiftEngine::computeEnergies(RawEnergy raw)
{
    const auto binCount = static_cast<size_t>(bins);
    if (raw == RawEnergy::Summed)
        std::fill(rawEnergy.begin(), rawEnergy.end(), 0.0f);
    for (size_t c = 0; c < static_cast<size_t>(channels); ++c) {
        BinState* state = binStates.data() + c * binCount;
        for (size_t k = 0; k < binCount; ++k) {
            state[k].energy = state[k].currentRe * state[k].currentRe + state[k].currentIm * state[k].currentIm;
            if (raw == RawEnergy::Summed)
                rawEnergy[k] += state[k].energy;
        }
    }
}

void ShiftEngine::smoothEnergies()
{
    // A one-pole smoother run backward then forward is zero-phase.
    const float a = smoothingCoefficient();
    float s = smootherState;
    for (int32_t k = bins - 1; k >= 0; --k)
        smoothStep(s, smoothedEnergy[static_cast<size_t>(k)], a);
    for (int32_t k = 0; k < bins; ++k)
        smoothStep(s, smoothedEnergy[static_cast<size_t>(k)], a);
    smootherState = s;
}

void ShiftEngine::findPeaks()
{
    PeakScan scan(peakPoints, pitchRatio, static_cast<float>(stft.fftSize));
    for (int32_t k = 0; k < bins; ++k)
        scan.visit(k, rawEnergy[static_cast<size_t>(k)], smoothedEnergy[static_cast<size_t>(k)]);
    scan.finish();
}

void ShiftEngine::buildFrequencyMap()
{
    if (peakPoints.empty()) {
        identityMap();
        return;
    }
    const auto ceilBound = [](float x) { return saturateToInt32(std::ceil(x)); };
    const auto offsetOf = [](const PeakPoint& p) { return p.sourceBin - p.targetBin; };

    // Below the first peak: its offset, unchanged.
    const float firstOffset = offsetOf(peakPoints.front());
    const int32_t firstEnd = std::min(ceilBound(peakPoints.front().targetBin), bins);
    for (int32_t i = 0; i < firstEnd; ++i)
        frequencyMap[static_cast<size_t>(i)] = MapEntry{static_cast<float>(i) + firstOffset, 1.0f};

    // Between two peaks the offset moves along a cubic smoothstep, so each
    // peak's surroundings stay a pure shift and the gain is its derivative.
    for (size_t p = 1; p < peakPoints.size(); ++p) {
        const float t0 = peakPoints[p - 1].targetBin;
        const float t1 = peakPoints[p].targetBin;
        const float lowerOffset = offsetOf(peakPoints[p - 1]);
        const float d = offsetOf(peakPoints[p]) - lowerOffset;
        const float r = 1.0f / (t1 - t0);
        const int32_t end = std::min(ceilBound(t1), bins);
        for (int32_t i = std::max(ceilBound(t0), 0); i < end; ++i) {
            const float x = static_cast<float>(i);
            const float a = (x - t0) * r;
            const float sourcePosition = x + lowerOffset + d * (3.0f - 2.0f * a) * (a * a);
            const float gain = 6.0f * a * (1.0f - a) * d * r + 1.0f;
            frequencyMap[static_cast<size_t>(i)] = MapEntry{sourcePosition, gain};
        }
    }

    // Above the last peak: its offset. The start is a truncation, not a
    // ceiling, so the bin just below a positive non-integer last target is
    // written again here.
    const float lastOffset = offsetOf(peakPoints.back());
    for (int32_t i = std::max(saturateToInt32(peakPoints.back().targetBin), 0); i < bins; ++i)
        frequencyMap[static_cast<size_t>(i)] = MapEntry{static_cast<float>(i) + lastOffset, 1.0f};
}

void ShiftEngine::identityMap()
{
    for (int32_t i = 0; i < bins; ++i)
        frequencyMap[static_cast<size_t>(i)] = MapEntry{static_cast<float>(i), 1.0f};
}

void ShiftEngine::rotateChannel(int32_t channel) { rotateBins(channel, 0, bins); }

void ShiftEngine::buildRotationTurns()
{
    // Advance every bin by its nominal phase step over one interval,
    // 2*pi*H*(k + 1/2)/N, by a running complex rotation: the bins lie half a
    // bin above the integer frequencies. The running rotation depends on N
    // and H alone, so its values are tabulated once, exactly as the
    // recurrence produces them, instead of being re-derived in every step.
    const float n = static_cast<float>(stft.fftSize);
    const float h = static_cast<float>(stft.interval);
    const float theta0 = h * (0.5f / n) * kTwoPiFloat;
    const float delta = ((1.5f / n) - (0.5f / n)) * h * kTwoPiFloat;
    float cs = std::cos(theta0);
    float sn = std::sin(theta0);
    const float cd = std::cos(delta);
    const float sd = std::sin(delta);

    rotationTurns.resize(static_cast<size_t>(bins));
    for (int32_t k = 0; k < bins; ++k) {
        rotationTurns[static_cast<size_t>(k)] = ComplexBin{cs, sn};
        const float nextCs = cs * cd - sn * sd;
        const float nextSn = sn * cd + cs * sd;
        cs = nextCs;
        sn = nextSn;
    }
}

void ShiftEngine::rotateBins(int32_t channel, int32_t first, int32_t end)
{
    BinState* row = binStates.data() + static_cast<size_t>(channel) * static_cast<size_t>(bins);
    const ComplexBin* turns = rotationTurns.data();
    for (int32_t k = first; k < end; ++k)
        turnBin(row[k], turns[k]);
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
        const Complex z = interpolate(currentOf(row), bins, entry.sourcePosition);
        sources[i].re = z.re;
        sources[i].im = z.im;
        // The input's phase advance at the source position, measured against
        // the nominal advance already applied by the rotation.
        const Complex y = interpolate(previousOf(row), bins, entry.sourcePosition);
        setOutput(row[i], advancedOutput(outputOf(row[i]), z, y, energy, oldEnergy));
    }
}

void ShiftEngine::lockPhases(int32_t first, int32_t end)
{
    const int32_t overlap = overlapBins();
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
            const float u = drawStepDistance();
            const Complex x1 = interpolate(currentOf(row), bins, d - u);
            acc = add(acc, multiply(outputOf(row[bin - 1]), multiplyConjugate(z, x1)));
            if (i >= overlap) {
                const Complex x2 = interpolate(currentOf(row), bins, d - overlapFloat * u);
                acc = add(acc, multiply(outputOf(row[bin - static_cast<size_t>(overlap)]), multiplyConjugate(z, x2)));
            }
        }
        if (i <= bins - 2) {
            const float u = drawStepDistance();
            const Complex z1 = valueOf(sources[bin + 1]);
            const Complex x3 = interpolate(currentOf(row), bins, frequencyMap[bin + 1].sourcePosition - u);
            acc = add(acc, multiply(outputOf(row[bin + 1]), conjugate(multiplyConjugate(z1, x3))));
            if (i < bins - overlap) {
                const size_t far = bin + static_cast<size_t>(overlap);
                const Complex zv = valueOf(sources[far]);
                const Complex x4 =
                    interpolate(currentOf(row), bins, frequencyMap[far].sourcePosition - overlapFloat * u);
                acc = add(acc, multiply(outputOf(row[far]), conjugate(multiplyConjugate(zv, x4))));
            }
        }

        // A prediction that cancels to (almost) nothing falls back to the
        // phase of the bin's own interpolated input value.
        const Complex led = withMagnitude(acc, z, energy);
        setOutput(row[bin], led);

        // The other channels follow the leader.
        for (size_t c = 0; c < static_cast<size_t>(channels); ++c) {
            if (c != lead)
                setOutput(binStates[c * binCount + bin], followLeader(led, z, sourceBins[c * binCount + bin]));
        }
    }
}

float ShiftEngine::drawStepDistance()
{
    // After a discontinuity (step.timeRatio above 2) the distance over which
    // neighbouring phases are related is drawn at random, which keeps the
    // predicted phases from locking into a regular pattern.
    const float m = boundedTimeRatio();
    if (m > 2.0f) {
        const float o = 4.0f - m;
        // The generator's top 24 bits as a float in [0, 1): exact in single
        // precision.
        constexpr float kTwoToMinus24 = 5.96046448e-08f;
        const float r = static_cast<float>(random() >> 8) * kTwoToMinus24;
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
