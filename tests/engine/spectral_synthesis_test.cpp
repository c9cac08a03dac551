// Synthesis half of the spectral pass on constructed tables: the nominal
// rotation, resampling at source positions, phase locking across frequency
// and channels, the random step distance, and keeping the current spectrum.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "engine/shift_engine.h"
#include "engine_test_support.h"

namespace sorvane {
namespace {

using engine_test::configureLikeLibrary;
using engine_test::kTwoPi;
using engine_test::outputOf;
using engine_test::phaseDifference;

constexpr int32_t kOverlap = 17;  // round(8192 / 480)

// A stereo 48 kHz engine: N = 8192, H = 480, B = 4096.
class SpectralSynthesisTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        configureLikeLibrary(engine, 2, 48000);
        ASSERT_EQ(engine.bins, 4096);
        B = engine.bins;
        engine.step.timeRatio = 1.0f;
        identityMap();
    }

    BinState& state(int32_t channel, int32_t bin) { return engine.binStates[static_cast<size_t>(channel * B + bin)]; }
    SourceBin& source(int32_t channel, int32_t bin)
    {
        return engine.sourceBins[static_cast<size_t>(channel * B + bin)];
    }
    std::complex<double> output(int32_t channel, int32_t bin) { return outputOf(state(channel, bin)); }

    void identityMap()
    {
        for (int32_t i = 0; i < B; ++i)
            engine.frequencyMap[static_cast<size_t>(i)] = MapEntry{static_cast<float>(i), 1.0f};
    }

    static void setCurrent(BinState& s, std::complex<double> v)
    {
        s.currentRe = static_cast<float>(v.real());
        s.currentIm = static_cast<float>(v.imag());
    }
    static void setOutput(BinState& s, std::complex<double> v)
    {
        s.outputRe = static_cast<float>(v.real());
        s.outputIm = static_cast<float>(v.imag());
    }

    // Both channels carry unit-magnitude input with the linear phase 0.3 k
    // (a delayed impulse), identical source bins with the given energies,
    // and zero outputs: what resampling leaves for a pure-shift map.
    void linearPhaseInput(float energy0, float energy1)
    {
        for (int32_t c = 0; c < engine.channels; ++c)
            for (int32_t k = 0; k < B; ++k) {
                const std::complex<double> v = std::polar(1.0, 0.3 * k);
                setCurrent(state(c, k), v);
                setOutput(state(c, k), 0.0);
                source(c, k) =
                    SourceBin{c == 0 ? energy0 : energy1, static_cast<float>(v.real()), static_cast<float>(v.imag())};
            }
    }

    ShiftEngine engine;
    int32_t B = 0;
};

// ---------------------------------------------------------------------------
// Rotation

// Bin k turns by its nominal advance over one interval, 2 pi H (k + 1/2) / N,
// both its output and its previous value, and only in the channel given. The
// single-precision running rotation drifts by up to about 1e-4 by the top
// bins at 48 kHz; a wrong recurrence or a whole-bin frequency is far off.
TEST_F(SpectralSynthesisTest, RotationTurnsEachBinByItsNominalAdvance)
{
    const std::complex<double> out0(0.5, -0.25);
    const std::complex<double> prev0(2.0, 1.0);
    for (int32_t c = 0; c < 2; ++c)
        for (int32_t k = 0; k < B; ++k) {
            BinState& s = state(c, k);
            s = BinState{0.125f, -0.5f, 2.0f, 1.0f, 0.5f, -0.25f, 3.0f};
        }
    engine.rotateChannel(1);

    constexpr double kTolerance = 2.5e-4;
    for (int32_t k : {0, 1, 2, 17, 1000, 2048, 3333, 4090, 4094, 4095}) {
        const std::complex<double> turn = std::polar(1.0, kTwoPi * 480.0 * (k + 0.5) / 8192.0);
        const BinState& s = state(1, k);
        const std::complex<double> out(s.outputRe, s.outputIm);
        const std::complex<double> prev(s.previousRe, s.previousIm);
        EXPECT_LE(std::abs(out - out0 * turn), kTolerance * std::abs(out0)) << "output, bin " << k;
        EXPECT_LE(std::abs(prev - prev0 * turn), kTolerance * std::abs(prev0)) << "previous, bin " << k;
        EXPECT_EQ(s.currentRe, 0.125f);
        EXPECT_EQ(s.currentIm, -0.5f);
        EXPECT_EQ(s.energy, 3.0f);
        const BinState& untouched = state(0, k);
        EXPECT_EQ(untouched.outputRe, 0.5f);
        EXPECT_EQ(untouched.previousIm, 1.0f);
    }
}

