#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "fft/fft.h"
#include "fft_test_helpers.h"

namespace sorvane {
namespace {

using fft_test::kPi;
using fft_test::nanFilled;
using fft_test::randomFloats;
using fft_test::relativeRmsError;
using fft_test::sameBits;

// Each entry comes from a float angle, so it may sit up to half an ulp of the
// angle (2.4e-7 near 3*pi/2) away from the exact root of unity, but no more.
TEST(PowerOfTwoFft, TwiddlesAreForwardRootsOfUnity)
{
    const uint64_t m = 16384;
    PowerOfTwoFft fft;
    fft.resize(m);
    for (std::size_t k = 0; k < fft.twiddles.size(); ++k) {
        const long double angle = -2.0L * kPi * static_cast<long double>(k) / m;
        ASSERT_NEAR(fft.twiddles[k].re, static_cast<double>(std::cos(angle)), 3e-7) << k;
        ASSERT_NEAR(fft.twiddles[k].im, static_cast<double>(std::sin(angle)), 3e-7) << k;
    }
}

TEST(PowerOfTwoFft, SizeOneCopiesTheValue)
{
    PowerOfTwoFft fft;
    fft.resize(1);
    const float inRe = 0.375f;
    const float inIm = -1.25f;
    float outRe = 0.0f;
    float outIm = 0.0f;
    fft.forward(&inRe, &inIm, &outRe, &outIm);
    EXPECT_EQ(outRe, inRe);
    EXPECT_EQ(outIm, inIm);
    outRe = 0.0f;
    outIm = 0.0f;
    fft.inverse(&inRe, &inIm, &outRe, &outIm);
    EXPECT_EQ(outRe, inRe);
    EXPECT_EQ(outIm, inIm);
}

// Forward accuracy against the direct DFT is covered through the plan's
// WholeTransform step; here every size runs through both directions.
TEST(PowerOfTwoFft, RoundTripIsMTimesInputForEveryPowerOfTwo)
{
    for (uint64_t m = 1; m <= 16384; m *= 2) {
        SCOPED_TRACE("m = " + std::to_string(m));
        PowerOfTwoFft fft;
        fft.resize(m);
        const std::vector<float> inRe = randomFloats(m, m);
        const std::vector<float> inIm = randomFloats(m, m + 1);
        const std::vector<float> inReCopy = inRe;
        const std::vector<float> inImCopy = inIm;
        std::vector<float> specRe = nanFilled(m);
        std::vector<float> specIm = nanFilled(m);
        std::vector<float> backRe = nanFilled(m);
        std::vector<float> backIm = nanFilled(m);

        fft.forward(inRe.data(), inIm.data(), specRe.data(), specIm.data());
        const std::vector<float> specReCopy = specRe;
        const std::vector<float> specImCopy = specIm;
        fft.inverse(specRe.data(), specIm.data(), backRe.data(), backIm.data());

        std::vector<long double> expectedRe(m);
        std::vector<long double> expectedIm(m);
        for (uint64_t i = 0; i < m; ++i) {
            expectedRe[i] = static_cast<long double>(m) * inRe[i];
            expectedIm[i] = static_cast<long double>(m) * inIm[i];
        }
        const double error = relativeRmsError(backRe.data(), backIm.data(), expectedRe.data(), expectedIm.data(), m);
        EXPECT_LT(error, 1e-6);
        EXPECT_TRUE(sameBits(inRe, inReCopy));
        EXPECT_TRUE(sameBits(inIm, inImCopy));
        EXPECT_TRUE(sameBits(specRe, specReCopy));
        EXPECT_TRUE(sameBits(specIm, specImCopy));
    }
}

}  // namespace
}  // namespace sorvane
