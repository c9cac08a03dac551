#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "fft/fft.h"
#include "fft_test_helpers.h"

namespace sorvane {
namespace {

using fft_test::directDft;
using fft_test::LongComplex;
using fft_test::nanFilled;
using fft_test::randomFloats;
using fft_test::relativeRmsError;
using fft_test::sameBits;

// Single-precision transforms up to 16384 points land below 2.5e-7. An
// indexing or sign fault gives errors of order one; twiddles or constants
// that lose precision (e.g. a float recurrence) show up above 1e-6.
constexpr double kMaxRelativeRms = 1e-6;

struct Split {
    std::vector<float> re;
    std::vector<float> im;
};

Split randomSplit(uint64_t n, uint64_t seed) { return Split{randomFloats(n, seed), randomFloats(n, seed + 7919)}; }

Split nanSplit(uint64_t n) { return Split{nanFilled(n), nanFilled(n)}; }

// One whole transform: every step of the plan in order, same arrays each time.
void runTransform(ComplexFft& plan, bool inverse, const Split& in, Split& out)
{
    for (const FftStep& step : plan.steps) {
        if (inverse) {
            plan.inverse(step, in.re.data(), in.im.data(), out.re.data(), out.im.data());
        } else {
            plan.forward(step, in.re.data(), in.im.data(), out.re.data(), out.im.data());
        }
    }
}

// Every complex size the STFT uses, plus small and mixed sizes that reach
// each branch of the engine (radix-2 or radix-4 first pass) under each odd
// factor, including m = 1 (N = 3, 5) where the combine alone is the DFT.
const uint64_t kSizes[] = {1,  2,  3,   4,   5,   6,   8,    10,   12,   16,   20,   24,   40,
                           80, 96, 160, 320, 384, 640, 1024, 1280, 1536, 2048, 4096, 8192, 16384};

class ComplexFftDirectionTest : public ::testing::TestWithParam<std::tuple<uint64_t, bool>> {};

TEST_P(ComplexFftDirectionTest, MatchesDirectDftAndLeavesInputUntouched)
{
    const uint64_t n = std::get<0>(GetParam());
    const bool inverse = std::get<1>(GetParam());
    ComplexFft plan;
    plan.resize(n);

    const Split in = randomSplit(n, n);
    const Split original = in;
    Split out = nanSplit(n);
    runTransform(plan, inverse, in, out);

    const LongComplex ref = directDft(in.re, in.im, inverse ? +1 : -1);
    const double error = relativeRmsError(out.re.data(), out.im.data(), ref.re.data(), ref.im.data(), n);
    RecordProperty("relative_rms_error", fft_test::formatError(error));
    EXPECT_LT(error, kMaxRelativeRms);
    EXPECT_TRUE(sameBits(in.re, original.re));
    EXPECT_TRUE(sameBits(in.im, original.im));
}

std::string directionName(const ::testing::TestParamInfo<std::tuple<uint64_t, bool>>& param)
{
    return "N" + std::to_string(std::get<0>(param.param)) + (std::get<1>(param.param) ? "_Inverse" : "_Forward");
}

INSTANTIATE_TEST_SUITE_P(Sizes, ComplexFftDirectionTest,
                         ::testing::Combine(::testing::ValuesIn(kSizes), ::testing::Bool()), directionName);

class ComplexFftRoundTripTest : public ::testing::TestWithParam<uint64_t> {};

TEST_P(ComplexFftRoundTripTest, InverseOfForwardIsNTimesInput)
{
    const uint64_t n = GetParam();
    ComplexFft plan;
    plan.resize(n);

    const Split in = randomSplit(n, 3 * n + 1);
    const Split original = in;
    Split spectrum = nanSplit(n);
    runTransform(plan, false, in, spectrum);
    const Split spectrumCopy = spectrum;
    Split back = nanSplit(n);
    runTransform(plan, true, spectrum, back);

    LongComplex expected{std::vector<long double>(n), std::vector<long double>(n)};
    for (uint64_t i = 0; i < n; ++i) {
        expected.re[i] = static_cast<long double>(n) * in.re[i];
        expected.im[i] = static_cast<long double>(n) * in.im[i];
    }
    const double error = relativeRmsError(back.re.data(), back.im.data(), expected.re.data(), expected.im.data(), n);
    RecordProperty("relative_rms_error", fft_test::formatError(error));
    EXPECT_LT(error, kMaxRelativeRms);
    EXPECT_TRUE(sameBits(in.re, original.re));
    EXPECT_TRUE(sameBits(in.im, original.im));
    EXPECT_TRUE(sameBits(spectrum.re, spectrumCopy.re));
    EXPECT_TRUE(sameBits(spectrum.im, spectrumCopy.im));
}

std::string sizeName(const ::testing::TestParamInfo<uint64_t>& param) { return "N" + std::to_string(param.param); }

INSTANTIATE_TEST_SUITE_P(Sizes, ComplexFftRoundTripTest, ::testing::ValuesIn(kSizes), sizeName);

// The step lists are part of the interface: callers run them one call per
// step, and a p = 3 or 5 plan spreads its sub-transforms over separate
// steps at the offsets of the blocks.
TEST(ComplexFftPlan, StepLists)
{
    using K = FftStepKind;
    struct PlanCase {
        uint64_t n;
        std::vector<FftStep> steps;
    };
    const PlanCase cases[] = {
        {0, {}},
        {1, {{K::WholeTransform, 0}}},
        {2, {{K::WholeTransform, 0}}},
        {16384, {{K::WholeTransform, 0}}},
        {3,
         {{K::SplitBy3, 0},
          {K::FirstSubTransform, 0},
          {K::SubTransform, 1},
          {K::SubTransform, 2},
          {K::ApplyTwiddles, 0},
          {K::Combine3, 0}}},
        {1536,
         {{K::SplitBy3, 0},
          {K::FirstSubTransform, 0},
          {K::SubTransform, 512},
          {K::SubTransform, 1024},
          {K::ApplyTwiddles, 0},
          {K::Combine3, 0}}},
        {5,
         {{K::SplitBy5, 0},
          {K::FirstSubTransform, 0},
          {K::SubTransform, 1},
          {K::SubTransform, 2},
          {K::SubTransform, 3},
          {K::SubTransform, 4},
          {K::ApplyTwiddles, 0},
          {K::Combine5, 0}}},
        {640,
         {{K::SplitBy5, 0},
          {K::FirstSubTransform, 0},
          {K::SubTransform, 128},
          {K::SubTransform, 256},
          {K::SubTransform, 384},
          {K::SubTransform, 512},
          {K::ApplyTwiddles, 0},
          {K::Combine5, 0}}},
    };
    for (const PlanCase& c : cases) {
        SCOPED_TRACE("N = " + std::to_string(c.n));
        ComplexFft plan;
        plan.resize(c.n);
        ASSERT_EQ(plan.stepCount(), c.steps.size());
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            EXPECT_EQ(plan.steps[i].kind, c.steps[i].kind) << "step " << i;
            EXPECT_EQ(plan.steps[i].offset, c.steps[i].offset) << "step " << i;
        }
    }
}

// A plan resized from another size (larger or smaller, another odd factor,
// the power-of-two engine across the scratch gap's threshold) gives the
// bits of a fresh plan: nothing of the old size's tables or buffers
// survives, and the engine's size read back from its scratch is the new one.
TEST(ComplexFftPlan, ResizedPlanGivesTheBitsOfAFreshOne)
{
    struct Case {
        uint64_t from;
        uint64_t to;
    };
    const Case cases[] = {{16384, 96}, {3, 640}, {640, 1536}, {1, 16384}, {1536, 5}, {128, 512}, {1024, 160}, {0, 24}};
    for (const Case& c : cases) {
        SCOPED_TRACE("N = " + std::to_string(c.from) + " then " + std::to_string(c.to));
        ComplexFft fresh;
        fresh.resize(c.to);
        ComplexFft reused;
        reused.resize(c.from);
        reused.resize(c.to);
        ASSERT_EQ(reused.stepCount(), fresh.stepCount());

        const Split in = randomSplit(c.to, 11);
        for (const bool inverse : {false, true}) {
            Split expected = nanSplit(c.to);
            Split got = nanSplit(c.to);
            runTransform(fresh, inverse, in, expected);
            runTransform(reused, inverse, in, got);
            EXPECT_TRUE(sameBits(got.re, expected.re)) << "inverse = " << inverse;
            EXPECT_TRUE(sameBits(got.im, expected.im)) << "inverse = " << inverse;
        }
    }

    ComplexFft emptied;
    emptied.resize(640);
    emptied.resize(0);
    EXPECT_EQ(emptied.stepCount(), 0u);
}

// Each transform's first step rewrites everything later steps read, so steps
// of an abandoned transform leave nothing behind.
TEST(ComplexFftPlan, AbandonedTransformDoesNotAffectTheNextOne)
{
    for (const uint64_t n : {uint64_t{96}, uint64_t{640}}) {
        SCOPED_TRACE("N = " + std::to_string(n));
        ComplexFft fresh;
        fresh.resize(n);
        ComplexFft used;
        used.resize(n);

        const Split other = randomSplit(n, 99);
        Split otherOut = nanSplit(n);
        for (std::size_t i = 0; i + 2 < used.steps.size(); ++i) {
            used.forward(used.steps[i], other.re.data(), other.im.data(), otherOut.re.data(), otherOut.im.data());
        }

        const Split in = randomSplit(n, 5);
        Split expected = nanSplit(n);
        Split got = nanSplit(n);
        runTransform(fresh, true, in, expected);
        runTransform(used, true, in, got);
        EXPECT_TRUE(sameBits(got.re, expected.re));
        EXPECT_TRUE(sameBits(got.im, expected.im));
    }
}

TEST(ComplexFftPlan, UnsupportedOddFactorThrowsAndLeavesNoSteps)
{
    for (const uint64_t n : {uint64_t{7}, uint64_t{9}, uint64_t{36}, uint64_t{120}}) {
        SCOPED_TRACE("N = " + std::to_string(n));
        ComplexFft plan;
        plan.resize(640);
        EXPECT_THROW(plan.resize(n), std::invalid_argument);
        EXPECT_EQ(plan.stepCount(), 0u);
    }
}

}  // namespace
}  // namespace sorvane