// ---------------------------------------------------------------------------
// Resampling

struct InterpolationCase {
    const char* name;
    double position;  // in bins; B is added when `fromTop`
    bool fromTop;
    double expected;  // X(position) for X[k] = k + 1, zero outside 0 .. B - 1
    bool expectedFromTop;
};

class ResampleInterpolationTest : public SpectralSynthesisTest,
                                  public ::testing::WithParamInterface<InterpolationCase> {};

// Source energies and values are read by linear interpolation; each of the
// two neighbours outside 0 .. B - 1 counts as zero on its own.
TEST_P(ResampleInterpolationTest, ReadsBetweenBinsAndZeroOutside)
{
    const InterpolationCase& p = GetParam();
    const double position = p.position + (p.fromTop ? B : 0);
    const double expected = p.expected + (p.expectedFromTop ? B : 0);
    for (int32_t k = 0; k < B; ++k) {
        BinState& s = state(0, k);
        const auto x = static_cast<float>(k + 1);
        s = BinState{x, -2.0f * x, x, -2.0f * x, 1.0f, 0.0f, x};
    }
    // Channel 1's row follows channel 0's in the table: a read past the top
    // of channel 0 would pick these up.
    for (int32_t k = 0; k < B; ++k)
        state(1, k) = BinState{1e6f, 1e6f, 1e6f, 1e6f, 1e6f, 1e6f, 1e6f};
    for (int32_t i = 0; i < B; ++i)
        engine.frequencyMap[static_cast<size_t>(i)] = MapEntry{static_cast<float>(position), 1.0f};

    engine.resampleChannel(0);

    for (int32_t i : {0, 1, 2000, B - 1}) {
        const SourceBin& s = source(0, i);
        EXPECT_NEAR(s.energy, expected, 1e-3) << "bin " << i;
        EXPECT_NEAR(s.re, expected, 1e-3) << "bin " << i;
        EXPECT_NEAR(s.im, -2.0 * expected, 2e-3) << "bin " << i;
        // Previous equals current, so the output (1 before) is scaled by
        // |z|^2 / E = 5 X^2 / X: the previous value is read the same way.
        EXPECT_NEAR(engine.binStates[static_cast<size_t>(i)].outputRe, 5.0 * expected, 1e-5 * (5.0 * expected) + 1e-6)
            << "bin " << i;
        EXPECT_NEAR(engine.binStates[static_cast<size_t>(i)].outputIm, 0.0, 1e-5 * (5.0 * expected) + 1e-6);
    }
}

INSTANTIATE_TEST_SUITE_P(Positions, ResampleInterpolationTest,
                         ::testing::Values(InterpolationCase{"Inside", 2.25, false, 3.25, false},
                                           InterpolationCase{"OnABin", 7.0, false, 8.0, false},
                                           InterpolationCase{"HalfBelowBinZero", -0.5, false, 0.5, false},
                                           InterpolationCase{"OneBelowBinZero", -1.0, false, 0.0, false},
                                           InterpolationCase{"FarBelow", -1.75, false, 0.0, false},
                                           InterpolationCase{"TopBin", -1.0, true, 0.0, true},
                                           InterpolationCase{"QuarterAboveTopBin", -0.75, true, -0.25 * 4096, true},
                                           InterpolationCase{"JustPastTop", 0.0, true, 0.0, false},
                                           InterpolationCase{"FarPastTop", 1e9, false, 0.0, false}),
                         [](const ::testing::TestParamInfo<InterpolationCase>& param_info) {
                             return param_info.param.name;
                         });

