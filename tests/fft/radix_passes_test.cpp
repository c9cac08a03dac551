#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "fft/fft.h"
#include "fft_test_helpers.h"

namespace sorvane {
namespace {

using fft_test::directDft;
using fft_test::kPi;
using fft_test::LongComplex;
using fft_test::randomFloats;
using fft_test::sameBits;

using SplitFn = void (*)(const float*, float*, uint64_t);
using CombineFn = void (*)(float*, float*, uint64_t);

TEST(RadixPasses, SplitsDeinterleaveByTheOddFactor)
{
    struct Case {
        SplitFn split;
        uint64_t p;
        uint64_t m;
    };
    const Case cases[] = {{splitBy3, 3, 1}, {splitBy3, 3, 8}, {splitBy5, 5, 1}, {splitBy5, 5, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE("p = " + std::to_string(c.p) + ", m = " + std::to_string(c.m));
        const uint64_t n = c.p * c.m;
        std::vector<float> src(n);
        for (uint64_t t = 0; t < n; ++t) {
            src[t] = static_cast<float>(t);
        }
        const std::vector<float> srcCopy = src;
        std::vector<float> dst(n, -1.0f);
        c.split(src.data(), dst.data(), c.m);
        for (uint64_t q = 0; q < c.p; ++q) {
            for (uint64_t i = 0; i < c.m; ++i) {
                EXPECT_EQ(dst[q * c.m + i], static_cast<float>(c.p * i + q)) << q << ", " << i;
            }
        }
        EXPECT_TRUE(sameBits(src, srcCopy));
    }
}

// Operands chosen so that every product and sum is exact in float.
TEST(RadixPasses, TwiddleMultipliesInPlaceAndOutOfPlace)
{
    const std::vector<float> aRe = {3.0f, -1.5f, 0.0f, 2.0f};
    const std::vector<float> aIm = {-2.0f, 0.5f, 1.0f, 0.0f};
    const std::vector<float> wRe = {0.5f, 1.0f, 0.0f, -0.25f};
    const std::vector<float> wIm = {0.25f, -2.0f, 1.0f, 0.75f};
    // a * w and a * conj(w).
    const std::vector<float> prodRe = {2.0f, -0.5f, -1.0f, -0.5f};
    const std::vector<float> prodIm = {-0.25f, 3.5f, 0.0f, 1.5f};
    const std::vector<float> conjRe = {1.0f, -2.5f, 1.0f, -0.5f};
    const std::vector<float> conjIm = {-1.75f, -2.5f, 0.0f, -1.5f};

    struct Case {
        decltype(&multiplyTwiddles) multiply;
        const std::vector<float>* expectedRe;
        const std::vector<float>* expectedIm;
    };
    const Case cases[] = {{multiplyTwiddles, &prodRe, &prodIm}, {multiplyConjugateTwiddles, &conjRe, &conjIm}};
    for (const Case& c : cases) {
        std::vector<float> outRe(aRe.size(), -9.0f);
        std::vector<float> outIm(aRe.size(), -9.0f);
        c.multiply(outRe.data(), outIm.data(), aRe.data(), aIm.data(), wRe.data(), wIm.data(), aRe.size());
        EXPECT_EQ(outRe, *c.expectedRe);
        EXPECT_EQ(outIm, *c.expectedIm);

        std::vector<float> re = aRe;
        std::vector<float> im = aIm;
        c.multiply(re.data(), im.data(), re.data(), im.data(), wRe.data(), wIm.data(), re.size());
        EXPECT_EQ(re, *c.expectedRe);
        EXPECT_EQ(im, *c.expectedIm);
    }
}

struct CombineCase {
    CombineFn combine;
    uint64_t p;
    int sign;  // exponent sign of the DFT the combine must compute
    const char* name;
};

const CombineCase kCombines[] = {{combine3Forward, 3, -1, "combine3Forward"},
                                 {combine3Inverse, 3, +1, "combine3Inverse"},
                                 {combine5Forward, 5, -1, "combine5Forward"},
                                 {combine5Inverse, 5, +1, "combine5Inverse"}};

// Down every column i of the p x m array the combine is the p-point DFT of
// (x[i], x[i + m], ..., x[i + (p-1)m]); columns do not interact.
TEST(RadixPasses, CombinesArePointDftsDownEachColumn)
{
    for (const CombineCase& c : kCombines) {
        for (const uint64_t m : {uint64_t{1}, uint64_t{4}}) {
            SCOPED_TRACE(std::string(c.name) + ", m = " + std::to_string(m));
            std::vector<float> re = randomFloats(c.p * m, 17 * m + c.p);
            std::vector<float> im = randomFloats(c.p * m, 29 * m + c.p);
            const std::vector<float> inRe = re;
            const std::vector<float> inIm = im;
            c.combine(re.data(), im.data(), m);
            for (uint64_t i = 0; i < m; ++i) {
                std::vector<float> colRe(c.p);
                std::vector<float> colIm(c.p);
                for (uint64_t q = 0; q < c.p; ++q) {
                    colRe[q] = inRe[i + q * m];
                    colIm[q] = inIm[i + q * m];
                }
                const LongComplex ref = directDft(colRe, colIm, c.sign);
                for (uint64_t r = 0; r < c.p; ++r) {
                    // A few float roundings of values below p in magnitude.
                    EXPECT_NEAR(re[i + r * m], static_cast<double>(ref.re[r]), 1e-6);
                    EXPECT_NEAR(im[i + r * m], static_cast<double>(ref.im[r]), 1e-6);
                }
            }
        }
    }
}

// A unit impulse at input q makes every output a bare root of unity built from
// the combine's constants alone, so each output must be the float nearest to
// exp(sign * 2*pi*i*q*r/p): this pins the constants to full single precision.
TEST(RadixPasses, CombineConstantsAreCorrectlyRounded)
{
    for (const CombineCase& c : kCombines) {
        for (uint64_t q = 0; q < c.p; ++q) {
            SCOPED_TRACE(std::string(c.name) + ", impulse at " + std::to_string(q));
            std::vector<float> re(c.p, 0.0f);
            std::vector<float> im(c.p, 0.0f);
            re[q] = 1.0f;
            c.combine(re.data(), im.data(), 1);
            for (uint64_t r = 0; r < c.p; ++r) {
                const long double angle = c.sign * 2.0L * kPi * static_cast<long double>((q * r) % c.p) / c.p;
                EXPECT_EQ(re[r], static_cast<float>(std::cos(angle))) << "output " << r;
                EXPECT_EQ(im[r], static_cast<float>(std::sin(angle))) << "output " << r;
            }
        }
    }
}

}  // namespace
}  // namespace sorvane
