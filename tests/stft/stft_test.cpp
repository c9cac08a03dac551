// Transform-size rule, configured geometry, and the state reset leaves.
#include "stft/stft.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "stft_test_support.h"

namespace sorvane {
namespace {

using testing::configureLikeEngine;
using testing::EngineGeometry;
using testing::engineGeometry;

struct SizeCase {
    uint64_t blockLength;
    uint64_t fftSize;
};

// 400: ceil(100 / 16) = 7 is rounded up to 8.
TEST(ChooseFftSize, MatchesTheRuleForSmallAndBoundaryBlocks)
{
    // The result is not the smallest size of the allowed form for every block: 129 expects 192
    // although 160 = 4 * 8 * 5 would also cover it, and 65 expects 128 although 80 would.
    const SizeCase cases[] = {
        {1, 4},   {2, 4},    {3, 4},     {4, 4},     {5, 8},     {17, 32},
        {64, 64}, {65, 128}, {129, 192}, {300, 320}, {400, 512}, {513, 640},
    };
    for (const SizeCase& c : cases) {
        EXPECT_EQ(chooseFftSize(c.blockLength), c.fftSize) << "blockLength " << c.blockLength;
    }
}

// Every block length the rule can see: N covers the block, is 4 * 2^k * q
// with q in {1, 2, 3, 4, 5, 6, 8} (so N / 2 never has a factor 7), and stays
// below twice the block.
TEST(ChooseFftSize, IsAlwaysACoveringSizeWithFactorsTwoThreeFive)
{
    // The upper bound lies above the longest engine block listed for these suites, 30720 at 192000
    // Hz. ASSERT ends the sweep at the first bad length instead of reporting thousands.
    for (uint64_t b = 1; b <= 40000; ++b) {
        const uint64_t n = chooseFftSize(b);
        ASSERT_GE(n, b) << "blockLength " << b;
        ASSERT_EQ(n % 4, 0u) << "blockLength " << b;
        uint64_t q = n / 4;
        // Halving stops at 8 or below, so a power of two ends at 8 and not at 1: n = 320 goes 80,
        // 40, 20, 10, 5 and passes, while a factor 7 (n = 448: 112, 56, 28, 14, 7) or an odd value
        // above 8 fails the check.
        while (q % 2 == 0 && q > 8) {
            q /= 2;
        }
        ASSERT_TRUE(q == 1 || q == 2 || q == 3 || q == 4 || q == 5 || q == 6 || q == 8)
            << "blockLength " << b << " -> " << n;
        // Blocks 1 and 2 get the minimum size 4, which is not below twice the block, hence the
        // exception.
        ASSERT_TRUE(n < 2 * b || n == 4) << "blockLength " << b << " -> " << n;
    }
}

// Expected results for one rate; the block length and interval come from engineGeometry, so the
// two tables must agree.
struct GeometryCase {
    uint64_t sampleRate;
    uint64_t fftSize;
    uint64_t binCount;
    uint64_t inputRingLength;
};

class EngineGeometryTest : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(EngineGeometryTest, ConfigureSizesEveryArray)
{
    const GeometryCase& expected = GetParam();
    const EngineGeometry g = engineGeometry(expected.sampleRate);
    // Two channels double the rings and spectra but leave the window sums, windows and time buffer
    // at one row, which a single channel could not show.
    for (uint64_t channels : {uint64_t{1}, uint64_t{2}}) {
        SCOPED_TRACE(channels);
        Stft stft;
        stft.configure(channels, channels, g.blockLength, stftExtraInput(g.interval));
        EXPECT_EQ(stft.blockLength, g.blockLength);
        EXPECT_EQ(stft.fftSize, expected.fftSize);
        EXPECT_EQ(stft.binCount, expected.binCount);
        EXPECT_EQ(stft.inputRingLength, expected.inputRingLength);
        EXPECT_EQ(stft.inChannels, channels);
        EXPECT_EQ(stft.outChannels, channels);
        EXPECT_EQ(stft.inputRing.size(), channels * expected.inputRingLength);
        EXPECT_EQ(stft.outputRing.size(), channels * g.blockLength);
        // One row serves all channels, because every channel is overlapped with the same windows.
        EXPECT_EQ(stft.windowSumRing.size(), g.blockLength);
        EXPECT_EQ(stft.spectra.size(), channels * expected.binCount);
        EXPECT_EQ(stft.timeBuffer.size(), expected.fftSize);
        // The windows span the block, not the transform: at 44100 Hz that is 7056 values against
        // an fftSize of 8192.
        EXPECT_EQ(stft.analysisWindow.size(), g.blockLength);
        EXPECT_EQ(stft.synthesisWindow.size(), g.blockLength);
    }
}

// The last column is blockLength + interval + 1, for example 7056 + 441 + 1 = 7498 at 44100 Hz,
// and binCount is fftSize / 2. Only 8000 Hz has a transform exactly as long as its block.
INSTANTIATE_TEST_SUITE_P(SampleRates, EngineGeometryTest,
                         ::testing::Values(GeometryCase{8000, 1280, 640, 1361}, GeometryCase{11025, 2048, 1024, 1875},
                                           GeometryCase{22050, 4096, 2048, 3749}, GeometryCase{44100, 8192, 4096, 7498},
                                           GeometryCase{48000, 8192, 4096, 8161},
                                           GeometryCase{96000, 16384, 8192, 16321},
                                           GeometryCase{192000, 32768, 16384, 32641}),
                         [](const ::testing::TestParamInfo<GeometryCase>& param) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, and they must be unique within the suite.
                             return std::to_string(param.param.sampleRate) + "Hz";
                         });

TEST(StftConfigure, UnequalChannelCountsSizeRingsSeparatelyAndSpectraForTheLarger)
{
    Stft stft;
    // A block of 300 gives fftSize 320 and so 160 bins; the input ring holds 300 + 21 samples per
    // channel.
    stft.configure(1, 2, 300, 21);
    EXPECT_EQ(stft.inputRing.size(), 321u);
    EXPECT_EQ(stft.outputRing.size(), 600u);
    EXPECT_EQ(stft.spectra.size(), 2u * 160u);
    // Configuring the same object again must also shrink arrays: the output ring goes from 600
    // back to 300.
    stft.configure(2, 1, 300, 21);
    EXPECT_EQ(stft.inputRing.size(), 642u);
    EXPECT_EQ(stft.outputRing.size(), 300u);
    EXPECT_EQ(stft.spectra.size(), 2u * 160u);
}

// The parameter is a sample rate in Hz and must be one that engineGeometry lists.
class StftResetTest : public ::testing::TestWithParam<uint64_t> {};

// Reset must clear whatever processing left behind, not just rely on
// configure's zeros: the state is dirtied before the second reset.
TEST_P(StftResetTest, ClearsPositionsRingsAndSpectra)
{
    const EngineGeometry g = engineGeometry(GetParam());
    Stft stft;
    configureLikeEngine(stft, 2, g);
    std::fill(stft.inputRing.begin(), stft.inputRing.end(), 0.25f);
    std::fill(stft.outputRing.begin(), stft.outputRing.end(), -0.5f);
    std::fill(stft.spectra.begin(), stft.spectra.end(), ComplexBin{1.0f, -1.0f});
    std::fill(stft.windowSumRing.begin(), stft.windowSumRing.end(), 3.0f);
    // Both values differ from what reset must leave, 1280 and 80 at the lowest rate, so a position
    // left untouched is caught.
    stft.inputPos = 7;
    stft.outputPos = 11;

    stft.reset(kFirstBlockWindowWeight);

    // A full block of zeroed history lies before this position, so the first analysis has a
    // complete block to read.
    EXPECT_EQ(stft.inputPos, g.blockLength);
    EXPECT_EQ(stft.outputPos, g.interval);
    EXPECT_TRUE(std::all_of(stft.inputRing.begin(), stft.inputRing.end(), [](float v) { return v == 0.0f; }));
    EXPECT_TRUE(std::all_of(stft.outputRing.begin(), stft.outputRing.end(), [](float v) { return v == 0.0f; }));
    EXPECT_TRUE(std::all_of(stft.spectra.begin(), stft.spectra.end(),
                            [](ComplexBin b) { return b.re == 0.0f && b.im == 0.0f; }));
    // Only the entries below `interval` hold the bare floor; the rest are prefilled according to
    // the weight passed to reset. The floor keeps readOutput's division at 0 / 1e-30 = 0 where a
    // zero sum would give NaN.
    for (uint64_t i = 0; i < g.interval; ++i) {
        ASSERT_EQ(stft.windowSumRing[i], 1e-30f) << "entry " << i;
    }
}

// From `interval` on, entry p holds scale * fftSize * (the window products
// at p, p + interval, ... below the block) + 1e-30: the sums that blocks
// started 0, 1, 2, ... intervals before position 0 would have left. The
// reference is summed independently, in double.
TEST_P(StftResetTest, PrefillsSteadyStateWindowSumsScaled)
{
    const EngineGeometry g = engineGeometry(GetParam());
    // Scale 0 removes the products and leaves the 1e-30 floor alone; the tolerance below is
    // relative, so that tiny value is still checked.
    for (float scale : {0.1f, 1.0f, 0.0f}) {
        SCOPED_TRACE(scale);
        Stft stft;
        configureLikeEngine(stft, 1, g);
        stft.reset(scale);
        const double n = static_cast<double>(stft.fftSize);
        for (uint64_t p = g.interval; p < g.blockLength; ++p) {
            double products = 0.0;
            // At 8000 Hz, p = 80 sums the 15 products at 80, 160, ..., 1200, while p = 1200 has
            // just one.
            for (uint64_t j = p; j < g.blockLength; j += g.interval) {
                products += static_cast<double>(stft.synthesisWindow[j]) * static_cast<double>(stft.analysisWindow[j]);
            }
            const double expected = static_cast<double>(scale) * n * products + 1e-30;
            ASSERT_NEAR(stft.windowSumRing[p], expected, expected * 2e-6) << "entry " << p;
        }
    }
}

// 11025 Hz is the uneven case: 1764 = 16 * 110 + 4, so some residue classes have one entry more
// than others.
INSTANTIATE_TEST_SUITE_P(SampleRates, StftResetTest, ::testing::Values(8000, 11025, 44100, 48000),
                         [](const ::testing::TestParamInfo<uint64_t>& param) {
                             return std::to_string(param.param) + "Hz";
                         });

// At 44100 Hz a whole residue class lies from `interval` on, so that entry
// is 0.1 * 8192 * 1; the last interval is reached only by one block's tail.
TEST(StftReset, WindowSumFiguresAt44100Hz)
{
    const EngineGeometry g = engineGeometry(44100);
    Stft stft;
    // No reset call follows, so the figures below describe the state that configuring like the
    // engine leaves.
    configureLikeEngine(stft, 1, g);
    // The sum runs over 441, 882, ..., 6615 and omits only index 0, where the window is about
    // 1e-10, so the products still add up to 1 within the tolerance.
    EXPECT_NEAR(stft.windowSumRing[g.interval], 819.2f, 819.2f * 1e-6f);
    for (uint64_t p = g.blockLength - g.interval; p < g.blockLength; ++p) {
        ASSERT_LT(stft.windowSumRing[p], 1e-8f) << "entry " << p;
        // The sums must stay above zero because readOutput divides by them.
        ASSERT_GT(stft.windowSumRing[p], 0.0f) << "entry " << p;
    }
}

}  // namespace
}  // namespace sorvane
