// Analysis half of the spectral pass on constructed tables: energies and the
// smoothed curve, peak runs, the frequency map between moved peaks, and the
// slice entry point's bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "engine/shift_engine.h"
#include "engine_test_support.h"

namespace sorvane {
namespace {

using engine_test::configureLikeLibrary;
using engine_test::sameBits;

// A 48 kHz engine: N = 8192, H = 480, B = 4096.
class SpectralAnalysisTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        configureLikeLibrary(engine, 2, 48000);
        ASSERT_EQ(engine.bins, 4096);
        ASSERT_EQ(engine.stft.fftSize, 8192u);
        B = engine.bins;
    }

    MapEntry map(int32_t i) const { return engine.frequencyMap[static_cast<size_t>(i)]; }

    void setPeaks(std::vector<PeakPoint> points)
    {
        engine.peakPoints.clear();
        for (const PeakPoint& p : points)
            engine.peakPoints.push_back(p);
    }

    // A marker in every map entry, so that a bin the map forgot stands out.
    void spoilMap()
    {
        std::fill(engine.frequencyMap.begin(), engine.frequencyMap.end(),
                  MapEntry{std::numeric_limits<float>::quiet_NaN(), -99.0f});
    }

    // Schedule of a step with a fresh analysis and an active map:
    // rotation (C), energies and peaks (4), map (1), resampling (C), phase
    // locking (8), keep current (1).
    void prepareFullStep(float pitchRatio)
    {
        engine.pitchRatio = pitchRatio;
        engine.step.freshAnalysis = 1;
        engine.step.previousAnalysed = 0;
        engine.step.mappingActive = 1;
        engine.step.timeRatio = 1.0f;
        engine.spectralSliceCount = 2u * static_cast<uint64_t>(engine.channels) + 14u;
    }

    ShiftEngine engine;
    int32_t B = 0;
};

// ---------------------------------------------------------------------------
// Energies and smoothing

// The energies slice (the first after the rotations) stores |current|^2 per
// channel, sums the channels into rawEnergy, copies that as the starting
// curve and restarts the smoother from 0.
TEST_F(SpectralAnalysisTest, EnergiesSliceSumsChannelsAndRestartsSmoother)
{
    prepareFullStep(1.5f);
    for (int32_t k = 0; k < B; ++k) {
        BinState& a = engine.binStates[static_cast<size_t>(k)];
        BinState& b = engine.binStates[static_cast<size_t>(B + k)];
        a.currentRe = static_cast<float>(k % 5);
        a.currentIm = 1.0f;
        b.currentRe = 2.0f;
        b.currentIm = -static_cast<float>(k % 3);
    }
    engine.smootherState = 5.0f;
    for (uint64_t s = 0; s <= 2; ++s)  // two rotations, then the energies
        engine.processSpectrum(s);

    for (int32_t k = 0; k < B; ++k) {
        const float e0 = static_cast<float>((k % 5) * (k % 5) + 1);
        const float e1 = static_cast<float>(4 + (k % 3) * (k % 3));
        ASSERT_EQ(engine.binStates[static_cast<size_t>(k)].energy, e0) << k;
        ASSERT_EQ(engine.binStates[static_cast<size_t>(B + k)].energy, e1) << k;
        ASSERT_EQ(engine.rawEnergy[static_cast<size_t>(k)], e0 + e1) << k;
        ASSERT_EQ(engine.smoothedEnergy[static_cast<size_t>(k)], e0 + e1) << k;
    }
    EXPECT_EQ(engine.smootherState, 0.0f);
}

