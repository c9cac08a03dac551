// The block driver: silence detection and bypass, the step grid, input
// feeding, and sample-by-sample output from the STFT's output ring.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "engine/shift_engine.h"

namespace sorvane {

namespace {

// A chunk whose sum of squared samples (over every channel, unnormalised)
// stays below this counts as silent.
constexpr float kSilentChunkEnergy = 1e-15f;

}  // namespace

void ShiftEngine::process(const float* const* inputs, int32_t inputFrames, float* const* outputs, int32_t outputFrames)
{
    // One single-precision sum over every channel, frame by frame: cheap
    // enough to run on every chunk. The threshold is absolute, so whether a
    // very quiet chunk counts as silent also depends on its length.
    float energy = 0.0f;
    for (int32_t c = 0; c < channels; ++c) {
        const float* in = inputs[c];
        for (int32_t j = 0; j < inputFrames; ++j)
            energy += in[j] * in[j];
    }

    if (energy >= kSilentChunkEnergy) {
        signalSeen = 1;
        silentSamples = 0;
    } else if (silentSamples < 2 * stft.blockLength) {
        // Two block lengths of silence are still processed normally so that
        // the tail of the last sound leaves the rings before the bypass.
        silentSamples += static_cast<uint64_t>(inputFrames);
    } else {
        if (signalSeen) {
            // First bypassed chunk of a silent stretch: forget the phase
            // memory and re-phase the step grid at the next signal.
            signalSeen = 0;
            resetStepState();
        }
        if (inputFrames > 0) {
            for (int32_t i = 0; i < outputFrames; ++i)
                for (int32_t c = 0; c < channels; ++c)
                    outputs[c][i] = inputs[c][i % inputFrames];
        }
        // The input history stays continuous, so the first analysis after the
        // silence sees the true recent input. stepInputPos is deliberately not
        // rebased and outputPos does not move.
        int32_t fed = 0;
        feedInput(inputs, fed, inputFrames);
        return;
    }

    int32_t fed = 0;
    const uint64_t interval = stft.interval;
    const auto positionAt = [&](int32_t frame) {
        return static_cast<int32_t>(std::roundf((static_cast<float>(frame) * static_cast<float>(inputFrames)) /
                                                static_cast<float>(outputFrames)));
    };
    step.aheadReady = 0;
    for (int32_t i = 0; i < outputFrames;) {
        // Unsigned comparison: the all-bits-set "step due" mark always passes.
        if (step.framesSinceStep >= interval) {
            // A step resets the count, so the next one falls one interval
            // later; -1 when that lies beyond this call.
            const bool nextInCall = interval > 0 && interval < static_cast<uint64_t>(outputFrames - i);
            const int32_t nextPosition = nextInCall ? positionAt(i + static_cast<int32_t>(interval)) : -1;
            runStep(inputs, fed, positionAt(i), nextPosition);
        }
        // Every frame up to the next step reads one sample per channel and
        // then clears its ring position. No synthesis happens in between, so
        // reading the whole run first and clearing it afterwards gives the
        // same samples (the run is shorter than the ring).
        // (At least one frame, for an interval of 0, where every frame steps.)
        const auto run =
            std::max<int32_t>(1, static_cast<int32_t>(std::min<uint64_t>(static_cast<uint64_t>(outputFrames - i),
                                                                         interval - step.framesSinceStep)));
        step.framesSinceStep += static_cast<uint64_t>(run);
        for (int32_t c = 0; c < channels; ++c)
            stft.readOutput(static_cast<uint64_t>(c), 0, static_cast<uint64_t>(run), outputs[c] + i);
        stft.advanceOutput(static_cast<uint64_t>(run));
        i += run;
    }
    feedInput(inputs, fed, inputFrames);
    stepInputPos -= inputFrames;
}

void ShiftEngine::runStep(const float* const* inputs, int32_t& fed, int32_t position, int32_t nextPosition)
{
    step.framesSinceStep = 0;
    const int32_t advance = position - stepInputPos;
    stepInputPos = position;
    feedInput(inputs, fed, position);

    setStepSwitches(advance);
    analyseStep(position);
    planAhead(inputs, fed, position, nextPosition);

    // Every slice of the pass, in one call (processSpectrum runs them one
    // at a time with the same results). With a fresh analysis the pass
    // itself copies the spectra into the current values, in the same sweep
    // that computes the energies, and it leaves the output values in the
    // spectra.
    const bool finite = runSpectralPass();
    aheadTarget = -1;

    // Absurd but finite input (1e10 and beyond, or garbage bit patterns)
    // overflows the spectral products. The phase memory must not keep the
    // resulting infinities or NaNs, or every later step would inherit them:
    // when any output value or carried source energy is not finite, the
    // memory is cleared exactly as a silence reset clears it (and this step
    // synthesises silence), and the pass restarts from the input's own phases
    // once the input is sane again. Ordinary signals never take this branch.
    const auto channelCount = static_cast<uint64_t>(channels);
    if (!finite) {
        std::fill(binStates.begin(), binStates.end(), BinState{});
        std::fill(sourceBins.begin(), sourceBins.end(), SourceBin{});
        std::fill_n(stft.spectra.begin(), channelCount * static_cast<uint64_t>(bins), ComplexBin{0.0f, 0.0f});
    }
    for (uint64_t c = 0; c < channelCount; ++c)
        stft.synthesise(c);
}

void ShiftEngine::setStepSwitches(int32_t advance)
{
    const auto interval = static_cast<int32_t>(stft.interval);
    step.freshAnalysis = advance >= 1;
    step.mappingActive = !(pitchRatio == 1.0f);  // a NaN ratio counts as different
    if (step.freshAnalysis) {
        // A step that did not advance by one interval (the first step, or
        // the first after a silence bypass) measures its phase advance
        // against a separate analysis one interval back, not against the
        // stale spectrum of the last step.
        step.previousAnalysed = std::abs(advance - interval) > 1;
    }
    step.timeRatio = static_cast<float>(interval) / static_cast<float>(std::max(advance, 1));

    const auto channelCount = static_cast<uint64_t>(channels);
    spectralSliceCount = channelCount + kMapSlices + kLockSlices;
    if (step.freshAnalysis)
        spectralSliceCount += channelCount + kKeepSlices;
    if (step.mappingActive)
        spectralSliceCount += kCurveSlices;
}

void ShiftEngine::analyseStep(int32_t position)
{
    const auto channelCount = static_cast<uint64_t>(channels);
    const auto binCount = static_cast<size_t>(bins);
    if (step.freshAnalysis && step.previousAnalysed) {
        for (uint64_t c = 0; c < channelCount; ++c)
            stft.analyse(c, stft.interval);
        for (size_t c = 0; c < channelCount; ++c) {
            const ComplexBin* row = stft.spectra.data() + c * binCount;
            BinState* state = binStates.data() + c * binCount;
            for (size_t k = 0; k < binCount; ++k) {
                state[k].previousRe = row[k].re;
                state[k].previousIm = row[k].im;
            }
        }
    }
    // The analysis may already have run inside the last step (planned by
    // planAhead, for exactly this position and kind of step).
    const bool analysedAhead = step.aheadReady && step.freshAnalysis && !step.previousAnalysed && step.mappingActive &&
                               position == step.aheadPosition && canFuseResampleAndLock();
    if (step.aheadReady && !analysedAhead)
        step.aheadReady = 0;
    if (analysedAhead) {
        std::swap(stft.spectra, aheadSpectra);
    } else if (step.freshAnalysis) {
        for (uint64_t c = 0; c < channelCount; ++c)
            stft.analyse(c, 0);
    }
}

void ShiftEngine::feedInput(const float* const* inputs, int32_t& fed, int32_t position)
{
    // Nothing to do when the input is already fed up to position (a step
    // whose analysis ran ahead).
    if (position <= fed)
        return;
    // Only the newest frames matter: anything older than one block plus one
    // interval would be overwritten in the input ring before an analysis
    // could read it. Each channel goes through inputScratch, and the cursor
    // moves once for all channels after them: writeInput stores at the
    // cursor without moving it, as the STFT's input contract states.
    const int32_t count = std::min(position - fed, static_cast<int32_t>(stft.interval + stft.blockLength));
    const auto frames = static_cast<size_t>(count);
    for (int32_t c = 0; c < channels; ++c) {
        const float* source = inputs[c] + (position - count);
        std::copy(source, source + frames, inputScratch.begin());
        stft.writeInput(static_cast<uint64_t>(c), 0, frames, inputScratch.data());
    }
    stft.inputPos = (stft.inputPos + frames) % stft.inputRingLength;
    fed = position;
}

}  // namespace sorvane