// The output is turned by the input's phase advance at the source position
// and divided by the larger of this step's and the last step's source
// energy: a bin whose source falls quiet does not jump up in level.
TEST_F(SpectralSynthesisTest, ResampleNormalisesByLargerOfNewAndOldEnergy)
{
    struct Case {
        float oldEnergy;
        double expectedMagnitude;  // |z|^2 / max(E, E_old), with E = |z|^2 = 4
    };
    for (const Case& c : {Case{0.0f, 1.0}, Case{1.0f, 1.0}, Case{16.0f, 0.25}}) {
        for (int32_t k = 0; k < B; ++k) {
            // current at phase 0.5, previous at phase 0.2: advance 0.3 rad.
            const std::complex<double> z = std::polar(2.0, 0.5);
            const std::complex<double> y = std::polar(2.0, 0.2);
            BinState& s = state(0, k);
            s = BinState{static_cast<float>(z.real()),
                         static_cast<float>(z.imag()),
                         static_cast<float>(y.real()),
                         static_cast<float>(y.imag()),
                         0.0f,
                         1.0f,
                         4.0f};
            source(0, k).energy = c.oldEnergy;
        }
        engine.resampleChannel(0);
        for (int32_t i : {0, 100, B - 1}) {
            const std::complex<double> expected = std::polar(c.expectedMagnitude, kTwoPi / 4 + 0.3);
            EXPECT_LE(std::abs(output(0, i) - expected), 1e-5) << "old energy " << c.oldEnergy << ", bin " << i;
            EXPECT_NEAR(source(0, i).energy, 4.0f, 1e-5f);
        }
    }
}

// A map gain of zero or less, or not a number, gives the bin zero energy and
// so a zero output in both channels once the phases are locked, while its
// neighbours keep their level.
TEST_F(SpectralSynthesisTest, NonPositiveOrNanGainSilencesTheBin)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (float gain : {0.0f, -0.0f, -1.0f, -1e-30f, nan}) {
        SCOPED_TRACE(::testing::Message() << "gain " << gain);
        for (int32_t c = 0; c < 2; ++c)
            for (int32_t k = 0; k < B; ++k) {
                const std::complex<double> v = std::polar(1.0 + c, 0.3 * k);
                BinState& s = state(c, k);
                setCurrent(s, v);
                s.previousRe = s.currentRe;
                s.previousIm = s.currentIm;
                s.outputRe = 1.0f;
                s.outputIm = 0.5f;
                s.energy = static_cast<float>(std::norm(v));
                source(c, k).energy = 1.0f;  // last step's energy
            }
        identityMap();
        for (int32_t i = 100; i < 110; ++i)
            engine.frequencyMap[static_cast<size_t>(i)].gain = gain;

        engine.resampleChannel(0);
        engine.resampleChannel(1);
        engine.lockPhases(0, B);

        for (int32_t c = 0; c < 2; ++c) {
            for (int32_t i = 100; i < 110; ++i) {
                EXPECT_EQ(source(c, i).energy, 0.0f) << "channel " << c << " bin " << i;
                EXPECT_EQ(output(c, i), std::complex<double>(0.0)) << "channel " << c << " bin " << i;
            }
            EXPECT_NEAR(std::abs(output(c, 99)), 1.0 + c, 1e-4) << "channel " << c;
            EXPECT_NEAR(std::abs(output(c, 110)), 1.0 + c, 1e-4) << "channel " << c;
        }
    }
}

// ---------------------------------------------------------------------------
// Phase locking

