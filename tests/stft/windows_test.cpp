// The Bessel series and the normalised Kaiser windows with their peaks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "stft/stft.h"
#include "stft_test_support.h"

namespace sorvane {
namespace {

using testing::configureLikeEngine;
using testing::EngineGeometry;
using testing::engineGeometry;

struct BesselCase {
    double x;
    double expected;
    double tolerance;
};

// Small arguments pin the stopping rule: the series stops before the first
// term of 1e-4 or less, so these are partial sums, short of the true I0
// (0.03: 1.0002250127, 1: 1.2660658778, 2.5: 3.2898391441). Large arguments
// are compared with the true I0: the absolute stop leaves an error below
// 1e-4, a stop relative to the sum would miss by many orders more.
TEST(BesselI0, FollowsTheSeriesAndItsAbsoluteStop)
{
    const BesselCase cases[] = {
        {0.01, 1.0, 0.0},  // second term 2.5e-5 is not added
        {0.03, 1.000225, 1e-15},
        {1.0, 1.2660590277777778, 1e-15},
        {2.5, 3.2898101558287938, 1e-15},
        {10.0, 2815.7166284662545, 1e-4},
        {24.9707, 5611144051.304112, 2e-4},
        {40.0, 1.48947747934199e16, 1.48947747934199e16 * 1e-13},
    };
    for (const BesselCase& c : cases) {
        EXPECT_NEAR(besselI0(c.x), c.expected, c.tolerance) << "x = " << c.x;
    }
}

TEST(BesselI0, IsExactlyOneAtZero) { EXPECT_EQ(besselI0(0.0), 1.0); }

struct WindowCase {
    uint64_t blockLength;
    uint64_t interval;
    double beta;  // Kaiser beta expected for blockLength / interval
};

std::ostream& operator<<(std::ostream& out, const WindowCase& c)
{
    return out << "block " << c.blockLength << ", interval " << c.interval;
}

class WindowTest : public ::testing::TestWithParam<WindowCase> {
protected:
    void SetUp() override
    {
        const WindowCase& c = GetParam();
        configureLikeEngine(stft, 1, c.blockLength, c.interval);
    }
    Stft stft;
};

TEST_P(WindowTest, EachResidueClassHasUnitSumOfSquares)
{
    const WindowCase& c = GetParam();
    double worst = 0.0;
    for (uint64_t r = 0; r < c.interval; ++r) {
        double squares = 0.0;
        for (uint64_t j = r; j < c.blockLength; j += c.interval) {
            squares += static_cast<double>(stft.synthesisWindow[j]) * static_cast<double>(stft.synthesisWindow[j]);
        }
        worst = std::max(worst, std::fabs(squares - 1.0));
    }
    EXPECT_LT(worst, 5e-7);
}

TEST_P(WindowTest, AnalysisEqualsSynthesisAndBothPeakAtTheCentre)
{
    const WindowCase& c = GetParam();
    EXPECT_EQ(stft.analysisWindow, stft.synthesisWindow);
    EXPECT_EQ(stft.analysisPeak, c.blockLength / 2);
    EXPECT_EQ(stft.synthesisPeak, c.blockLength / 2);
    const auto largest = std::max_element(stft.synthesisWindow.begin(), stft.synthesisWindow.end());
    EXPECT_EQ(static_cast<uint64_t>(largest - stft.synthesisWindow.begin()), c.blockLength / 2);
    EXPECT_GT(stft.synthesisWindow.front(), 0.0f);
    EXPECT_GT(stft.synthesisWindow.back(), 0.0f);
}

// Normalisation scales a whole residue class by one factor, so within the
// class of the centre the window keeps its Kaiser shape exactly:
// w[centre + m * interval] / w[centre] = I0(beta sqrt(1 - t^2)) / I0(beta).
// This pins beta (and with it the lobe-width formula) and the sample grid.
TEST_P(WindowTest, CentreClassKeepsTheKaiserShape)
{
    const WindowCase& c = GetParam();
    const uint64_t centre = c.blockLength / 2;
    const double peak = static_cast<double>(stft.synthesisWindow[centre]);
    // Odd blocks sit on the symmetric grid (2n + 1) / B - 1, even ones on 2n / B - 1.
    const double start = static_cast<double>(c.blockLength % 2);
    for (uint64_t n = centre % c.interval; n < c.blockLength; n += c.interval) {
        const double t = (start + 2.0 * static_cast<double>(n)) / static_cast<double>(c.blockLength) - 1.0;
        const double expected = besselI0(c.beta * std::sqrt(1.0 - t * t)) / besselI0(c.beta);
        const double actual = static_cast<double>(stft.synthesisWindow[n]) / peak;
        EXPECT_NEAR(actual, expected, expected * 2e-4) << "n = " << n << ", t = " << t;
    }
}

INSTANTIATE_TEST_SUITE_P(Geometries, WindowTest,
                         ::testing::Values(WindowCase{1280, 80, 24.9707},     // 8000 Hz, fftSize = block
                                           WindowCase{1764, 110, 25.0281},    // 11025 Hz, R = 16.0364
                                           WindowCase{3528, 220, 25.0281},    // 22050 Hz
                                           WindowCase{7056, 441, 24.9707},    // 44100 Hz
                                           WindowCase{7680, 480, 24.9707},    // 48000 Hz
                                           WindowCase{30720, 1920, 24.9707},  // 192000 Hz
                                           WindowCase{1281, 80, 24.9904},     // odd block, R = 16.0125
                                           WindowCase{300, 75, 5.7356}),      // low overlap, R = 4
                         [](const ::testing::TestParamInfo<WindowCase>& param) {
                             return std::to_string(param.param.blockLength) + "_" +
                                    std::to_string(param.param.interval);
                         });

// The engine's figures at R = 16: 0.5929 at the peak, and before
// normalisation 1 / I0(beta) at n = 0, which the centre-class ratio keeps.
TEST(Windows, PeakValueAndEdgeAtRatioSixteen)
{
    const EngineGeometry g = engineGeometry(44100);
    Stft stft;
    configureLikeEngine(stft, 1, g);
    EXPECT_NEAR(stft.synthesisWindow[g.blockLength / 2], 0.5929f, 5e-5f);
    const double edge =
        static_cast<double>(stft.synthesisWindow[0]) / static_cast<double>(stft.synthesisWindow[g.blockLength / 2]);
    EXPECT_NEAR(edge, 1.78e-10, 0.01e-10);
}

// With interval = block the lobe-width floor gives beta = 0: every value is
// exactly 1, so each is an equal maximum and only a strictly greater value
// may move a peak off the centre candidate.
TEST(Windows, EqualMaximaKeepTheCentrePeak)
{
    for (uint64_t block : {uint64_t{8}, uint64_t{9}, uint64_t{300}}) {
        Stft stft;
        stft.configure(1, 1, block, block + 1);
        stft.setInterval(block);
        ASSERT_TRUE(
            std::all_of(stft.synthesisWindow.begin(), stft.synthesisWindow.end(), [](float v) { return v == 1.0f; }))
            << "block " << block;
        EXPECT_EQ(stft.analysisPeak, block / 2) << "block " << block;
        EXPECT_EQ(stft.synthesisPeak, block / 2) << "block " << block;
    }
}

}  // namespace
}  // namespace sorvane
