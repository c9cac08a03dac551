// The analysis half of the spectral pass and its orchestration: the slice
// schedule (processSpectrum), the whole pass of a step arranged for speed
// (runSpectralPass, with the side work of the smoothing sweeps and of work
// done ahead), bin energies, the smoothed energy curve, the peak list and
// the frequency map that tells every output bin from which fractional input
// bin its content comes.
#include <algorithm>
#include <cmath>
#include <cstddef>

#include "engine/shift_engine.h"
#include "engine/spectral_math.h"

#if SORVANE_SIMD_V4
// aheadSideWork's vector form addresses a record's fields as its floats.
static_assert(offsetof(sorvane::BinState, currentIm) == 1 * sizeof(float) &&
                  offsetof(sorvane::BinState, previousRe) == 2 * sizeof(float) &&
                  offsetof(sorvane::BinState, previousIm) == 3 * sizeof(float) &&
                  offsetof(sorvane::BinState, outputRe) == 4 * sizeof(float) &&
                  offsetof(sorvane::BinState, outputIm) == 5 * sizeof(float) &&
                  offsetof(sorvane::BinState, energy) == 6 * sizeof(float),
              "BinState is seven packed floats in declaration order");
#endif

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
                computeEnergies(true);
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
            computeEnergies(false);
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

bool ShiftEngine::runSpectralPass()
{
    // The slices of this step in one go, with the results that running
    // processSpectrum for every index in order gives. The work is arranged
    // around the pass's two long serial dependency chains, the smoothing
    // sweeps and the phase locking, which leave the processor mostly idle:
    // independent work that touches other data rides along inside their
    // loops (see smoothWithSideWork and resampleAndLockPhases), which only
    // reorders operations on disjoint data.
    const int32_t channelCount = channels;
    const bool fused = canFuseResampleAndLock();
    // A fresh analysis left the current values in the STFT's spectra only.
    const auto energies = [this](bool sumIntoRaw) {
        if (step.freshAnalysis)
            loadCurrentWithEnergies(sumIntoRaw);
        else
            computeEnergies(sumIntoRaw);
    };
    if (step.mappingActive) {
        smootherState = 0.0f;
        if (fused && step.aheadReady) {
            // The curve was finished inside the last step's phase locking.
            aheadSideWork();
            findPeaks();
            smootherState = aheadSmootherState;
            step.aheadReady = 0;
        } else if (fused) {
            // The first smoothing sweep loads the spectra and computes the
            // energies itself.
            smoothWithSideWork();
        } else {
            energies(true);
            std::copy(rawEnergy.begin(), rawEnergy.end(), smoothedEnergy.begin());
            if (step.freshAnalysis)
                for (int32_t c = 0; c < channelCount; ++c)
                    rotateChannel(c);
            smoothEnergies();
            smoothEnergies();
            findPeaks();
        }
        buildFrequencyMap();
    } else {
        // The rotation touches the previous and output values only, the
        // energies the current values: their order does not matter.
        if (step.freshAnalysis)
            for (int32_t c = 0; c < channelCount; ++c)
                rotateChannel(c);
        energies(false);
        identityMap();
    }
    if (fused) {
        if (!step.mappingActive) {
            prepareCompactTables();
            keepCurrentAsPrevious();
        }
        return resampleAndLockPhases();
    }
    for (int32_t c = 0; c < channelCount; ++c)
        resampleChannel(c);
    lockPhases(0, bins);
    if (step.freshAnalysis)
        keepCurrentAsPrevious();
    return publishOutputs();
}

float ShiftEngine::loadCurrentBin(size_t bin, bool compactEnergies)
{
    // The driver's copy of the analysed spectra into the current values and
    // computeEnergies, for one bin of every channel; the sum is rawEnergy's
    // value (cleared to zero, then every channel added in order).
    const auto stride = static_cast<size_t>(bins);
    const auto spectrumStride = static_cast<size_t>(stft.binCount);
    float sum = 0.0f;
    for (int32_t c = 0; c < channels; ++c) {
        const ComplexBin value = stft.spectra[static_cast<size_t>(c) * spectrumStride + bin];
        const float energy = value.re * value.re + value.im * value.im;
        BinState& state = binStates[static_cast<size_t>(c) * stride + bin];
        state.currentRe = value.re;
        state.currentIm = value.im;
        state.energy = energy;
        if (compactEnergies)
            passTables(c).energy[bin] = energy;
        sum = sum + energy;
    }
    return sum;
}

void ShiftEngine::loadCurrentWithEnergies(bool sumIntoRaw)
{
    for (size_t k = 0; k < static_cast<size_t>(bins); ++k) {
        const float sum = loadCurrentBin(k, false);
        if (sumIntoRaw)
            rawEnergy[k] = sum;
    }
}

void ShiftEngine::smoothWithSideWork()
{
    // The energies and smoothEnergies twice (four sweeps of one running
    // state), then findPeaks, with independent work riding along one bin per
    // smoother step (see the sweeps). The side work never touches the curve
    // or the smoother state, so the sweeps compute the same values as
    // smoothEnergies. Runs only in a step with a fresh analysis (see
    // canFuseResampleAndLock).
    const float a = smoothingCoefficient();
    float s = smootherState;
    s = sweepLoadingCurrent(s, a);
    s = sweepRotating(s, a);
    s = sweepKeepingPrevious(s, a);
    smootherState = sweepFindingPeaks(s, a);
}