// With all outputs zero, the lowest bin with input takes its input's phase
// and each bin above is predicted from its finished lower neighbours plus the
// input's phase step between them, so the output reproduces the input's
// phase relations exactly; magnitudes come from the source energies.
TEST_F(SpectralSynthesisTest, LockingFromZeroReproducesInputPhaseRelations)
{
    linearPhaseInput(4.0f, 1.0f);
    for (int32_t c = 0; c < 2; ++c)
        for (int32_t k = 0; k < 5; ++k) {
            setCurrent(state(c, k), 0.0);
            source(c, k) = SourceBin{0.0f, 0.0f, 0.0f};
        }
    for (int32_t m = 0; m < 8; ++m)  // the eight slices of the schedule
        engine.lockPhases(m * B / 8, (m + 1) * B / 8);

    for (int32_t k = 0; k < 5; ++k)
        EXPECT_EQ(output(0, k), std::complex<double>(0.0)) << "bin " << k;
    for (int32_t k = 5; k < B; ++k) {
        const std::complex<double> expected = std::polar(1.0, 0.3 * k);
        ASSERT_NEAR(phaseDifference(output(0, k), expected), 0.0, 1e-3) << "bin " << k;
        ASSERT_NEAR(std::abs(output(0, k)), 2.0, 1e-4) << "bin " << k;
        ASSERT_NEAR(phaseDifference(output(1, k), expected), 0.0, 1e-3) << "bin " << k;
        ASSERT_NEAR(std::abs(output(1, k)), 1.0, 1e-4) << "bin " << k;
    }
}

struct NeighbourCase {
    const char* name;
    int32_t lead;         // channel with the larger source energy
    int32_t bin;          // bin locked, relative to B when negative
    int32_t pokeChannel;  // the one non-zero output value
    int32_t pokeBin;      // relative to B when negative
    bool used;            // whether that value is one of the bin's neighbours
};

class LockNeighbourTest : public SpectralSynthesisTest, public ::testing::WithParamInterface<NeighbourCase> {};

// Which output values a bin's prediction reads: bins 1 and `overlap` either
// side within its own channel's row, none outside 0 .. B - 1. The one
// non-zero output carries phase 0.3 j + 1.5; read as a neighbour it gives
// the locked bin phase 0.3 i + 1.5, otherwise the bin falls back to its own
// input phase 0.3 i. Tables are channel-major, so a neighbour read past
// either end of a row would land in the other channel's row.
TEST_P(LockNeighbourTest, PredictionReadsOnlyNeighboursInsideTheRow)
{
    const NeighbourCase& p = GetParam();
    const auto wrap = [this](int32_t k) { return k < 0 ? B + k : k; };
    const int32_t i = wrap(p.bin);
    const int32_t j = wrap(p.pokeBin);
    linearPhaseInput(p.lead == 0 ? 2.0f : 1.0f, p.lead == 0 ? 1.0f : 2.0f);
    setOutput(state(p.pokeChannel, j), std::polar(1.0, 0.3 * j + 1.5));

    engine.lockPhases(i, i + 1);

    const double expectedPhase = 0.3 * i + (p.used ? 1.5 : 0.0);
    EXPECT_NEAR(phaseDifference(output(p.lead, i), std::polar(1.0, expectedPhase)), 0.0, 1e-3);
    EXPECT_NEAR(std::abs(output(p.lead, i)), std::sqrt(2.0), 1e-4);
}

