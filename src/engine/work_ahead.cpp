// Work done ahead: when one call holds two steps, the second step's
// analysis and its curve depend only on input already present, so they run
// inside the first step's phase locking (two independent dependency chains
// side by side). planAhead decides it when a step starts, prepareAhead does
// the analysis and starts the curve once the step has read what it needs,
// and lockPhasesFused runs the curve's sweeps beside its own loop.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "engine/pass_lanes.h"
#include "engine/shift_engine.h"

namespace sorvane {

void ShiftEngine::planAhead(const float* const* inputs, int32_t& fed, int32_t position, int32_t nextPosition)
{
    // Whether the next step, in this same call, qualifies for having its
    // analysis and curve computed inside this step's phase locking: a fresh
    // analysis one interval on (no separate analysis of the previous block),
    // with the frequency map active, of the kind that runs the fused pass (at
    // most two channels, no random step distance), and the curve's four
    // sweeps must split evenly over the bins.
    aheadTarget = -1;
    if (!workAhead || nextPosition < 0 || !step.mappingActive || bins < 4 || bins % 4 != 0)
        return;
    const auto interval = static_cast<int32_t>(stft.interval);
    const int32_t nextAdvance = nextPosition - position;
    const float nextRatio = static_cast<float>(interval) / static_cast<float>(std::max(nextAdvance, 1));
    if (nextAdvance >= 1 && std::abs(nextAdvance - interval) <= 1 && !(nextRatio > 2.0f)) {
        aheadTarget = nextPosition;
        aheadInputs = inputs;
        aheadFed = &fed;
    }
}

NextCurve ShiftEngine::prepareAhead()
{
    if (aheadTarget < 0)
        return NextCurve::NotPrepared;
    feedInput(aheadInputs, *aheadFed, aheadTarget);
    // analyse writes the spectra rows: into the spare set, which the next
    // step swaps in. This step's own rows stay where the phase locking
    // publishes its results.
    std::swap(stft.spectra, aheadSpectra);
    for (uint64_t c = 0; c < static_cast<uint64_t>(channels); ++c)
        stft.analyse(c, 0);
    std::swap(stft.spectra, aheadSpectra);
    // loadCurrentBin's energies and their sum, and the curve's start.
    const auto spectrumStride = static_cast<size_t>(stft.binCount);
    const PassTables tables[2] = {passTables(0), passTables(channels - 1)};
    size_t k = 0;
#if SORVANE_SIMD_V4
    // Four bins at a time: each lane forms the scalar loop's energy and sum.
    for (const size_t vectorEnd = vectorPass() ? static_cast<size_t>(bins) : 0; k + 4 <= vectorEnd; k += 4) {
        lanes::V sum = lanes::splat(0.0f);
        for (int32_t c = 0; c < channels; ++c) {
            const float* parts = &aheadSpectra[static_cast<size_t>(c) * spectrumStride + k].re;
            const lanes::V v0 = lanes::load(parts);
            const lanes::V v1 = lanes::load(parts + 4);
            const lanes::V re = lanes::evens(v0, v1);
            const lanes::V im = lanes::odds(v0, v1);
            const lanes::V energy = lanes::add(lanes::mul(re, re), lanes::mul(im, im));
            lanes::store(tables[c].energy + k, energy);
            sum = lanes::add(sum, energy);
        }
        lanes::store(rawEnergy.data() + k, sum);
        lanes::store(smoothedEnergy.data() + k, sum);
    }
#endif
    for (; k < static_cast<size_t>(bins); ++k) {
        float sum = 0.0f;
        for (int32_t c = 0; c < channels; ++c) {
            const ComplexBin value = aheadSpectra[static_cast<size_t>(c) * spectrumStride + k];
            const float energy = value.re * value.re + value.im * value.im;
            tables[c].energy[k] = energy;
            sum = sum + energy;
        }
        rawEnergy[k] = sum;
        smoothedEnergy[k] = sum;
    }
    step.aheadPosition = aheadTarget;
    aheadTarget = -1;
    return NextCurve::SmoothedAlongside;
}

}  // namespace sorvane
