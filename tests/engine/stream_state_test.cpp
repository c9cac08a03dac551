// The twin comparison of the test support (used by the pass tests and the
// fuzzer) notices a change in any member of the engine's stream state: each
// row changes one member of a copy of a running engine and expects that
// member to be named.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine_test_support.h"
#include "support/engine_state.h"

namespace sorvane {
namespace {

using engine_test::configureLikeLibrary;
using engine_test::PlanarChunk;

// One row of the table: a mutation paired with the name the comparison must report for it. A new
// stream state member needs its own row here, since nothing in the test lists the members by
// itself.
struct MemberChange {
    const char* member;
    // Must alter the named member and nothing else. A mutation that leaves the state as it was
    // makes the comparison return an empty string, which fails the row.
    std::function<void(StreamState&)> change;
};

TEST(StreamState, TheTwinComparisonNamesEveryMemberThatDiffers)
{
    ShiftEngine engine;
    configureLikeLibrary(engine, 2, 8000);
    engine.pitchRatio = 1.3f;
    PlanarChunk chunk(2, 500);
    // Values cycle through 17 levels from -0.8 to 0.8, and the channel-dependent factor makes the
    // channels differ: at i = 1, channel 0 gets 0.3 - 0.8 = -0.5 and channel 1 gets 0.4 - 0.8 =
    // -0.4.
    for (int32_t c = 0; c < 2; ++c)
        for (int32_t i = 0; i < 500; ++i)
            chunk.input(c)[static_cast<size_t>(i)] = 0.1f * static_cast<float>((i * (c + 3)) % 17) - 0.8f;
    // The rows index into containers (back(), front(), [3], [7]), so these must be filled before
    // the table is applied.
    for (int k = 0; k < 4; ++k)
        chunk.process(engine);
    const StreamState& running = engine;
    // Equal states give an empty string. This is an ASSERT because a false difference here would
    // make every row below meaningless.
    ASSERT_EQ(testing::streamStateDifference(running, running), "");

    // Negation changes the bits of every value (zeros included).
    const std::vector<MemberChange> changes = {
        {"step.framesSinceStep", [](StreamState& s) { s.step.framesSinceStep += 1; }},
        {"step.freshAnalysis", [](StreamState& s) { s.step.freshAnalysis ^= 1; }},
        {"step.previousAnalysed", [](StreamState& s) { s.step.previousAnalysed ^= 1; }},
        {"step.mappingActive", [](StreamState& s) { s.step.mappingActive ^= 1; }},
        {"step.timeRatio", [](StreamState& s) { s.step.timeRatio = -s.step.timeRatio; }},
        {"step.aheadReady", [](StreamState& s) { s.step.aheadReady ^= 1; }},
        {"step.aheadPosition", [](StreamState& s) { s.step.aheadPosition += 1; }},
        {"silentSamples", [](StreamState& s) { s.silentSamples += 1; }},
        {"signalSeen", [](StreamState& s) { s.signalSeen ^= 1; }},
        {"pitchRatio", [](StreamState& s) { s.pitchRatio = -s.pitchRatio; }},
        {"stepInputPos", [](StreamState& s) { s.stepInputPos += 1; }},
        {"binStates", [](StreamState& s) { s.binStates.back().outputIm = -s.binStates.back().outputIm; }},
        {"peakPoints",
         [](StreamState& s) {
             // Appending works even when the list is empty, where back() would be undefined; the
             // difference is then one of length.
             s.peakPoints.push_back(PeakPoint{1.0f, 2.0f});
         }},
        {"rawEnergy", [](StreamState& s) { s.rawEnergy.back() += 1.0f; }},
        {"smoothedEnergy", [](StreamState& s) { s.smoothedEnergy.front() += 1.0f; }},
        {"frequencyMap", [](StreamState& s) { s.frequencyMap[3].gain = -0.0f; }},
        {"sourceBins", [](StreamState& s) { s.sourceBins[5].energy += 1.0f; }},
        {"random", [](StreamState& s) { s.random.discard(1); }},
        {"spectralSliceCount", [](StreamState& s) { s.spectralSliceCount += 1; }},
        {"smootherState", [](StreamState& s) { s.smootherState += 1.0f; }},
        {"passScratch", [](StreamState& s) { s.passScratch[7] += 1.0f; }},
        {"aheadSmootherState", [](StreamState& s) { s.aheadSmootherState += 1.0f; }},
        {"aheadSpectra", [](StreamState& s) { s.aheadSpectra[2].im += 1.0f; }},
    };
    for (const MemberChange& row : changes) {
        // A fresh copy per row keeps earlier changes from adding up, so only one member differs at
        // a time.
        StreamState changed = running;
        row.change(changed);
        // Members of step are reported with their dotted path, but a changed element only by its
        // container: outputIm of the last bin gives "binStates".
        EXPECT_EQ(testing::streamStateDifference(running, changed), row.member);
    }
}

}  // namespace
}  // namespace sorvane