INSTANTIATE_TEST_SUITE_P(Edges, LockNeighbourTest,
                         ::testing::Values(NeighbourCase{"BinZeroUsesUpper", 0, 0, 0, 1, true},
                                           NeighbourCase{"BinZeroUsesFarUpper", 0, 0, 0, kOverlap, true},
                                           NeighbourCase{"BinZeroIgnoresNonNeighbour", 0, 0, 0, 2, false},
                                           NeighbourCase{"BinZeroHasNoLower", 1, 0, 0, -1, false},
                                           NeighbourCase{"BinZeroHasNoFarLower", 1, 0, 0, -kOverlap, false},
                                           NeighbourCase{"InteriorUsesLower", 1, 16, 1, 15, true},
                                           NeighbourCase{"NoFarLowerBelowOverlap", 1, kOverlap - 1, 0, -1, false},
                                           NeighbourCase{"FarLowerFromOverlapOn", 1, kOverlap, 1, 0, true},
                                           NeighbourCase{"TopBinUsesLower", 0, -1, 0, -2, true},
                                           NeighbourCase{"TopBinUsesFarLower", 0, -1, 0, -1 - kOverlap, true},
                                           NeighbourCase{"TopBinHasNoUpper", 0, -1, 1, 0, false},
                                           NeighbourCase{"NoFarUpperWithinOverlapOfTop", 0, -kOverlap, 1, 0, false},
                                           NeighbourCase{"FarUpperBelowThat", 0, -kOverlap - 1, 0, -1, true},
                                           NeighbourCase{"SecondHighestUsesUpper", 0, -2, 0, -1, true},
                                           NeighbourCase{"OtherChannelIsNotANeighbour", 0, 100, 1, 99, false}),
                         [](const ::testing::TestParamInfo<NeighbourCase>& param_info) {
                             return param_info.param.name;
                         });

struct LeadCase {
    const char* name;
    float energy0;
    float energy1;
    int32_t lead;
};

class LockLeadTest : public SpectralSynthesisTest, public ::testing::WithParamInterface<LeadCase> {};

// The louder channel is predicted; the other follows it with the input's
// phase difference between the channels; a tie goes to channel 0. Channel 0
// has input phase 0 and a lower neighbour at phase 1.5, channel 1 input phase
// 0.7 and no neighbours: led by channel 0 the bin comes out at 1.5 and 2.2,
// led by channel 1 at 0 and 0.7.
TEST_P(LockLeadTest, LouderChannelLeadsAndTiesGoToChannelZero)
{
    const LeadCase& p = GetParam();
    const std::complex<double> input[2] = {1.0, std::polar(1.0, 0.7)};
    for (int32_t c = 0; c < 2; ++c)
        for (int32_t k = 0; k < B; ++k) {
            setCurrent(state(c, k), input[c]);
            setOutput(state(c, k), 0.0);
            source(c, k) = SourceBin{c == 0 ? p.energy0 : p.energy1, static_cast<float>(input[c].real()),
                                     static_cast<float>(input[c].imag())};
        }
    setOutput(state(0, 99), std::polar(1.0, 1.5));

    engine.lockPhases(100, 101);

    const double phase0 = p.lead == 0 ? 1.5 : 0.0;
    EXPECT_NEAR(phaseDifference(output(0, 100), std::polar(1.0, phase0)), 0.0, 1e-3);
    EXPECT_NEAR(phaseDifference(output(1, 100), std::polar(1.0, phase0 + 0.7)), 0.0, 1e-3);
    EXPECT_NEAR(std::abs(output(0, 100)), std::sqrt(p.energy0), 1e-4);
    EXPECT_NEAR(std::abs(output(1, 100)), std::sqrt(p.energy1), 1e-4);
}

INSTANTIATE_TEST_SUITE_P(Energies, LockLeadTest,
                         ::testing::Values(LeadCase{"Tie", 1.0f, 1.0f, 0},
                                           LeadCase{"ChannelOneBarelyLouder", 1.0f, 0x1.000002p0f, 1},
                                           LeadCase{"ChannelZeroBarelyLouder", 0x1.000002p0f, 1.0f, 0},
                                           LeadCase{"ChannelOneLouder", 1.0f, 4.0f, 1},
                                           LeadCase{"ChannelZeroLouder", 4.0f, 1.0f, 0}),
                         [](const ::testing::TestParamInfo<LeadCase>& param_info) { return param_info.param.name; });