float ShiftEngine::sweepLoadingCurrent(float s, float a)
{
    // Backward: each bin's spectra copied into the current values with their
    // energies (computeEnergies, rawEnergy, the curve's start and the
    // energies' compact copy), just before the smoother reads it.
    float* curve = smoothedEnergy.data();
    float* raw = rawEnergy.data();
    for (int32_t k = bins - 1; k >= 0; --k) {
        const float sum = loadCurrentBin(static_cast<size_t>(k), true);
        raw[k] = sum;
        curve[k] = sum;
        smoothStep(s, curve[k], a);
    }
    return s;
}

float ShiftEngine::sweepRotating(float s, float a)
{
    // Forward: rotateChannel of every channel.
    const ComplexBin* turns = rotationTurns.data();
    const auto stride = static_cast<size_t>(bins);
    float* curve = smoothedEnergy.data();
    for (int32_t k = 0; k < bins; ++k) {
        smoothStep(s, curve[k], a);
        for (int32_t c = 0; c < channels; ++c)
            turnBin(binStates[static_cast<size_t>(c) * stride + static_cast<size_t>(k)], turns[k]);
    }
    return s;
}

float ShiftEngine::sweepKeepingPrevious(float s, float a)
{
    // Backward: the compact copy of the rotated previous values, then
    // keepCurrentAsPrevious of that bin; nothing later in the pass reads the
    // previous values but through the copy.
    const auto stride = static_cast<size_t>(bins);
    float* curve = smoothedEnergy.data();
    for (int32_t k = bins - 1; k >= 0; --k) {
        smoothStep(s, curve[k], a);
        for (int32_t c = 0; c < channels; ++c) {
            BinState& state = binStates[static_cast<size_t>(c) * stride + static_cast<size_t>(k)];
            float* previous = passTables(c).previous + 2 * static_cast<size_t>(k);
            previous[0] = state.previousRe;
            previous[1] = state.previousIm;
            state.previousRe = state.currentRe;
            state.previousIm = state.currentIm;
        }
    }
    return s;
}

float ShiftEngine::sweepFindingPeaks(float s, float a)
{
    // Forward: findPeaks, which needs the curve's final value at each bin,
    // produced by this sweep in order.
    float* curve = smoothedEnergy.data();
    const float* raw = rawEnergy.data();
    PeakScan scan(peakPoints, pitchRatio, static_cast<float>(stft.fftSize));
    for (int32_t k = 0; k < bins; ++k) {
        smoothStep(s, curve[k], a);
        scan.visit(k, raw[k], s);
    }
    scan.finish();
    return s;
}

void ShiftEngine::aheadSideWork()
{
    // The work smoothWithSideWork carries in its sweeps, for a step whose
    // curve was computed ahead, in one pass over the bins of every channel:
    // the spectra copied into the current values with their energies (the
    // compact copy of the energies was made with the curve's start), the
    // rotation, the compact copy of the rotated previous values and
    // keepCurrentAsPrevious, in the sweeps' order for each bin.
    const ComplexBin* turns = rotationTurns.data();
    const auto stride = static_cast<size_t>(bins);
    const auto spectrumStride = static_cast<size_t>(stft.binCount);
    for (int32_t c = 0; c < channels; ++c) {
        BinState* row = binStates.data() + static_cast<size_t>(c) * stride;
        const ComplexBin* spectrum = stft.spectra.data() + static_cast<size_t>(c) * spectrumStride;
        const PassTables tables = passTables(c);
        size_t k = 0;
#if SORVANE_SIMD_V4
        // One bin per iteration on vectors: the previous and output pairs
        // are adjacent in the record, and both turn by the same factor:
        // [pRe pIm oRe oIm] * c + [pIm pRe oIm oRe] * s with the sign of
        // the real parts' second products flipped, which is turnBin's
        // x * c - y * s and y * c + x * s exactly (a + (-b) is a - b).
        namespace lanes = simd::v4;
        for (const size_t vectorEnd = vectorPass() ? stride : 0; k < vectorEnd; ++k) {
            float* record = &row[k].currentRe;
            const lanes::V cosine = lanes::splat(turns[k].re);
            const lanes::V sine = lanes::splat(turns[k].im);
            const lanes::V held = lanes::load(record + 2);  // previous, output
            const lanes::V turned = lanes::add(lanes::mul(held, cosine),
                                               lanes::negateEvenLanes(lanes::mul(lanes::swapInPairs(held), sine)));
            lanes::storePair(tables.previous + 2 * k, turned);
            // current = value, previous = current, output = turned output.
            lanes::store(record, lanes::loadPairTwice(&spectrum[k].re));
            lanes::storePairHigh(record + 4, turned);
            row[k].energy = tables.energy[k];
        }
#endif
        for (; k < stride; ++k) {
            BinState& state = row[k];
            state.currentRe = spectrum[k].re;
            state.currentIm = spectrum[k].im;
            state.energy = tables.energy[k];
            turnBin(state, turns[k]);
            tables.previous[2 * k] = state.previousRe;
            tables.previous[2 * k + 1] = state.previousIm;
            state.previousRe = state.currentRe;
            state.previousIm = state.currentIm;
        }
    }
}

void ShiftEngine::computeEnergies(bool sumIntoRaw)
{
    const auto binCount = static_cast<size_t>(bins);
    if (sumIntoRaw)
        std::fill(rawEnergy.begin(), rawEnergy.end(), 0.0f);
    for (size_t c = 0; c < static_cast<size_t>(channels); ++c) {
        BinState* state = binStates.data() + c * binCount;
        for (size_t k = 0; k < binCount; ++k) {
            state[k].energy = state[k].currentRe * state[k].currentRe + state[k].currentIm * state[k].currentIm;
            if (sumIntoRaw)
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

}  // namespace sorvane
