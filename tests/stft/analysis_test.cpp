// Input ring writes and the analysis step: window, rotation to the peak,
// negation of the wrapped part, zero padding, forward transform.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

#include "stft/stft.h"
#include "stft_test_support.h"

namespace sorvane {
namespace {

using testing::configureLikeEngine;
using testing::EngineGeometry;
using testing::engineGeometry;
using testing::kTwoPi;
using testing::windowedHalfBinSpectrum;

struct WriteCase {
    uint64_t inputPos;
    uint64_t offset;
    uint64_t count;
    uint64_t firstEntry;  // where sample 0 must land
};

// Ring of 16 + 5 = 21 entries per channel.
TEST(StftWriteInput, StoresFromInputPosPlusOffsetAndWraps)
{
    const WriteCase cases[] = {
        {0, 3, 2, 3},    // plain offset
        {10, 3, 2, 13},  // plain offset, mid-ring
        {19, 0, 5, 19},  // 19, 20, then 0, 1, 2
        {21, 0, 3, 0},   // inputPos at the ring length means entry 0
        {10, 15, 4, 4},  // the offset alone wraps
        {7, 0, 21, 7},   // a whole ring
        {5, 0, 0, 5},    // nothing
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "inputPos " << c.inputPos << ", offset " << c.offset << ", count " << c.count);
        Stft stft;
        stft.configure(2, 2, 16, 5);
        const uint64_t L = stft.inputRingLength;
        ASSERT_EQ(L, 21u);
        std::fill(stft.inputRing.begin(), stft.inputRing.end(), -1.0f);
        stft.inputPos = c.inputPos;

        std::vector<float> samples(c.count);
        for (uint64_t k = 0; k < c.count; ++k) {
            samples[k] = static_cast<float>(k + 1);
        }
        stft.writeInput(1, c.offset, c.count, samples.data());

        EXPECT_EQ(stft.inputPos, c.inputPos);
        std::vector<float> expectedRow(L, -1.0f);
        for (uint64_t k = 0; k < c.count; ++k) {
            expectedRow[(c.firstEntry + k) % L] = samples[k];
        }
        const std::vector<float> row0(stft.inputRing.begin(), stft.inputRing.begin() + 21);
        const std::vector<float> row1(stft.inputRing.begin() + 21, stft.inputRing.end());
        EXPECT_EQ(row0, std::vector<float>(L, -1.0f));
        EXPECT_EQ(row1, expectedRow);
    }
}

// Feeds `count` samples of every channel the way the engine does: write at
// inputPos, then advance it.
void feed(Stft& stft, const std::vector<std::vector<float>>& signals, uint64_t from, uint64_t count)
{
    for (uint64_t c = 0; c < signals.size(); ++c) {
        stft.writeInput(c, 0, count, signals[c].data() + from);
    }
    stft.inputPos = (stft.inputPos + count) % stft.inputRingLength;
}

double maxRelativeError(const ComplexBin* actual, const std::vector<std::complex<double>>& expected, double scale)
{
    double worst = 0.0;
    for (uint64_t k = 0; k < expected.size(); ++k) {
        const std::complex<double> a(static_cast<double>(actual[k].re), static_cast<double>(actual[k].im));
        worst = std::max(worst, std::abs(a - expected[k]) / scale);
    }
    return worst;
}

double rms(const std::vector<std::complex<double>>& values)
{
    double sum = 0.0;
    for (const std::complex<double>& v : values) {
        sum += std::norm(v);
    }
    return std::sqrt(sum / static_cast<double>(values.size()));
}

struct ImpulseCase {
    uint64_t sampleRate;
    int64_t positionFromPeak;  // block position of the impulse relative to the peak
};

class StftImpulseTest : public ::testing::TestWithParam<ImpulseCase> {};

// A unit impulse at block position i gives w[i] exp(-2 pi i (i - A)(k + 1/2) / N):
// at the peak every bin is real and equal to w[A]; before the peak the
// sample must act at negative time (the wrapped, negated part), after it at
// positive time. The work buffer is dirtied first so missing zero padding
// shows.
TEST_P(StftImpulseTest, GivesTheWindowValueRotatedToThePeak)
{
    const ImpulseCase& c = GetParam();
    const EngineGeometry g = engineGeometry(c.sampleRate);
    Stft stft;
    configureLikeEngine(stft, 1, g);
    const uint64_t A = stft.analysisPeak;
    const uint64_t position = static_cast<uint64_t>(static_cast<int64_t>(A) + c.positionFromPeak);

    std::vector<std::vector<float>> signal(1, std::vector<float>(g.blockLength, 0.0f));
    signal[0][position] = 1.0f;
    feed(stft, signal, 0, g.blockLength);
    std::fill(stft.timeBuffer.begin(), stft.timeBuffer.end(), 1.0f);
    stft.analyse(0, 0);

    const double w = static_cast<double>(stft.analysisWindow[position]);
    const double n = static_cast<double>(stft.fftSize);
    const double time = static_cast<double>(c.positionFromPeak);
    std::vector<std::complex<double>> expected(stft.binCount);
    for (uint64_t k = 0; k < stft.binCount; ++k) {
        expected[k] = w * std::polar(1.0, -kTwoPi * time * (static_cast<double>(k) + 0.5) / n);
    }
    EXPECT_LT(maxRelativeError(stft.spectra.data(), expected, w), 2e-6);
    if (c.positionFromPeak == 0) {
        EXPECT_NEAR(w, 0.5929, 5e-5);
    }
}

INSTANTIATE_TEST_SUITE_P(Positions, StftImpulseTest,
                         ::testing::Values(ImpulseCase{8000, 0}, ImpulseCase{8000, -1}, ImpulseCase{8000, -640},
                                           ImpulseCase{8000, 639}, ImpulseCase{44100, 0}, ImpulseCase{44100, -1},
                                           ImpulseCase{44100, -1000}, ImpulseCase{44100, 500},
                                           ImpulseCase{44100, -3528}, ImpulseCase{44100, 3527}),
                         [](const ::testing::TestParamInfo<ImpulseCase>& param) {
                             const int64_t p = param.param.positionFromPeak;
                             return std::to_string(param.param.sampleRate) + "Hz_" + (p < 0 ? "before" : "after") +
                                    std::to_string(p < 0 ? -p : p);
                         });

// Random stereo input streamed in intervals until the newest block crosses
// the end of the ring; each channel's spectrum must equal the direct
// evaluation of its windowed block, and only its own row may change.
TEST(StftAnalyse, BlockStraddlingTheRingEndMatchesDirectEvaluation)
{
    for (uint64_t rate : {uint64_t{8000}, uint64_t{44100}}) {
        SCOPED_TRACE(rate);
        const EngineGeometry g = engineGeometry(rate);
        Stft stft;
        configureLikeEngine(stft, 2, g);
        const uint64_t L = stft.inputRingLength;
        const uint64_t B = g.blockLength;

        std::mt19937 random(1234);
        std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
        std::vector<std::vector<float>> signals(2, std::vector<float>(4 * L));
        for (auto& s : signals) {
            for (float& v : s) {
                v = uniform(random);
            }
        }

        // Feed until the block [inputPos - B, inputPos) wraps with a
        // substantial part on both sides of the ring end.
        uint64_t fed = 0;
        do {
            ASSERT_LE(fed + g.interval, signals[0].size());
            feed(stft, signals, fed, g.interval);
            fed += g.interval;
        } while (fed < B || stft.inputPos < B / 3 || stft.inputPos > 2 * B / 3);
        ASSERT_LT(stft.inputPos, B);

        for (uint64_t c = 0; c < 2; ++c) {
            SCOPED_TRACE(c);
            const std::vector<float> block(signals[c].begin() + static_cast<std::ptrdiff_t>(fed - B),
                                           signals[c].begin() + static_cast<std::ptrdiff_t>(fed));
            std::fill(stft.spectra.begin(), stft.spectra.end(), ComplexBin{7.0f, 7.0f});
            stft.analyse(c, 0);
            const auto expected = windowedHalfBinSpectrum(block, stft.analysisWindow, stft.analysisPeak, stft.fftSize);
            const ComplexBin* row = stft.spectra.data() + c * stft.binCount;
            EXPECT_LT(maxRelativeError(row, expected, rms(expected)), 1e-5);
            const ComplexBin other = stft.spectra[(1 - c) * stft.binCount + 5];
            EXPECT_EQ(other.re, 7.0f);
            EXPECT_EQ(other.im, 7.0f);
        }
    }
}

// analyse(c, interval) right after a feed of one interval must see exactly
// the block analyse(c, 0) saw before the feed, for the engine's ring and
// for the shortest ring that still holds both blocks.
TEST(StftAnalyse, OffsetOneIntervalReproducesThePreviousBlock)
{
    for (uint64_t extra : {uint64_t{0}, uint64_t{1}}) {
        const EngineGeometry g = engineGeometry(8000);
        SCOPED_TRACE(extra);
        Stft stft;
        stft.configure(1, 1, g.blockLength, g.interval + extra);
        stft.setInterval(g.interval);
        stft.reset(kFirstBlockWindowWeight);
        std::mt19937 random(99);
        std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
        std::vector<std::vector<float>> signal(1, std::vector<float>(40 * g.interval));
        for (float& v : signal[0]) {
            v = uniform(random);
        }
        // Enough steps to cycle the ring several times, checking every pair.
        std::vector<ComplexBin> previous;
        for (uint64_t step = 0; step < 40; ++step) {
            feed(stft, signal, step * g.interval, g.interval);
            if (step > 0) {
                stft.analyse(0, g.interval);
                for (uint64_t k = 0; k < stft.binCount; ++k) {
                    ASSERT_EQ(stft.spectra[k].re, previous[k].re) << "step " << step << ", bin " << k;
                    ASSERT_EQ(stft.spectra[k].im, previous[k].im) << "step " << step << ", bin " << k;
                }
            }
            stft.analyse(0, 0);
            previous = stft.spectra;
        }
    }
}

TEST(StftAnalyse, SilentRingGivesAnAllZeroSpectrum)
{
    Stft stft;
    configureLikeEngine(stft, 2, engineGeometry(44100));
    std::fill(stft.spectra.begin(), stft.spectra.end(), ComplexBin{1.0f, 1.0f});
    std::fill(stft.timeBuffer.begin(), stft.timeBuffer.end(), 1.0f);
    stft.analyse(1, 0);
    for (uint64_t k = 0; k < stft.binCount; ++k) {
        const ComplexBin bin = stft.spectra[stft.binCount + k];
        ASSERT_EQ(bin.re, 0.0f) << "bin " << k;
        ASSERT_EQ(bin.im, 0.0f) << "bin " << k;
    }
}

}  // namespace
}  // namespace sorvane