// Two identical channels come out identical (up to rounding) through a whole
// step's pass with a moving map: the follower's phase difference is real.
TEST_F(SpectralSynthesisTest, IdenticalChannelsGetIdenticalOutputs)
{
    std::mt19937 generator(7u);
    const auto uniform = [&generator]() { return static_cast<double>(generator() >> 8) * 0x1p-24; };
    for (int32_t k = 0; k < B; ++k) {
        // A few strong partials over a quiet floor, with arbitrary phases.
        // The floor stays well above the 1e-15 fallback floors of the follower.
        const double level = (k % 97 == 40 || k % 97 == 41) ? 1.0 : 0.05 + 0.05 * uniform();
        const std::complex<double> current = std::polar(level, kTwoPi * uniform());
        const std::complex<double> previous = std::polar(level, kTwoPi * uniform());
        const std::complex<double> out = std::polar(level, kTwoPi * uniform());
        for (int32_t c = 0; c < 2; ++c) {
            BinState& s = state(c, k);
            setCurrent(s, current);
            s.previousRe = static_cast<float>(previous.real());
            s.previousIm = static_cast<float>(previous.imag());
            setOutput(s, out);
        }
    }
    engine.pitchRatio = 1.3f;
    engine.step.freshAnalysis = 1;
    engine.step.mappingActive = 1;
    engine.step.timeRatio = 1.0f;
    engine.spectralSliceCount = 18;
    for (uint64_t s = 0; s < engine.spectralSliceCount; ++s)
        engine.processSpectrum(s);

    ASSERT_FALSE(engine.peakPoints.empty());
    double loudest = 0.0;
    for (int32_t k = 0; k < B; ++k) {
        loudest = std::max(loudest, std::abs(output(0, k)));
        ASSERT_LE(std::abs(output(0, k) - output(1, k)), 1e-5 * (std::abs(output(0, k)) + 1e-6)) << "bin " << k;
    }
    EXPECT_GT(loudest, 0.5);
}

// ---------------------------------------------------------------------------
// Step distance and random draws

struct DistanceCase {
    const char* name;
    float timeRatio;
    bool draws;
    float low;  // returned value when not drawing; else the range [low, high)
    float high;
};

class StepDistanceTest : public ::testing::TestWithParam<DistanceCase> {};

// Up to a timeRatio of 2 the distance is max(0.5, timeRatio) and nothing is
// drawn; above 2 every call draws exactly one number and spreads the
// distance evenly over [4 - m, m), whose mean is always 2.
TEST_P(StepDistanceTest, DrawsOnlyAboveTwoAndSpreadsOverRange)
{
    const DistanceCase& p = GetParam();
    ShiftEngine engine;
    engine.random.seed(2024u);
    engine.step.timeRatio = p.timeRatio;
    std::mt19937 copy = engine.random;

    constexpr int kCalls = 20000;
    if (!p.draws) {
        for (int n = 0; n < 100; ++n)
            ASSERT_EQ(engine.drawStepDistance(), p.low);
        EXPECT_TRUE(engine.random == copy) << "no number may be drawn";
        return;
    }
    double sum = 0.0;
    float lowest = std::numeric_limits<float>::infinity();
    float highest = -lowest;
    for (int n = 0; n < kCalls; ++n) {
        const float u = engine.drawStepDistance();
        if (n < 50) {
            copy.discard(1);
            ASSERT_TRUE(engine.random == copy) << "call " << n << " must draw exactly one number";
        }
        // [4 - m, m) before rounding; the float result may round up to m.
        ASSERT_GE(u, p.low);
        ASSERT_LE(u, p.high);
        sum += u;
        lowest = std::min(lowest, u);
        highest = std::max(highest, u);
    }
    const double span = static_cast<double>(p.high) - static_cast<double>(p.low);
    EXPECT_LT(lowest, p.low + 0.01 * span);
    EXPECT_GT(highest, p.high - 0.01 * span);
    EXPECT_NEAR(sum / kCalls, 2.0, std::max(5.0 * span / std::sqrt(12.0 * kCalls), 1e-6));
}

