// The fused pass: the whole spectral pass of a step in one go
// (runSpectralPass), with the bits of the reference pass's slices run in
// order, arranged for speed around the pass's two long serial dependency
// chains (the smoothing sweeps and the phase locking): independent work on
// other data rides along inside their loops, and the resampling runs four
// bins per vector ahead of the locking (pass_lanes.h).
#include <algorithm>
#include <cmath>
#include <cstddef>

#include "engine/pass_lanes.h"
#include "engine/shift_engine.h"
#include "engine/spectral_math.h"
#include "simd/hints.h"

namespace sorvane {

namespace {

// Whether every part of values[0 .. count - 1] is finite.
bool allFinite(const ComplexBin* values, size_t count, [[maybe_unused]] bool vectorLanes)
{
    const float* parts = &values[0].re;
    const size_t partCount = 2 * count;
    size_t k = 0;
    uint32_t bad = 0;
#if SORVANE_SIMD_V4
    lanes::M badLanes = lanes::noLanes();
    for (const size_t vectorEnd = vectorLanes ? partCount : 0; k + 4 <= vectorEnd; k += 4)
        badLanes = lanes::either(badLanes, lanes::nonFinite(lanes::load(parts + k)));
    bad = static_cast<uint32_t>(lanes::any(badLanes));
#endif
    for (; k < partCount; ++k)
        bad |= isNonFinite(parts[k]);
    return bad == 0;
}

// resampleChannel's body for bin k of one channel, reading the current values
// from the spectrum row and the previous values and energies from the compact
// tables, plus the bin's near and far products z * conj(x); any position
// (outside bins read as zero). Returns whether the new energy is not finite.
SORVANE_ALWAYS_INLINE inline uint32_t resampleBin(const FusedRow& r, MapEntry entry, int32_t k, int32_t binCount,
                                                  float u, float farDistance)
{
    SourceBin& source = r.sources[k];
    const float* energies = r.tables.energy;
    const float oldEnergy = source.energy;
    const float energy =
        entry.gain > 0.0f
            ? interpolate([energies](int32_t b) { return energies[b]; }, binCount, entry.sourcePosition) * entry.gain
            : 0.0f;
    source.energy = energy;
    const Complex z = interpolate(pairOf(r.current), binCount, entry.sourcePosition);
    source.re = z.re;
    source.im = z.im;
    const Complex y = interpolate(pairOf(r.tables.previous), binCount, entry.sourcePosition);
    setOutput(r.states[k], advancedOutput(outputOf(r.states[k]), z, y, energy, oldEnergy));
    const Complex pNear = multiplyConjugate(z, interpolate(pairOf(r.current), binCount, entry.sourcePosition - u));
    const Complex pFar =
        multiplyConjugate(z, interpolate(pairOf(r.current), binCount, entry.sourcePosition - farDistance));
    r.tables.nearRe[k] = pNear.re;
    r.tables.nearIm[k] = pNear.im;
    r.tables.farRe[k] = pFar.re;
    r.tables.farIm[k] = pFar.im;
    return isNonFinite(energy);
}

// A bin's phase prediction in the fused locking, from the leading channel's
// neighbours in the order lower, lower far, upper, upper far: each
// neighbour's output times the stored product z * conj(x) between the two
// source positions (conjugated for the upper ones). lower is bin i - 1's
// final value; the others are read from the row.
SORVANE_ALWAYS_INLINE inline Complex fusedPrediction(const BinState* row, const PassTables& t, Complex lower, int32_t i,
                                                     int32_t binCount, int32_t overlap)
{
    const auto bin = static_cast<size_t>(i);
    Complex acc{0.0f, 0.0f};
    if (i >= 1) {
        acc = add(acc, multiply(lower, Complex{t.nearRe[bin], t.nearIm[bin]}));
        if (i >= overlap)
            acc = add(acc,
                      multiply(outputOf(row[bin - static_cast<size_t>(overlap)]), Complex{t.farRe[bin], t.farIm[bin]}));
    }
    if (i <= binCount - 2) {
        acc = add(acc, multiply(outputOf(row[bin + 1]), conjugate(Complex{t.nearRe[bin + 1], t.nearIm[bin + 1]})));
        if (i < binCount - overlap) {
            const size_t upper = bin + static_cast<size_t>(overlap);
            acc = add(acc, multiply(outputOf(row[upper]), conjugate(Complex{t.farRe[upper], t.farIm[upper]})));
        }
    }
    return acc;
}

// Four smoother steps over curve[first], first -/+ 1, ..., backward or
// forward.
SORVANE_ALWAYS_INLINE inline void smoothFourSteps(float* curve, float& s, float a, int32_t first, bool backward)
{
    if (backward) {
        for (int32_t k = first; k > first - 4; --k)
            smoothStep(s, curve[k], a);
    } else {
        for (int32_t k = first; k < first + 4; ++k)
            smoothStep(s, curve[k], a);
    }
}

}  // namespace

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
    const auto energies = [this](RawEnergy raw) {
        if (step.freshAnalysis)
            loadCurrentWithEnergies(raw);
        else
            computeEnergies(raw);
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
            energies(RawEnergy::Summed);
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
        energies(RawEnergy::Untouched);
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

float ShiftEngine::loadCurrentBin(size_t bin, CompactEnergies compact)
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
        if (compact == CompactEnergies::Written)
            passTables(c).energy[bin] = energy;
        sum = sum + energy;
    }
    return sum;
}

