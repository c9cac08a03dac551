// The whole spectral pass of a step (runSpectralPass: fused loops, side work
// riding along the smoothing sweeps, vector resampling, outputs published
// from the phase locking) against the pass run slice by slice through
// processSpectrum, with the driver's copies of the spectra into and out of
// the bin states around it. The slice-by-slice form is the plain statement of
// the pass; the fused one must give the same bits in every table it leaves.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "engine/shift_engine.h"
#include "engine_test_support.h"

namespace sorvane {
namespace {

using engine_test::configureLikeLibrary;
using engine_test::PlanarChunk;
using engine_test::sameBits;

// Every member a step reads or writes, from one engine into another that was
// configured alike (the tables keep their reserved capacity): the whole
// stream state in one assignment, and the STFT.
void copyState(const ShiftEngine& from, ShiftEngine& to)
{
    static_cast<StreamState&>(to) = from;
    to.stft = from.stft;
    to.workAhead = from.workAhead;
}

// The number of slices in a step's schedule: with a fresh analysis one
// rotation slice per channel; with the map active energies, two smoothing
// slices and the peaks; the map; one resampling slice per channel; eight
// phase-locking slices; with a fresh analysis the keep-current slice.
uint64_t scheduleLength(const ShiftEngine& e)
{
    const auto c = static_cast<uint64_t>(e.channels);
    return (e.step.freshAnalysis ? c + 1 : 0) + (e.step.mappingActive ? 4 : 0) + 1 + c + 8;
}

// The pass as the slices state it: the current values copied in from the
// analysed spectra (with a fresh analysis), every slice in order, and the
// output values copied back into the spectra.
void slicedPass(ShiftEngine& e, uint64_t sliceCount)
{
    const auto bins = static_cast<size_t>(e.bins);
    const auto rows = static_cast<size_t>(e.channels);
    if (e.step.freshAnalysis)
        for (size_t k = 0; k < rows * bins; ++k) {
            e.binStates[k].currentRe = e.stft.spectra[k].re;
            e.binStates[k].currentIm = e.stft.spectra[k].im;
        }
    e.spectralSliceCount = sliceCount;
    for (uint64_t s = 0; s < sliceCount; ++s)
        e.processSpectrum(s);
    for (size_t k = 0; k < rows * bins; ++k)
        e.stft.spectra[k] = ComplexBin{e.binStates[k].outputRe, e.binStates[k].outputIm};
}

// Whether every output value and every source energy is finite.
bool outputsFinite(const ShiftEngine& e)
{
    for (const BinState& s : e.binStates)
        if (!std::isfinite(s.outputRe) || !std::isfinite(s.outputIm))
            return false;
    for (const SourceBin& s : e.sourceBins)
        if (!std::isfinite(s.energy))
            return false;
    return true;
}

// Bit-equality of everything the pass leaves for the synthesis and for the
// next step.
void expectSameTables(const ShiftEngine& fused, const ShiftEngine& sliced, const std::string& where)
{
    const size_t published = static_cast<size_t>(fused.channels) * static_cast<size_t>(fused.bins);
    EXPECT_TRUE(sameBits(fused.binStates, sliced.binStates)) << where << ": bin states";
    EXPECT_TRUE(sameBits(fused.sourceBins, sliced.sourceBins)) << where << ": source bins";
    EXPECT_EQ(std::memcmp(fused.stft.spectra.data(), sliced.stft.spectra.data(), published * sizeof(ComplexBin)), 0)
        << where << ": published spectra";
    EXPECT_TRUE(sameBits(fused.frequencyMap, sliced.frequencyMap)) << where << ": frequency map";
    EXPECT_TRUE(sameBits(fused.peakPoints, sliced.peakPoints)) << where << ": peaks";
    EXPECT_TRUE(sameBits(fused.rawEnergy, sliced.rawEnergy)) << where << ": energies";
    EXPECT_TRUE(sameBits(fused.smoothedEnergy, sliced.smoothedEnergy)) << where << ": curve";
    EXPECT_EQ(std::memcmp(&fused.smootherState, &sliced.smootherState, sizeof(float)), 0) << where << ": smoother";
    EXPECT_TRUE(fused.random == sliced.random) << where << ": random draws";
}

// ---------------------------------------------------------------------------
// Constructed tables: every combination of the per-step switches, both
// channel counts, time ratios on either side of the fused pass's limit (2;
// above it the step distance is drawn at random), and contents that reach
// the fallback and non-finite paths.

enum class Content {
    Spectral,    // random values with a few strong peaks over a weak floor
    Silent,      // all zero: every prediction cancels and falls back
    Patchy,      // zero runs between loud bins: fallbacks next to real predictions
    Overflowing  // magnitudes whose products overflow
};

struct TableCase {
    int32_t channels;
    bool freshAnalysis;
    float pitchRatio;
    float timeRatio;
    Content content;
};

void PrintTo(const TableCase& c, std::ostream* os)
{
    *os << c.channels << " ch, fresh " << c.freshAnalysis << ", ratio " << c.pitchRatio << ", time ratio "
        << c.timeRatio << ", content " << static_cast<int>(c.content);
}

float contentValue(Content content, std::mt19937& g, int32_t bin)
{
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    switch (content) {
    case Content::Spectral:
        return unit(g) * (bin % 37 == 5 ? 30.0f : 0.05f);
    case Content::Silent:
        return 0.0f;
    case Content::Patchy:
        return (bin / 3) % 4 == 0 ? unit(g) * 2.0f : 0.0f;
    case Content::Overflowing:
        return unit(g) * 3e37f;
    }
    return 0.0f;
}

void fillTables(ShiftEngine& e, const TableCase& p)
{
    std::mt19937 g(1234u + static_cast<uint32_t>(p.content));
    const auto rows = static_cast<size_t>(e.channels);
    const auto bins = static_cast<size_t>(e.bins);
    for (size_t c = 0; c < rows; ++c)
        for (size_t k = 0; k < bins; ++k) {
            const auto bin = static_cast<int32_t>(k);
            BinState& s = e.binStates[c * bins + k];
            s.currentRe = contentValue(p.content, g, bin);
            s.currentIm = contentValue(p.content, g, bin);
            s.previousRe = contentValue(p.content, g, bin);
            s.previousIm = contentValue(p.content, g, bin);
            s.outputRe = contentValue(p.content, g, bin);
            s.outputIm = contentValue(p.content, g, bin);
            s.energy = s.currentRe * s.currentRe + s.currentIm * s.currentIm;
            SourceBin& source = e.sourceBins[c * bins + k];
            source.energy = std::fabs(contentValue(p.content, g, bin));
            source.re = contentValue(p.content, g, bin);
            source.im = contentValue(p.content, g, bin);
            e.stft.spectra[c * bins + k] = ComplexBin{contentValue(p.content, g, bin), contentValue(p.content, g, bin)};
        }
    e.step.freshAnalysis = p.freshAnalysis ? 1 : 0;
    e.step.previousAnalysed = 0;
    e.pitchRatio = p.pitchRatio;
    e.step.mappingActive = p.pitchRatio != 1.0f ? 1 : 0;
    e.step.timeRatio = p.timeRatio;
    e.random.seed(42u);
}

class ConstructedPassTest : public ::testing::TestWithParam<TableCase> {};

TEST_P(ConstructedPassTest, FusedPassMatchesTheSlices)
{
    const TableCase& p = GetParam();
    ShiftEngine fused;
    ShiftEngine sliced;
    configureLikeLibrary(fused, p.channels, 8000);
    configureLikeLibrary(sliced, p.channels, 8000);
    fillTables(fused, p);
    copyState(fused, sliced);

    const bool finite = fused.runSpectralPass();
    slicedPass(sliced, scheduleLength(sliced));

    EXPECT_EQ(finite, outputsFinite(sliced)) << "the pass's finiteness verdict";
    if (p.content == Content::Overflowing) {
        // The phase memory is discarded in this case (the driver clears it);
        // only the verdict matters.
        EXPECT_FALSE(finite);
        return;
    }
    EXPECT_TRUE(finite);
    expectSameTables(fused, sliced, "constructed tables");
}

std::vector<TableCase> tableCases()
{
    std::vector<TableCase> cases;
    for (const int32_t channels : {1, 2})
        for (const bool fresh : {true, false})
            for (const float ratio : {1.0f, 1.4983071f, 0.5f, 2.0f})
                for (const float time : {1.0f, 0.25f, 2.0f, 3.0f, 80.0f})
                    for (const Content content : {Content::Spectral, Content::Silent, Content::Patchy})
                        cases.push_back(TableCase{channels, fresh, ratio, time, content});
    for (const int32_t channels : {1, 2})
        cases.push_back(TableCase{channels, true, 1.5f, 1.0f, Content::Overflowing});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Switches, ConstructedPassTest, ::testing::ValuesIn(tableCases()));

// ---------------------------------------------------------------------------
// Real spectra through the driver: every step of a stream, with the driver's
// own switches and slice count, is replayed slice by slice on a copy of the
// engine taken just before it. Chunks of one interval put each step at a
// chunk's first frame, where it feeds nothing new, so the copy's step is its
// analysis, the sliced pass and the synthesis. The driver's slice count
// drives the replay: a count short of the schedule leaves slices out.

struct StreamCase {
    const char* name;
    int32_t channels;
    int32_t rate;
    float pitchRatio;
    bool silenceGap;  // silent steps, the bypass, and a resume from cleared phase memory
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

float streamSample(int32_t channel, int64_t frame, int32_t rate)
{
    const double t = static_cast<double>(frame) / rate;
    const double noise = std::sin(static_cast<double>(frame) * 12.9898 + channel * 78.233) * 43758.5453;
    return static_cast<float>(0.3 * std::sin(engine_test::kTwoPi * (220.0 + 55.0 * channel) * t) +
                              0.2 * std::sin(engine_test::kTwoPi * 1375.0 * t + 0.3 * std::sin(9.0 * t)) +
                              0.02 * (noise - std::floor(noise) - 0.5));
}

class StreamPassTest : public ::testing::TestWithParam<StreamCase> {};

TEST_P(StreamPassTest, EveryDriverStepMatchesTheSlices)
{
    const StreamCase& p = GetParam();
    const StreamGeometry g = ShiftEngine::geometryFor(p.rate);
    ShiftEngine engine;
    ShiftEngine replay;
    configureLikeLibrary(engine, p.channels, p.rate);
    configureLikeLibrary(replay, p.channels, p.rate);
    engine.random.seed(5u);
    engine.pitchRatio = p.pitchRatio;

    PlanarChunk chunk(p.channels, g.interval);
    const int32_t loudSteps = 40;
    // Long enough for the bypass to start (two blocks of silence).
    const int32_t silentSteps = p.silenceGap ? 2 * g.blockLength / g.interval + 4 : 0;
    int kinds[2][2] = {};  // [timeRatio > 2][mappingActive]: step kinds seen
    int64_t frame = 0;
    for (int32_t step = 0; step < 2 * loudSteps + silentSteps; ++step) {
        const bool silent = step >= loudSteps && step < loudSteps + silentSteps;
        for (int32_t c = 0; c < p.channels; ++c)
            for (int32_t j = 0; j < g.interval; ++j)
                chunk.input(c)[static_cast<size_t>(j)] = silent ? 0.0f : streamSample(c, frame + j, p.rate);
        frame += g.interval;

        copyState(engine, replay);
        chunk.process(engine);
        if (engine.step.framesSinceStep != static_cast<uint64_t>(g.interval) || !engine.signalSeen)
            continue;  // bypassed: no step ran

        // The copy's step, with the switches the driver chose.
        replay.step.freshAnalysis = engine.step.freshAnalysis;
        replay.step.previousAnalysed = engine.step.previousAnalysed;
        replay.step.mappingActive = engine.step.mappingActive;
        replay.step.timeRatio = engine.step.timeRatio;
        const auto bins = static_cast<size_t>(replay.bins);
        if (replay.step.freshAnalysis && replay.step.previousAnalysed) {
            for (uint64_t c = 0; c < static_cast<uint64_t>(p.channels); ++c)
                replay.stft.analyse(c, replay.stft.interval);
            for (size_t k = 0; k < static_cast<size_t>(p.channels) * bins; ++k) {
                replay.binStates[k].previousRe = replay.stft.spectra[k].re;
                replay.binStates[k].previousIm = replay.stft.spectra[k].im;
            }
        }
        if (replay.step.freshAnalysis)
            for (uint64_t c = 0; c < static_cast<uint64_t>(p.channels); ++c)
                replay.stft.analyse(c, 0);
        slicedPass(replay, engine.spectralSliceCount);
        for (uint64_t c = 0; c < static_cast<uint64_t>(p.channels); ++c)
            replay.stft.synthesise(c);
        // The driver has read and cleared the chunk's frames since.
        replay.stft.advanceOutput(static_cast<uint64_t>(g.interval));

        const std::string where = "step " + std::to_string(step);
        expectSameTables(engine, replay, where);
        ASSERT_TRUE(sameBits(engine.stft.outputRing, replay.stft.outputRing)) << where << ": output ring";
        ASSERT_FALSE(::testing::Test::HasFailure()) << where;
        ++kinds[engine.step.timeRatio > 2.0f ? 1 : 0][engine.step.mappingActive];
    }
    // The stream reached the fused pass and, at its first step, the pass
    // with a random step distance.
    EXPECT_GT(kinds[0][engine.step.mappingActive], 30);
    EXPECT_GE(kinds[1][engine.step.mappingActive], 1);
}

INSTANTIATE_TEST_SUITE_P(Streams, StreamPassTest,
                         ::testing::Values(StreamCase{"mono8kUp", 1, 8000, 1.3348398f, false},
                                           StreamCase{"stereo8kDown", 2, 8000, 0.5f, false},
                                           StreamCase{"stereo8kIdentity", 2, 8000, 1.0f, false},
                                           StreamCase{"mono8kSilenceGap", 1, 8000, 2.0f, true},
                                           StreamCase{"stereo48kUp", 2, 48000, 1.1892071f, false},
                                           StreamCase{"stereo48kSilenceGap", 2, 48000, 0.7937005f, true}),
                         [](const ::testing::TestParamInfo<StreamCase>& caseInfo) {
                             return std::string(caseInfo.param.name);
                         });

}  // namespace
}  // namespace sorvane