INSTANTIATE_TEST_SUITE_P(
    Ratios, StepDistanceTest,
    ::testing::Values(DistanceCase{"Zero", 0.0f, false, 0.5f, 0.5f},
                      DistanceCase{"BelowHalf", 0.25f, false, 0.5f, 0.5f}, DistanceCase{"One", 1.0f, false, 1.0f, 1.0f},
                      DistanceCase{"Two", 2.0f, false, 2.0f, 2.0f},
                      DistanceCase{"JustAboveTwo", 0x1.000002p1f, true, 0x1.fffffcp0f, 0x1.000002p1f},
                      DistanceCase{"Three", 3.0f, true, 1.0f, 3.0f},
                      DistanceCase{"AfterSilence", 7.5f, true, -3.5f, 7.5f},
                      DistanceCase{"FirstStepAt48kHz", 480.0f, true, -476.0f, 480.0f}),
    [](const ::testing::TestParamInfo<DistanceCase>& param_info) { return param_info.param.name; });

struct DrawCountCase {
    const char* name;
    float timeRatio;
    int32_t first;  // relative to B when negative
    int32_t end;    // relative to B when not positive
    uint64_t draws;
};

class LockDrawCountTest : public SpectralSynthesisTest, public ::testing::WithParamInterface<DrawCountCase> {};

// Phase locking draws one distance for the lower and one for the upper
// neighbours of every bin that has them: 2 per interior bin, 1 at each end,
// none while timeRatio is 2 or less.
TEST_P(LockDrawCountTest, DrawsTwoNumbersPerInteriorBin)
{
    const DrawCountCase& p = GetParam();
    const int32_t first = p.first < 0 ? B + p.first : p.first;
    const int32_t end = p.end <= 0 ? B + p.end : p.end;
    linearPhaseInput(1.0f, 1.0f);
    engine.step.timeRatio = p.timeRatio;
    engine.random.seed(5u);
    std::mt19937 copy = engine.random;

    engine.lockPhases(first, end);

    copy.discard(p.draws);
    EXPECT_TRUE(engine.random == copy);
    if (p.draws > 0) {
        copy.discard(1);
        EXPECT_FALSE(engine.random == copy);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, LockDrawCountTest,
    ::testing::Values(DrawCountCase{"WholeRowAtTwo", 2.0f, 0, 0, 0}, DrawCountCase{"WholeRowAtOne", 1.0f, 0, 0, 0},
                      DrawCountCase{"WholeRowAtThree", 3.0f, 0, 0, 2 * 4096 - 2},
                      DrawCountCase{"InteriorSlice", 3.0f, 512, 1024, 2 * 512},
                      DrawCountCase{"BinZeroOnly", 480.0f, 0, 1, 1}, DrawCountCase{"TopBinOnly", 480.0f, -1, 0, 1}),
    [](const ::testing::TestParamInfo<DrawCountCase>& param_info) { return param_info.param.name; });

// ---------------------------------------------------------------------------
// Keep current

// Every channel's previous values become its current values; nothing else
// changes.
TEST_F(SpectralSynthesisTest, KeepCurrentCopiesEveryChannel)
{
    for (int32_t c = 0; c < 2; ++c)
        for (int32_t k = 0; k < B; ++k) {
            const auto x = static_cast<float>(c * B + k);
            state(c, k) = BinState{x, -x, 7.0f, 7.0f, 0.5f * x, 2.0f, 3.0f};
        }
    engine.keepCurrentAsPrevious();
    for (int32_t c = 0; c < 2; ++c)
        for (int32_t k = 0; k < B; ++k) {
            const auto x = static_cast<float>(c * B + k);
            const BinState& s = state(c, k);
            ASSERT_EQ(s.previousRe, x) << "channel " << c << " bin " << k;
            ASSERT_EQ(s.previousIm, -x) << "channel " << c << " bin " << k;
            ASSERT_EQ(s.currentRe, x);
            ASSERT_EQ(s.currentIm, -x);
            ASSERT_EQ(s.outputRe, 0.5f * x);
            ASSERT_EQ(s.outputIm, 2.0f);
            ASSERT_EQ(s.energy, 3.0f);
        }
}

}  // namespace
}  // namespace sorvane
