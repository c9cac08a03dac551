#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "fft/fft.h"
#include "fft_test_helpers.h"

namespace sorvane {
namespace {

using fft_test::kPi;
using fft_test::nanFilled;
using fft_test::nanSpectrum;
using fft_test::randomFloats;
using fft_test::randomSpectrum;
using fft_test::relativeRmsError;
using fft_test::runForward;
using fft_test::runInverse;
using fft_test::sameBits;

// Measured worst cases sit below 2.5e-7; see the complex plan's suite.
constexpr double kMaxRelativeRms = 1e-6;

// cos and sin of pi*r/N for r < 2N: every phase of the half-bin sums,
// exp(-+2*pi*i*n*(k + 1/2)/N) = exp(-+pi*i*(n*(2k + 1) mod 2N)/N), is a
// look-up in this table, which keeps the references exact to long double.
struct HalfBinPhases {
    std::vector<long double> cosTable;
    std::vector<long double> sinTable;
    uint64_t n;

    explicit HalfBinPhases(uint64_t size) : cosTable(2 * size), sinTable(2 * size), n(size)
    {
        for (uint64_t r = 0; r < 2 * size; ++r) {
            const long double angle = kPi * static_cast<long double>(r) / size;
            cosTable[r] = std::cos(angle);
            sinTable[r] = std::sin(angle);
        }
    }
    uint64_t index(uint64_t t, uint64_t k) const { return (t * (2 * k + 1)) % (2 * n); }
};

// Y[k] = sum_n x[n] exp(-2*pi*i*n*(k + 1/2)/N).
fft_test::LongComplex directForward(const std::vector<float>& x)
{
    const uint64_t n = x.size();
    const uint64_t bins = n / 2;
    const HalfBinPhases phases(n);
    fft_test::LongComplex y{std::vector<long double>(bins), std::vector<long double>(bins)};
    for (uint64_t k = 0; k < bins; ++k) {
        long double re = 0.0L;
        long double im = 0.0L;
        for (uint64_t t = 0; t < n; ++t) {
            const uint64_t r = phases.index(t, k);
            re += x[t] * phases.cosTable[r];
            im -= x[t] * phases.sinTable[r];
        }
        y.re[k] = re;
        y.im[k] = im;
    }
    return y;
}

// x[n] = 2 sum_k Re(Y[k] exp(+2*pi*i*n*(k + 1/2)/N)).
std::vector<long double> directInverse(const std::vector<ComplexBin>& y)
{
    const uint64_t bins = y.size();
    const uint64_t n = 2 * bins;
    const HalfBinPhases phases(n);
    std::vector<long double> x(n);
    for (uint64_t t = 0; t < n; ++t) {
        long double sum = 0.0L;
        for (uint64_t k = 0; k < bins; ++k) {
            const uint64_t r = phases.index(t, k);
            sum += y[k].re * phases.cosTable[r] - y[k].im * phases.sinTable[r];
        }
        x[t] = 2.0L * sum;
    }
    return x;
}

double spectrumError(const std::vector<ComplexBin>& got, const fft_test::LongComplex& ref)
{
    std::vector<float> re(got.size());
    std::vector<float> im(got.size());
    for (std::size_t k = 0; k < got.size(); ++k) {
        re[k] = got[k].re;
        im[k] = got[k].im;
    }
    return relativeRmsError(re.data(), im.data(), ref.re.data(), ref.im.data(), got.size());
}

double realError(const std::vector<float>& got, const std::vector<long double>& ref)
{
    const std::vector<float> zeros(got.size(), 0.0f);
    const std::vector<long double> refZeros(got.size(), 0.0L);
    return relativeRmsError(got.data(), zeros.data(), ref.data(), refZeros.data(), got.size());
}

TEST(HalfBinRealFft, StepCountFollowsTheOddFactorOfTheHalfSize)
{
    struct Case {
        uint64_t n;
        uint64_t steps;
    };
    const Case cases[] = {{2, 3},    {8, 3},   {8192, 3},  {12, 8},    {1536, 8},
                          {3072, 8}, {20, 10}, {1280, 10}, {2560, 10}, {32768, 3}};
    for (const Case& c : cases) {
        HalfBinRealFft fft;
        fft.resize(c.n);
        EXPECT_EQ(fft.stepCount(), c.steps) << "N = " << c.n;
    }
}

// Half sizes with odd factor 1 (2, 4, 8, 8192), 3 (1536, 3072) and 5 (1280,
// 2560); N = 2 and 4 are the fold's degenerate cases (one bin, one pair).
const uint64_t kSizes[] = {2, 4, 8, 1280, 1536, 2560, 3072, 8192};

std::string sizeName(const ::testing::TestParamInfo<uint64_t>& param) { return "N" + std::to_string(param.param); }

class HalfBinRealFftSizeTest : public ::testing::TestWithParam<uint64_t> {};

TEST_P(HalfBinRealFftSizeTest, ForwardMatchesDirectSum)
{
    const uint64_t n = GetParam();
    HalfBinRealFft fft;
    fft.resize(n);
    const std::vector<float> x = randomFloats(n, n + 3);
    const std::vector<float> original = x;
    std::vector<ComplexBin> y = nanSpectrum(n / 2);
    runForward(fft, x, y);

    const double error = spectrumError(y, directForward(x));
    RecordProperty("relative_rms_error", fft_test::formatError(error));
    EXPECT_LT(error, kMaxRelativeRms);
    EXPECT_TRUE(sameBits(x, original));
}

TEST_P(HalfBinRealFftSizeTest, InverseMatchesDirectSum)
{
    const uint64_t n = GetParam();
    HalfBinRealFft fft;
    fft.resize(n);
    const std::vector<ComplexBin> y = randomSpectrum(n / 2, n + 5);
    const std::vector<ComplexBin> original = y;
    std::vector<float> x = nanFilled(n);
    runInverse(fft, y, x);

    const double error = realError(x, directInverse(y));
    RecordProperty("relative_rms_error", fft_test::formatError(error));
    EXPECT_LT(error, kMaxRelativeRms);
    EXPECT_TRUE(sameBits(y, original));
}

TEST_P(HalfBinRealFftSizeTest, InverseOfForwardIsNTimesInput)
{
    const uint64_t n = GetParam();
    HalfBinRealFft fft;
    fft.resize(n);
    const std::vector<float> x = randomFloats(n, 2 * n);
    std::vector<ComplexBin> y = nanSpectrum(n / 2);
    runForward(fft, x, y);
    std::vector<float> back = nanFilled(n);
    runInverse(fft, y, back);

    std::vector<long double> expected(n);
    for (uint64_t t = 0; t < n; ++t) {
        expected[t] = static_cast<long double>(n) * x[t];
    }
    const double error = realError(back, expected);
    RecordProperty("relative_rms_error", fft_test::formatError(error));
    EXPECT_LT(error, kMaxRelativeRms);
}

// The caller's input is read at step 0 only and the output written at the
// last step only: garbage written into the input after step 0 must not
// matter, and the output must stay untouched until the last step.
TEST_P(HalfBinRealFftSizeTest, InputReadFirstAndOutputWrittenLast)
{
    const uint64_t n = GetParam();
    HalfBinRealFft fft;
    fft.resize(n);
    const uint64_t last = fft.stepCount() - 1;

    const std::vector<float> x = randomFloats(n, 77);
    std::vector<ComplexBin> expectedY = nanSpectrum(n / 2);
    runForward(fft, x, expectedY);
    std::vector<float> expectedX = nanFilled(n);
    runInverse(fft, expectedY, expectedX);

    std::vector<float> time = x;
    std::vector<ComplexBin> spectrum = nanSpectrum(n / 2);
    const std::vector<ComplexBin> untouchedSpectrum = spectrum;
    for (uint64_t step = 0; step <= last; ++step) {
        fft.forward(step, time.data(), spectrum.data());
        if (step == 0) {
            time = nanFilled(n);
        }
        if (step < last) {
            ASSERT_TRUE(sameBits(spectrum, untouchedSpectrum)) << "forward step " << step;
        }
    }
    EXPECT_TRUE(sameBits(spectrum, expectedY));

    const std::vector<float> untouchedTime = nanFilled(n);
    time = untouchedTime;
    for (uint64_t step = 0; step <= last; ++step) {
        fft.inverse(step, spectrum.data(), time.data());
        if (step == 0) {
            spectrum = nanSpectrum(n / 2);
        }
        if (step < last) {
            ASSERT_TRUE(sameBits(time, untouchedTime)) << "inverse step " << step;
        }
    }
    EXPECT_TRUE(sameBits(time, expectedX));
}

INSTANTIATE_TEST_SUITE_P(Sizes, HalfBinRealFftSizeTest, ::testing::ValuesIn(kSizes), sizeName);

// One bin and no fold partner: Y[0] = x0 - i*x1, and back (a, b) -> (2a, -2b).
// Exact up to the float rounding of the fold twiddle's angle (-pi), which
// leaks about 1e-7 of one component into the other.
TEST(HalfBinRealFft, SizeTwoIsConjugatePacking)
{
    struct Case {
        float a;
        float b;
    };
    const Case cases[] = {{1.0f, 0.0f}, {0.0f, 1.0f}, {0.75f, -0.5f}, {-3.0f, 2.5f}};
    HalfBinRealFft fft;
    fft.resize(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.a) + ", " + std::to_string(c.b));
        const double tolerance = 1e-6 * (std::fabs(c.a) + std::fabs(c.b));
        std::vector<ComplexBin> y = nanSpectrum(1);
        runForward(fft, {c.a, c.b}, y);
        EXPECT_NEAR(y[0].re, c.a, tolerance);
        EXPECT_NEAR(y[0].im, -c.b, tolerance);

