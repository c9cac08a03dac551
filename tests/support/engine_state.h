// Whether two engines' stream states are the same, bit for bit, member by
// member. The structured bindings name every member of StreamState and
// StepState: a member added to either record stops this from compiling until
// it is compared here too, so the pass tests' and the fuzzer's twin
// comparisons cannot silently skip it.
#pragma once

#include <cstddef>
#include <string>

#include "engine/shift_engine.h"
#include "support/bits.h"

namespace sorvane::testing {

// One member's name and whether the two records agree on it.
struct MemberComparison {
    const char* name;
    bool same;
};

// The name of the first member in the list on which the records differ, or
// an empty string.
template <size_t Count>
std::string firstDifference(const MemberComparison (&members)[Count])
{
    for (const auto& member : members)
        if (!member.same)
            return member.name;
    return "";
}

// The first member in which a and b differ, or an empty string.
inline std::string stepStateDifference(const StepState& a, const StepState& b)
{
    const auto& [aFrames, aFresh, aPrevious, aMapping, aTime, aReady, aPosition] = a;
    const auto& [bFrames, bFresh, bPrevious, bMapping, bTime, bReady, bPosition] = b;
    const MemberComparison members[] = {
        {"step.framesSinceStep", sameBits(aFrames, bFrames)},
        {"step.freshAnalysis", sameBits(aFresh, bFresh)},
        {"step.previousAnalysed", sameBits(aPrevious, bPrevious)},
        {"step.mappingActive", sameBits(aMapping, bMapping)},
        {"step.timeRatio", sameBits(aTime, bTime)},
        {"step.aheadReady", sameBits(aReady, bReady)},
        {"step.aheadPosition", sameBits(aPosition, bPosition)},
    };
    return firstDifference(members);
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
    const MemberComparison members[] = {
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
    return firstDifference(members);
}

}  // namespace sorvane::testing
