// Engine construction, configuration and the reset of the step state.
#include "engine/shift_engine.h"

#include "engine/stft_setup.h"

#include <algorithm>

namespace sorvane {

ShiftEngine::ShiftEngine()
{
    // Each engine draws its seed once from the platform's non-deterministic
    // source, so different instances never share a random sequence.
    std::random_device device;
    random.seed(static_cast<std::mt19937::result_type>(device()));
}

void ShiftEngine::configure(int32_t channelCount, int32_t blockLength, int32_t interval)
{
    channels = channelCount;
    configureEngineStft(stft, static_cast<uint64_t>(channelCount), static_cast<uint64_t>(blockLength),
                        static_cast<uint64_t>(interval));

    bins = static_cast<int32_t>(stft.binCount);
    const auto tableSize = static_cast<size_t>(channelCount) * static_cast<size_t>(bins);
    binStates.assign(tableSize, BinState{});
    // Peak runs are separated by at least one bin below the curve, so B / 2
    // points always suffice and the list never reallocates while processing.
    peakPoints.clear();
    peakPoints.reserve(static_cast<size_t>(bins / 2));
    rawEnergy.assign(static_cast<size_t>(bins), 0.0f);
    smoothedEnergy.assign(static_cast<size_t>(bins), 0.0f);
    frequencyMap.assign(static_cast<size_t>(bins), MapEntry{});
    sourceBins.assign(tableSize, SourceBin{});
    buildRotationTurns();
    passScratch.assign(kPassScratchPerBin * tableSize, 0.0f);
    aheadSpectra.assign(stft.spectra.size(), ComplexBin{});
    resetStepState();

    inputScratch.assign(static_cast<size_t>(blockLength) + static_cast<size_t>(interval), 0.0f);
}

void ShiftEngine::resetStepState()
{
    step = StepState{};
    std::fill(binStates.begin(), binStates.end(), BinState{});
}

int32_t ShiftEngine::latency() const
{
    return static_cast<int32_t>(stft.blockLength) - static_cast<int32_t>(stft.analysisPeak) +
           static_cast<int32_t>(stft.synthesisPeak);
}

}  // namespace sorvane
