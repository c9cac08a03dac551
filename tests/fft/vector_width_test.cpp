// The vector-width switch: every width the processor runs gives the scalar
// forms' bits, in the power-of-two passes and in the half-bin stages, and
// the switch never selects a width the processor lacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fft/fft.h"
#include "fft_test_helpers.h"

namespace sorvane {
namespace {

using fft_test::nanFilled;
using fft_test::nanSpectrum;
using fft_test::randomFloats;
using fft_test::randomSpectrum;
using fft_test::runForward;
using fft_test::runInverse;
using fft_test::sameBits;

// The vector widths this processor runs, beyond scalar (0).
std::vector<uint32_t> vectorWidths()
{
    std::vector<uint32_t> widths;
    for (const uint32_t w : {4u, 8u}) {
        if (w <= supportedVectorWidth()) {
            widths.push_back(w);
        }
    }
    return widths;
}

TEST(VectorWidth, SwitchIsLoweredToWhatTheProcessorRunsAndKeptByResize)
{
    const uint32_t widest = supportedVectorWidth();
    ASSERT_TRUE(widest == 0 || widest == 4 || widest == 8) << widest;
    HalfBinRealFft fft;
    EXPECT_EQ(fft.vectorWidth(), widest) << "the default is the widest supported";

    struct Case {
        uint32_t asked;
        uint32_t expected;
    };
    const uint32_t sse = std::min(4u, widest);
    const Case cases[] = {{0, 0}, {1, 0}, {3, 0}, {4, sse}, {7, sse}, {8, widest}, {1000, widest}};
    for (const Case& c : cases) {
        fft.setVectorWidth(c.asked);
        fft.resize(1280);
        EXPECT_EQ(fft.vectorWidth(), c.expected) << "asked " << c.asked;
        EXPECT_EQ(fft.complexFft.pow2.vectorWidth, fft.vectorWidth()) << "asked " << c.asked;
    }
}

TEST(VectorWidth, PowerOfTwoPassesGiveTheScalarBitsAtEverySize)
{
    for (uint64_t m = 1; m <= 16384; m *= 2) {
        const std::vector<float> inRe = randomFloats(m, 5 * m);
        const std::vector<float> inIm = randomFloats(m, 5 * m + 1);
        for (const bool inverse : {false, true}) {
            const auto transform = inverse ? &PowerOfTwoFft::inverse : &PowerOfTwoFft::forward;
            std::vector<float> scalarRe = nanFilled(m);
            std::vector<float> scalarIm = nanFilled(m);
            PowerOfTwoFft fft;
            fft.resize(m);
            fft.setVectorWidth(0);
            (fft.*transform)(inRe.data(), inIm.data(), scalarRe.data(), scalarIm.data());
            for (const uint32_t width : vectorWidths()) {
                SCOPED_TRACE("m = " + std::to_string(m) + ", width " + std::to_string(width) +
                             (inverse ? ", inverse" : ", forward"));
                std::vector<float> re = nanFilled(m);
                std::vector<float> im = nanFilled(m);
                fft.setVectorWidth(width);
                (fft.*transform)(inRe.data(), inIm.data(), re.data(), im.data());
                EXPECT_TRUE(sameBits(re, scalarRe));
                EXPECT_TRUE(sameBits(im, scalarIm));
            }
        }
    }
}

// 4*c*q for c = 64 .. 1024 and q = 5, 6, 8: the transform sizes of every
// sample rate from 8000 to 192000 Hz. Then small sizes whose halves (1 to
// 48 bins, odd factors 1, 3, 5) leave partial blocks and a middle pair or
// middle bin to every vector width.
const uint64_t kSizes[] = {1280,  1536, 2048, 2560, 3072, 4096, 5120, 6144, 8192, 10240, 12288, 16384, 20480, 24576,
                           32768, 2,    4,    6,    8,    10,   12,   16,   20,   24,    40,    48,    80,    96};

class HalfBinVectorWidthTest : public ::testing::TestWithParam<uint64_t> {};

TEST_P(HalfBinVectorWidthTest, EveryWidthGivesTheScalarBits)
{
    const uint64_t n = GetParam();
    const std::vector<float> time = randomFloats(n, n + 3);
    // Any spectrum, not only one the forward transform makes.
    const std::vector<ComplexBin> spectrum = randomSpectrum(n / 2, n + 4);

    HalfBinRealFft fft;
    fft.resize(n);
    fft.setVectorWidth(0);
    std::vector<ComplexBin> scalarSpectrum = nanSpectrum(n / 2);
    std::vector<float> scalarTime = nanFilled(n);
    runForward(fft, time, scalarSpectrum);
    runInverse(fft, spectrum, scalarTime);

    for (const uint32_t width : vectorWidths()) {
        SCOPED_TRACE("width " + std::to_string(width));
        fft.setVectorWidth(width);
        std::vector<ComplexBin> gotSpectrum = nanSpectrum(n / 2);
        std::vector<float> gotTime = nanFilled(n);
        runForward(fft, time, gotSpectrum);
        runInverse(fft, spectrum, gotTime);
        EXPECT_TRUE(sameBits(gotSpectrum, scalarSpectrum));
        EXPECT_TRUE(sameBits(gotTime, scalarTime));
    }
}

std::string sizeName(const ::testing::TestParamInfo<uint64_t>& param) { return "N" + std::to_string(param.param); }

INSTANTIATE_TEST_SUITE_P(Sizes, HalfBinVectorWidthTest, ::testing::ValuesIn(kSizes), sizeName);

}  // namespace
}  // namespace sorvane