// One smoothing pass is a backward then a forward one-pole sweep with
// a = 1 / (0.5 * N / H + 1), about 0.105 at 48 kHz. On a unit impulse far
// from the edges the pass peaks at a / (2 - a) there, and the sweeps start
// from the carried smoother state.
TEST_F(SpectralAnalysisTest, SmoothingPassUsesOverlapPoleAndCarriedState)
{
    const double a = 1.0 / (0.5 * (8192.0 / 480.0) + 1.0);
    std::fill(engine.smoothedEnergy.begin(), engine.smoothedEnergy.end(), 0.0f);
    engine.smoothedEnergy[2000] = 1.0f;
    engine.smootherState = 0.0f;
    engine.smoothEnergies();
    EXPECT_NEAR(engine.smoothedEnergy[2000], a / (2.0 - a), 1e-5);
    EXPECT_NEAR(engine.smoothedEnergy[1999], engine.smoothedEnergy[2001], 1e-3 * engine.smoothedEnergy[2000])
        << "a backward and forward sweep is nearly zero-phase";
    EXPECT_EQ(engine.smootherState, engine.smoothedEnergy[static_cast<size_t>(B - 1)]);

    // Zero curve, state 1: the backward sweep starts from the state at the
    // top bin and leaves (1 - a)^(B - k) at bin k; the forward sweep gathers
    // that tail back up to (1 - a) / (2 - a) at the top. A pass that ignored
    // the carried state would leave all zeros.
    std::fill(engine.smoothedEnergy.begin(), engine.smoothedEnergy.end(), 0.0f);
    engine.smootherState = 1.0f;
    engine.smoothEnergies();
    EXPECT_NEAR(engine.smoothedEnergy[static_cast<size_t>(B - 1)], (1.0 - a) / (2.0 - a), 1e-5);
    EXPECT_NEAR(engine.smoothedEnergy[0], 0.0, 1e-12);
}

// ---------------------------------------------------------------------------
// Peak list

struct PeakCase {
    const char* name;
    std::vector<std::pair<int32_t, float>> raw;  // bins counted from 0, or from B when negative
    float curve;                                 // flat smoothed energy
    float pitchRatio;
    std::vector<float> sources;  // expected sourceBin per peak, relative like `raw`
};

class PeakListTest : public SpectralAnalysisTest, public ::testing::WithParamInterface<PeakCase> {};