void ShiftEngine::loadCurrentWithEnergies(RawEnergy raw)
{
    for (size_t k = 0; k < static_cast<size_t>(bins); ++k) {
        const float sum = loadCurrentBin(k, CompactEnergies::Skipped);
        if (raw == RawEnergy::Summed)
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
        const float sum = loadCurrentBin(static_cast<size_t>(k), CompactEnergies::Written);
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

bool ShiftEngine::canFuseResampleAndLock() const
{
    // A step without a fresh analysis has step.timeRatio = interval > 2 and never
    // qualifies anyway; the fused pass relies on the fresh spectra.
    const float m = boundedTimeRatio();
    const int32_t overlap = overlapBins();
    return step.freshAnalysis && !(m > 2.0f) && overlap >= 1 && channels >= 1 && channels <= 2 && bins >= 1 &&
           passScratch.size() >= kPassScratchPerBin * static_cast<size_t>(channels) * static_cast<size_t>(bins);
}

void ShiftEngine::prepareCompactTables()
{
    const auto stride = static_cast<size_t>(bins);
    for (int32_t c = 0; c < channels; ++c) {
        const BinState* row = binStates.data() + static_cast<size_t>(c) * stride;
        const PassTables tables = passTables(c);
        for (size_t k = 0; k < stride; ++k) {
            tables.previous[2 * k] = row[k].previousRe;
            tables.previous[2 * k + 1] = row[k].previousIm;
            tables.energy[k] = row[k].energy;
        }
    }
}

// resampleChannel for every channel, then lockPhases over all bins, with
// identical results, where canFuseResampleAndLock holds (the step distance u
// is the same for every bin). The current values come from the spectrum rows
// and the previous values and energies from their compact copies, so
// keepCurrentAsPrevious may already have run.
// - With u constant, the value bin i interpolates for its upper neighbour is
//   the one bin i + 1 interpolates for its lower one (likewise at the overlap
//   distance): the products z * conj(x) are formed once per bin, near and
//   far, and the upper neighbour uses them conjugated.
// - The resampling of each bin is independent, so it runs first, four bins
//   per vector where every position lies inside the spectrum; the phase
//   locking, one dependency chain from bin to bin, then runs alone and
//   publishes each bin into the spectrum row as it finishes.
bool ShiftEngine::resampleAndLockPhases()
{
    const float u = boundedTimeRatio();
    const float farDistance = static_cast<float>(overlapBins()) * u;
    const int32_t binCount = bins;
    const int32_t channelCount = channels;
    const auto stride = static_cast<size_t>(binCount);
    const auto spectrumStride = static_cast<size_t>(stft.binCount);
    const auto fusedRow = [&](int32_t c) {
        const auto channel = static_cast<size_t>(c);
        return FusedRow{binStates.data() + channel * stride, sourceBins.data() + channel * stride,
                        &stft.spectra[channel * spectrumStride].re, passTables(c)};
    };
    const FusedRow rows[2] = {fusedRow(0), fusedRow(channelCount - 1)};

    // Whether any new source energy is not finite (the driver's check).
    uint32_t nonFiniteEnergies = 0;
    int32_t k = 0;
#if SORVANE_SIMD_V4
    lanes::M nonFiniteLanes = lanes::noLanes();
    for (const int32_t vectorEnd = vectorPass() ? binCount : 0; k + 4 <= vectorEnd; k += 4) {
        const float* entries = reinterpret_cast<const float*>(frequencyMap.data() + k);
        const lanes::V e0 = lanes::load(entries);
        const lanes::V e1 = lanes::load(entries + 4);
        const lanes::V position = lanes::evens(e0, e1);
        const lanes::V gain = lanes::odds(e0, e1);
        const LaneSplit at = splitLanes(position);
        const LaneSplit near = splitLanes(lanes::sub(position, lanes::splat(u)));
        const LaneSplit far = splitLanes(lanes::sub(position, lanes::splat(farDistance)));
        if (inside(at, binCount) && inside(near, binCount) && inside(far, binCount)) {
            for (int32_t c = 0; c < channelCount; ++c)
                resampleFourBins(rows[c], k, at, near, far, gain, nonFiniteLanes);
        } else {
            for (int32_t c = 0; c < channelCount; ++c)
                for (int32_t b = k; b < k + 4; ++b)
                    nonFiniteEnergies |=
                        resampleBin(rows[c], frequencyMap[static_cast<size_t>(b)], b, binCount, u, farDistance);
        }
    }
    nonFiniteEnergies |= static_cast<uint32_t>(lanes::any(nonFiniteLanes));
#endif
    for (; k < binCount; ++k)
        for (int32_t c = 0; c < channelCount; ++c)
            nonFiniteEnergies |=
                resampleBin(rows[c], frequencyMap[static_cast<size_t>(k)], k, binCount, u, farDistance);

    // Everything this step reads from the analysis side (the spectra's
    // current values, the compact energies and previous values, the curve)
    // has been read by now: the next step's analysis and curve may start.
    const NextCurve nextCurve = prepareAhead();
    const bool spectraFinite = lockPhasesFused(nextCurve);
    return spectraFinite && nonFiniteEnergies == 0;
}

bool ShiftEngine::lockPhasesFused(NextCurve nextCurve)
{
    const int32_t overlap = overlapBins();
    const int32_t binCount = bins;
    const auto stride = static_cast<size_t>(binCount);
    const int32_t channelCount = channels;
    const PassTables tables[2] = {passTables(0), passTables(channelCount - 1)};

    ComplexBin* spectra = stft.spectra.data();
    const auto spectrumStride = static_cast<size_t>(stft.binCount);
    // Bin i - 1's final values (the leader's and the follower's), kept in
    // registers for bin i's lower neighbour term, which would otherwise come
    // back through memory on the dependency chain. The leader seldom changes
    // from one bin to the next, so the choice between them is a branch that
    // predicts well, and the chain waits for the follower's value only where
    // the leader does change.
    Complex lastLed{0.0f, 0.0f};
    Complex lastFollower{0.0f, 0.0f};
    int32_t lastLeader = 0;
    const auto lockBin = [&](int32_t i) SORVANE_ALWAYS_INLINE {
        const auto bin = static_cast<size_t>(i);
        // The loudest channel leads; ties go to the lowest channel number.
        int32_t leader = 0;
        if (channelCount == 2 && sourceBins[stride + bin].energy > sourceBins[bin].energy)
            leader = 1;
        BinState* row = binStates.data() + static_cast<size_t>(leader) * stride;
        const SourceBin& own = sourceBins[static_cast<size_t>(leader) * stride + bin];
        const Complex z{own.re, own.im};
        const float energy = own.energy;
        Complex lower;
        if (SORVANE_LIKELY(leader == lastLeader))
            lower = lastLed;
        else
            lower = lastFollower;
        const Complex acc = fusedPrediction(row, tables[leader], lower, i, binCount, overlap);

        const Complex led = withMagnitude(acc, z, energy);
        setOutput(row[bin], led);
        lastLed = led;
        lastLeader = leader;
        // Bin i is final (no later bin changes it): publish it from the
        // registers.
        spectra[static_cast<size_t>(leader) * spectrumStride + bin] = ComplexBin{led.re, led.im};

        if (channelCount == 2) {
            const int32_t c = 1 - leader;
            const Complex follower = followLeader(led, z, sourceBins[static_cast<size_t>(c) * stride + bin]);
            setOutput(binStates[static_cast<size_t>(c) * stride + bin], follower);
            lastFollower = follower;
            spectra[static_cast<size_t>(c) * spectrumStride + bin] = ComplexBin{follower.re, follower.im};
        }
    };
    if (nextCurve == NextCurve::NotPrepared) {
        for (int32_t i = 0; i < binCount; ++i)
            lockBin(i);
    } else {
        // The next step's four smoothing sweeps (smoothEnergies twice, from
        // a zero state, on the curve that prepareAhead started), four of
        // their steps beside every bin of this locking: sweep q runs beside
        // the q-th quarter of the bins, backward for q = 0 and 2, forward for
        // q = 1 and 3. The sweeps touch only the curve and their own state.
        const float a = smoothingCoefficient();
        float* curve = smoothedEnergy.data();
        float s = 0.0f;
        const int32_t quarter = binCount / 4;
        for (int32_t q = 0; q < 4; ++q) {
            const int32_t first = q * quarter;
            for (int32_t i = first; i < first + quarter; ++i) {
                lockBin(i);
                const int32_t r = 4 * (i - first);
                smoothFourSteps(curve, s, a, (q & 1) == 0 ? binCount - 1 - r : r, (q & 1) == 0);
            }
        }
        aheadSmootherState = s;
        step.aheadReady = 1;
    }
    // The finiteness checks stay out of the loop above: every instruction
    // there holds the processor's window while the chain is waited on.
    return allFinite(spectra, static_cast<size_t>(channelCount) * spectrumStride, vectorPass());
}

bool ShiftEngine::publishOutputs()
{
    const auto binCount = static_cast<size_t>(bins);
    const auto spectrumStride = static_cast<size_t>(stft.binCount);
    uint32_t bad = 0;
    for (size_t c = 0; c < static_cast<size_t>(channels); ++c) {
        ComplexBin* row = stft.spectra.data() + c * spectrumStride;
        const BinState* state = binStates.data() + c * binCount;
        for (size_t k = 0; k < binCount; ++k)
            row[k] = ComplexBin{state[k].outputRe, state[k].outputIm};
    }
    for (const SourceBin& source : sourceBins)
        bad |= isNonFinite(source.energy);
    return bad == 0 && allFinite(stft.spectra.data(), static_cast<size_t>(channels) * spectrumStride, vectorPass());
}

}  // namespace sorvane
