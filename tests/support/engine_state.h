// Whether two engines' stream states are the same, bit for bit, member by
// member. The structured bindings name every member of StreamState and
// StepState: a member added to either record stops this from compiling until
// it is compared here too, so the pass tests' and the fuzzer's twin
// comparisons cannot silently skip it.
#pragma once

#include <string>

#include "engine/shift_engine.h"
#include "support/bits.h"

namespace sorvane::testing {

// The first member in which a and b differ, or an empty string.
inline std::string stepStateDifference(const StepState& a, const StepState& b)
{
    const auto& [aFrames, aFresh, aPrevious, aMapping, aTime, aReady, aPosition] = a;
    const auto& [bFrames, bFresh, bPrevious, bMapping, bTime, bReady, bPosition] = b;
    if (!sameBits(aFrames, bFrames))
        return "step.framesSinceStep";
    if (!sameBits(aFresh, bFresh))
        return "step.freshAnalysis";
    if (!sameBits(aPrevious, bPrevious))
        return "step.previousAnalysed";
    if (!sameBits(aMapping, bMapping))
        return "step.mappingActive";
    if (!sameBits(aTime, bTime))
        return "step.timeRatio";
    if (!sameBits(aReady, bReady))
        return "step.aheadReady";
    if (!sameBits(aPosition, bPosition))
        return "step.aheadPosition";
    return "";
}

inline std::string streamStateDifference(const StreamState& a, const StreamState& b)
{
    const auto& [aStep, aSilent, aSignal, aPitch, aPosition, aBins, aPeaks, aRaw, aSmoothed, aMap, aSources, aRandom,
                 aSlices, aSmoother, aScratch, aAheadSmoother, aAheadSpectra] = a;
    const auto& [bStep, bSilent, bSignal, bPitch, bPosition, bBins, bPeaks, bRaw, bSmoothed, bMap, bSources, bRandom,
                 bSlices, bSmoother, bScratch, bAheadSmoother, bAheadSpectra] = b;
    const std::string step = stepStateDifference(aStep, bStep);
    if (!step.empty())
        return step;
    const struct {
        const char* name;
        bool same;
    } members[] = {
        {"silentSamples", sameBits(aSilent, bSilent)},
        {"signalSeen", sameBits(aSignal, bSignal)},
        {"pitchRatio", sameBits(aPitch, bPitch)},
        {"stepInputPos", sameBits(aPosition, bPosition)},
        {"binStates", sameBits(aBins, bBins)},
        {"peakPoints", sameBits(aPeaks, bPeaks)},
        {"rawEnergy", sameBits(aRaw, bRaw)},
        {"smoothedEnergy", sameBits(aSmoothed, bSmoothed)},
        {"frequencyMap", sameBits(aMap, bMap)},
        {"sourceBins", sameBits(aSources, bSources)},
        {"random", aRandom == bRandom},
        {"spectralSliceCount", sameBits(aSlices, bSlices)},
        {"smootherState", sameBits(aSmoother, bSmoother)},
        {"passScratch", sameBits(aScratch, bScratch)},
        {"aheadSmootherState", sameBits(aAheadSmoother, bAheadSmoother)},
        {"aheadSpectra", sameBits(aAheadSpectra, bAheadSpectra)},
    };
    for (const auto& member : members)
        if (!member.same)
            return member.name;
    return "";
}

}  // namespace sorvane::testing