// Bin k stands for frequency (k + 0.5) / N, so the target of a centre s is
// ratio * (s + 0.5) - 0.5.
TEST_P(PeakListTest, RunsBecomeEnergyWeightedCentres)
{
    const PeakCase& p = GetParam();
    const auto bin = [this](int32_t k) { return k < 0 ? B + k : k; };
    std::fill(engine.rawEnergy.begin(), engine.rawEnergy.end(), 0.0f);
    std::fill(engine.smoothedEnergy.begin(), engine.smoothedEnergy.end(), p.curve);
    for (const auto& [k, e] : p.raw)
        engine.rawEnergy[static_cast<size_t>(bin(k))] = e;
    engine.pitchRatio = p.pitchRatio;
    setPeaks({PeakPoint{1.0f, 2.0f}});  // must be emptied first

    engine.findPeaks();

    ASSERT_EQ(engine.peakPoints.size(), p.sources.size());
    for (size_t i = 0; i < p.sources.size(); ++i) {
        const float s = p.sources[i] < 0.0f ? static_cast<float>(B) + p.sources[i] : p.sources[i];
        EXPECT_NEAR(engine.peakPoints[i].sourceBin, s, 1e-3f) << "peak " << i;
        EXPECT_NEAR(engine.peakPoints[i].targetBin, p.pitchRatio * (s + 0.5f) - 0.5f, 2e-3f) << "peak " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PeakListTest,
    ::testing::Values(PeakCase{"SymmetricRun", {{10, 1.0f}, {11, 2.0f}, {12, 1.0f}}, 0.5f, 1.5f, {11.0f}},
                      // A run that reaches the top bin ends at k = B and is still appended.
                      PeakCase{"RunReachingTopBin", {{-2, 1.0f}, {-1, 3.0f}}, 0.5f, 0.5f, {-1.25f}},
                      PeakCase{"RunStartingAtBinZero", {{0, 3.0f}, {1, 1.0f}}, 0.5f, 0.5f, {0.25f}},
                      // The bin that ends a run is skipped, but the one after it starts the next.
                      PeakCase{"RunsOneBinApart", {{20, 1.0f}, {22, 2.0f}, {23, 2.0f}}, 0.5f, 2.0f, {20.0f, 22.5f}},
                      // Only energies strictly above the curve form a run.
                      PeakCase{"EnergyEqualToCurveIsNoPeak", {{30, 0.5f}, {40, 0.75f}}, 0.5f, 1.5f, {40.0f}},
                      PeakCase{"Silence", {}, 0.0f, 1.5f, {}}),
    [](const ::testing::TestParamInfo<PeakCase>& param_info) { return param_info.param.name; });

// Bins alternating above and below the curve give the most runs possible:
// exactly B / 2, which fit the reserved capacity without reallocating. Run
// through the real energies, smoothing and peak slices.
TEST_F(SpectralAnalysisTest, PeakListNeverOutgrowsHalfTheBins)
{
    prepareFullStep(1.25f);
    for (int32_t c = 0; c < engine.channels; ++c)
        for (int32_t k = 0; k < B; ++k)
            engine.binStates[static_cast<size_t>(c * B + k)].currentRe = (k % 2 == 0) ? 1.0f : 0.0f;
    const size_t capacity = engine.peakPoints.capacity();
    const PeakPoint* data = engine.peakPoints.data();
    ASSERT_GE(capacity, static_cast<size_t>(B / 2));

    for (uint64_t s = 0; s < engine.spectralSliceCount; ++s)
        engine.processSpectrum(s);

    EXPECT_EQ(engine.peakPoints.size(), static_cast<size_t>(B / 2));
    EXPECT_EQ(engine.peakPoints.capacity(), capacity);
    EXPECT_EQ(engine.peakPoints.data(), data);
    for (size_t i = 0; i < engine.peakPoints.size(); ++i)
        ASSERT_EQ(engine.peakPoints[i].sourceBin, static_cast<float>(2 * i)) << i;
}

// ---------------------------------------------------------------------------
// Frequency map

// A single peak: a pure shift by its offset everywhere, gain 1.
TEST_F(SpectralAnalysisTest, SinglePeakShiftsEveryBinByItsOffset)
{
    setPeaks({PeakPoint{100.25f, 150.75f}});  // offset -50.5
    spoilMap();
    engine.buildFrequencyMap();
    for (int32_t i = 0; i < B; ++i) {
        ASSERT_NEAR(map(i).sourcePosition, static_cast<float>(i) - 50.5f, 1e-3f) << i;
        ASSERT_EQ(map(i).gain, 1.0f) << i;
    }
}

// Targets 10 bins apart with offsets 2 and 5: the offset follows a cubic
// smoothstep, so halfway (A = 0.5) the source is i + 3.5 and the gain, its
// derivative, is 1 + 6 * 0.25 * 3 / 10 = 1.45.
TEST_F(SpectralAnalysisTest, TwoPeaksBlendOffsetsAlongSmoothstep)
{
    setPeaks({PeakPoint{102.0f, 100.0f}, PeakPoint{115.0f, 110.0f}});
    spoilMap();
    engine.buildFrequencyMap();

    struct Expected {
        int32_t bin;
        float sourcePosition;
        float gain;
    };
    const Expected cases[] = {
        {0, 2.0f, 1.0f},         {99, 101.0f, 1.0f},     // below the first peak: its offset
        {100, 102.0f, 1.0f},                             // A = 0
        {102, 104.312f, 1.288f},                         // A = 0.2
        {105, 108.5f, 1.45f},                            // A = 0.5
        {108, 112.688f, 1.288f},                         // A = 0.8
        {110, 115.0f, 1.0f},     {4095, 4100.0f, 1.0f},  // above the last peak: its offset
    };
    for (const Expected& e : cases) {
        EXPECT_NEAR(map(e.bin).sourcePosition, e.sourcePosition, 1e-4f) << "bin " << e.bin;
        EXPECT_NEAR(map(e.bin).gain, e.gain, 1e-5f) << "bin " << e.bin;
    }
    // The gain is the slope of the source positions (central differences,
    // away from the two joins where the curvature jumps).
    for (int32_t i : {90, 95, 98, 101, 103, 105, 107, 109, 112, 115, 120}) {
        const float slope = 0.5f * (map(i + 1).sourcePosition - map(i - 1).sourcePosition);
        EXPECT_NEAR(map(i).gain, slope, 0.01f) << "bin " << i;
    }
}

// The range above the last peak starts at the truncated target: for a
// positive non-integer last target the bin just below it is written again,
// with the last offset and gain 1.
TEST_F(SpectralAnalysisTest, BinBelowFractionalLastTargetTakesLastOffset)
{
    setPeaks({PeakPoint{102.0f, 100.0f}, PeakPoint{115.5f, 110.5f}});
    spoilMap();
    engine.buildFrequencyMap();
    // 109 is still in the transition (A = 9 / 10.5); 110 would be at A = 0.952
    // (source 114.98, gain 1.078) but is rewritten.
    EXPECT_NEAR(map(109).sourcePosition, 113.8338f, 1e-3f);
    EXPECT_NEAR(map(109).gain, 1.2099f, 1e-3f);
    EXPECT_NEAR(map(110).sourcePosition, 115.0f, 1e-4f);
    EXPECT_EQ(map(110).gain, 1.0f);
}

// A target below zero: the range below the first peak is empty and the
// transition starts at bin 0, at A = (0 - t0) / (t1 - t0).
TEST_F(SpectralAnalysisTest, TargetBelowZeroStartsTransitionAtBinZero)
{
    setPeaks({PeakPoint{0.0f, -2.0f}, PeakPoint{13.0f, 8.0f}});  // offsets 2 and 5
    spoilMap();
    engine.buildFrequencyMap();
    EXPECT_NEAR(map(0).sourcePosition, 2.312f, 1e-4f);  // A = 0.2
    EXPECT_NEAR(map(0).gain, 1.288f, 1e-5f);
    EXPECT_NEAR(map(3).sourcePosition, 6.5f, 1e-4f);  // A = 0.5
    EXPECT_NEAR(map(8).sourcePosition, 13.0f, 1e-4f);
    for (int32_t i = 0; i < B; ++i)
        ASSERT_TRUE(std::isfinite(map(i).sourcePosition)) << "bin " << i << " left unwritten";
}

// Targets above B - 1: ranges are clipped at B. The bins above the highest
// target below B follow the transition towards the next peak only as far as
// B; the ranges of peaks moved past the top are empty and write nothing.
TEST_F(SpectralAnalysisTest, TargetsAboveTopAreClippedAtB)
{
    const float top = static_cast<float>(B);
    setPeaks({PeakPoint{top - 4.0f, top - 6.0f},      // offset 2
              PeakPoint{top + 9.0f, top + 4.0f},      // offset 5, 10 bins on
              PeakPoint{top + 20.0f, top + 30.0f}});  // offset -10, past the top
    spoilMap();
    engine.buildFrequencyMap();
    EXPECT_NEAR(map(B - 7).sourcePosition, top - 5.0f, 1e-3f);
    EXPECT_EQ(map(B - 7).gain, 1.0f);
    // B - 1 is A = 0.5 of the transition from offset 2 to offset 5.
    EXPECT_NEAR(map(B - 1).sourcePosition, top - 1.0f + 3.5f, 1e-3f);
    EXPECT_NEAR(map(B - 1).gain, 1.45f, 1e-4f);
    for (int32_t i = 0; i < B; ++i)
        ASSERT_TRUE(std::isfinite(map(i).sourcePosition)) << "bin " << i << " left unwritten";
}

// Digital silence with a pitch ratio other than 1: no bin stands strictly
// above the curve, the peak list is empty and the whole step uses the
// identity map; outputs stay zero.
TEST_F(SpectralAnalysisTest, SilenceGivesIdentityMapWhateverTheRatio)
{
    for (float ratio : {0.5f, 1.5f, 2.0f}) {
        SCOPED_TRACE(::testing::Message() << "pitch ratio " << ratio);
        prepareFullStep(ratio);
        std::fill(engine.binStates.begin(), engine.binStates.end(), BinState{});
        setPeaks({PeakPoint{3.0f, 4.0f}});
        spoilMap();
        for (uint64_t s = 0; s < engine.spectralSliceCount; ++s)
            engine.processSpectrum(s);

        EXPECT_TRUE(engine.peakPoints.empty());
        for (int32_t i = 0; i < B; ++i) {
            ASSERT_EQ(map(i).sourcePosition, static_cast<float>(i)) << i;
            ASSERT_EQ(map(i).gain, 1.0f) << i;
        }
        EXPECT_TRUE(engine_test::allZero(engine.binStates));
    }
}

// ---------------------------------------------------------------------------
// Slice entry point

struct OutOfRangeCase {
    const char* name;
    uint64_t count;
    uint64_t slice;
};

class SliceBoundsTest : public SpectralAnalysisTest, public ::testing::WithParamInterface<OutOfRangeCase> {};

// An index at or past spectralSliceCount does nothing at all, even when it
// would name a real slice of a longer schedule and the tables are busy.
TEST_P(SliceBoundsTest, IndexAtOrPastCountChangesNothing)
{
    const OutOfRangeCase& p = GetParam();
    prepareFullStep(1.5f);
    engine.step.timeRatio = 3.0f;  // lockPhases would draw random numbers
    engine.spectralSliceCount = p.count;
    uint32_t x = 12345u;
    const auto next = [&x]() {
        x = x * 1664525u + 1013904223u;
        return static_cast<float>(x >> 8) * 5.96046448e-08f - 0.5f;
    };
    for (BinState& s : engine.binStates)
        s = BinState{next(), next(), next(), next(), next(), next(), next() + 1.0f};
    for (float& e : engine.rawEnergy)
        e = next() + 1.0f;
    for (float& e : engine.smoothedEnergy)
        e = next() + 1.0f;
    for (int32_t i = 0; i < B; ++i)
        engine.frequencyMap[static_cast<size_t>(i)] = MapEntry{static_cast<float>(i) + next(), 1.0f + next()};
    for (SourceBin& s : engine.sourceBins)
        s = SourceBin{next() + 1.0f, next(), next()};
    setPeaks({PeakPoint{10.0f, 15.0f}, PeakPoint{100.0f, 150.0f}});
    engine.smootherState = 0.75f;

    const auto binStates = engine.binStates;
    const auto rawEnergy = engine.rawEnergy;
    const auto smoothedEnergy = engine.smoothedEnergy;
    const auto frequencyMap = engine.frequencyMap;
    const auto sourceBins = engine.sourceBins;
    const auto peakPoints = engine.peakPoints;
    const std::mt19937 random = engine.random;

    engine.processSpectrum(p.slice);

    EXPECT_TRUE(sameBits(engine.binStates, binStates));
    EXPECT_TRUE(sameBits(engine.rawEnergy, rawEnergy));
    EXPECT_TRUE(sameBits(engine.smoothedEnergy, smoothedEnergy));
    EXPECT_TRUE(sameBits(engine.frequencyMap, frequencyMap));
    EXPECT_TRUE(sameBits(engine.sourceBins, sourceBins));
    EXPECT_TRUE(sameBits(engine.peakPoints, peakPoints));
    EXPECT_EQ(engine.smootherState, 0.75f);
    EXPECT_TRUE(engine.random == random);
}

INSTANTIATE_TEST_SUITE_P(Cases, SliceBoundsTest,
                         ::testing::Values(OutOfRangeCase{"AtCount", 18, 18}, OutOfRangeCase{"PastCount", 18, 19},
                                           OutOfRangeCase{"Largest", 18, ~uint64_t{0}},
                                           // Slice 5 would be a phase-locking slice of the full schedule.
                                           OutOfRangeCase{"ShortenedSchedule", 3, 5},
                                           OutOfRangeCase{"EmptySchedule", 0, 0}),
                         [](const ::testing::TestParamInfo<OutOfRangeCase>& param_info) {
                             return param_info.param.name;
                         });

}  // namespace
}  // namespace sorvane