        std::vector<float> x = nanFilled(2);
        runInverse(fft, {ComplexBin{c.a, c.b}}, x);
        EXPECT_NEAR(x[0], 2.0f * c.a, 2.0 * tolerance);
        EXPECT_NEAR(x[1], -2.0f * c.b, 2.0 * tolerance);
    }
}

// x[n] = cos(2*pi*(k0 + 1/2)*n/N) is exactly bin k0's frequency: N/2 lands
// in Y[k0] (real) and nothing in any other bin, so the leakage floor measures
// the transform's dynamic range (measured: below 2e-7 of the peak at every
// k0). Bins 0, M-1 and the middle pair are the fold's edge cases.
TEST(HalfBinRealFft, BinCentredToneFillsOneBin)
{
    for (const uint64_t n : {uint64_t{8}, uint64_t{1280}, uint64_t{1536}, uint64_t{8192}}) {
        const uint64_t bins = n / 2;
        HalfBinRealFft fft;
        fft.resize(n);
        const HalfBinPhases phases(n);
        for (const uint64_t k0 : {uint64_t{0}, uint64_t{1}, bins / 2 - 1, bins / 2, bins / 3, bins - 1}) {
            SCOPED_TRACE("N = " + std::to_string(n) + ", k0 = " + std::to_string(k0));
            std::vector<float> x(n);
            for (uint64_t t = 0; t < n; ++t) {
                x[t] = static_cast<float>(phases.cosTable[phases.index(t, k0)]);
            }
            std::vector<ComplexBin> y = nanSpectrum(bins);
            runForward(fft, x, y);

            const double peak = static_cast<double>(n) / 2.0;
            EXPECT_NEAR(y[k0].re, peak, 1e-6 * peak);
            EXPECT_NEAR(y[k0].im, 0.0, 1e-6 * peak);
            double worstLeak = 0.0;
            for (uint64_t k = 0; k < bins; ++k) {
                if (k != k0) {
                    worstLeak =
                        std::fmax(worstLeak, std::hypot(static_cast<double>(y[k].re), static_cast<double>(y[k].im)));
                }
            }
            EXPECT_LT(worstLeak, 1e-6 * peak);
        }
    }
}

TEST(HalfBinRealFft, ResizeRebuildsForTheNewSize)
{
    const uint64_t n = 1536;
    HalfBinRealFft fresh;
    fresh.resize(n);
    HalfBinRealFft reused;
    reused.resize(8192);
    reused.resize(n);
    EXPECT_EQ(reused.stepCount(), fresh.stepCount());

    const std::vector<float> x = randomFloats(n, 42);
    std::vector<ComplexBin> expected = nanSpectrum(n / 2);
    std::vector<ComplexBin> got = nanSpectrum(n / 2);
    runForward(fresh, x, expected);
    runForward(reused, x, got);
    EXPECT_TRUE(sameBits(got, expected));
}

}  // namespace
}  // namespace sorvane
