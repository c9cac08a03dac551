// Output side: window sums, synthesis into the output ring, reading and
// clearing, and the analysis-synthesis identity.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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
using testing::inverseHalfBinSample;

std::vector<ComplexBin> randomSpectrum(uint64_t bins, uint32_t seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<ComplexBin> spectrum(bins);
    for (ComplexBin& bin : spectrum) {
        bin = ComplexBin{uniform(random), uniform(random)};
    }
    return spectrum;
}

TEST(StftReadOutput, IsSilentAfterReset)
{
    for (uint64_t rate : {uint64_t{8000}, uint64_t{44100}}) {
        const EngineGeometry g = engineGeometry(rate);
        Stft stft;
        configureLikeEngine(stft, 2, g);
        std::vector<float> out(g.blockLength, 1.0f);
        for (uint64_t c = 0; c < 2; ++c) {
            stft.readOutput(c, 0, g.blockLength, out.data());
            EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 0.0f; }))
                << rate << " Hz, channel " << c;
        }
    }
}

struct RangeCase {
    uint64_t outputPos;
    uint64_t offset;
    uint64_t count;
};

// Block of 16: ring entry p of channel c holds 100 c + p + 1, its window sum
// 2^(p mod 4), so every quotient is exact and tells where it was read.
TEST(StftReadOutput, DividesByTheWindowSumFromOutputPosPlusOffsetAndWraps)
{
    const RangeCase cases[] = {{0, 0, 16}, {13, 2, 6}, {15, 0, 1}, {15, 1, 3}, {4, 12, 16}};
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "outputPos " << c.outputPos << ", offset " << c.offset << ", count " << c.count);
        Stft stft;
        stft.configure(1, 2, 16, 5);
        for (uint64_t p = 0; p < 16; ++p) {
            stft.outputRing[p] = static_cast<float>(p + 1);
            stft.outputRing[16 + p] = static_cast<float>(100 + p + 1);
            stft.windowSumRing[p] = static_cast<float>(1u << (p % 4));
        }
        stft.outputPos = c.outputPos;
        for (uint64_t channel = 0; channel < 2; ++channel) {
            std::vector<float> out(c.count);
            stft.readOutput(channel, c.offset, c.count, out.data());
            for (uint64_t k = 0; k < c.count; ++k) {
                const uint64_t p = (c.outputPos + c.offset + k) % 16;
                const float expected = static_cast<float>(100 * channel + p + 1) / static_cast<float>(1u << (p % 4));
                ASSERT_EQ(out[k], expected) << "channel " << channel << ", k " << k;
            }
        }
        EXPECT_EQ(stft.outputPos, c.outputPos);
    }
}

TEST(StftAdvanceOutput, ClearsEveryChannelAndWindowSumThenWraps)
{
    struct AdvanceCase {
        uint64_t outputPos;
        uint64_t count;
        uint64_t newPos;
    };
    const AdvanceCase cases[] = {{15, 1, 0}, {13, 5, 2}, {0, 16, 0}, {4, 0, 4}, {3, 7, 10}};
    for (const AdvanceCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "outputPos " << c.outputPos << ", count " << c.count);
        Stft stft;
        stft.configure(1, 2, 16, 5);
        std::fill(stft.outputRing.begin(), stft.outputRing.end(), 3.0f);
        std::fill(stft.windowSumRing.begin(), stft.windowSumRing.end(), 5.0f);
        stft.outputPos = c.outputPos;
        stft.advanceOutput(c.count);
        EXPECT_EQ(stft.outputPos, c.newPos);
        for (uint64_t p = 0; p < 16; ++p) {
            const bool cleared = (p + 16 - c.outputPos) % 16 < c.count;
            EXPECT_EQ(stft.outputRing[p], cleared ? 0.0f : 3.0f) << "entry " << p;
            EXPECT_EQ(stft.outputRing[16 + p], cleared ? 0.0f : 3.0f) << "entry " << p;
            EXPECT_EQ(stft.windowSumRing[p], cleared ? 1e-30f : 5.0f) << "entry " << p;
        }
    }
}

// Channel 0 adds one block's window products (times fftSize) at outputPos;
// other channels must not add them again. outputPos sits near the ring end
// so the block wraps.
TEST(StftSynthesise, OnlyChannelZeroAddsWindowProducts)
{
    const EngineGeometry g = engineGeometry(44100);
    Stft stft;
    configureLikeEngine(stft, 2, g);
    stft.outputPos = g.blockLength - 1000;
    for (uint64_t c = 0; c < 2; ++c) {
        const std::vector<ComplexBin> row = randomSpectrum(stft.binCount, 5 + static_cast<uint32_t>(c));
        std::copy(row.begin(), row.end(), stft.spectra.begin() + static_cast<std::ptrdiff_t>(c * stft.binCount));
    }

    const std::vector<float> initial = stft.windowSumRing;
    stft.synthesise(1);
    EXPECT_EQ(stft.windowSumRing, initial);

    stft.synthesise(0);
    const float n = static_cast<float>(stft.fftSize);
    for (uint64_t i = 0; i < g.blockLength; ++i) {
        const uint64_t p = (stft.outputPos + i) % g.blockLength;
        const float w = stft.synthesisWindow[i];
        const float expected = initial[p] + w * w * n;
        ASSERT_NEAR(stft.windowSumRing[p], expected, expected * 1e-6f) << "block index " << i;
    }
}

// One synthesis against the direct inverse: block index j gets
// w[j] * x(j - S) added, x the unscaled inverse at (possibly negative) time
// j - S, so the samples before the peak come from the negated tail. Covers
// N = B (8000 Hz) and N > B, where the inverse's middle samples are dropped
// (N = 320 with an odd factor, N = 256 a power of two).
TEST(StftSynthesise, AddsTheWindowedUnrotatedInverse)
{
    struct Geometry {
        uint64_t blockLength;
        uint64_t interval;
    };
    for (const Geometry& geometry : {Geometry{1280, 80}, Geometry{300, 20}, Geometry{250, 25}}) {
        SCOPED_TRACE(geometry.blockLength);
        const uint64_t B = geometry.blockLength;
        Stft stft;
        configureLikeEngine(stft, 2, B, geometry.interval);
        const std::vector<ComplexBin> spectrum = randomSpectrum(stft.binCount, 17);
        std::copy(spectrum.begin(), spectrum.end(), stft.spectra.begin() + static_cast<std::ptrdiff_t>(stft.binCount));
        for (uint64_t p = 0; p < B; ++p) {
            stft.outputRing[B + p] = 0.001f * static_cast<float>(p);
        }
        stft.outputPos = B - 37;
        const std::vector<float> before = stft.outputRing;

        stft.synthesise(1);

        double scale = 0.0;
        std::vector<double> expected(B);
        for (uint64_t j = 0; j < B; ++j) {
            const double time = static_cast<double>(j) - static_cast<double>(stft.synthesisPeak);
            expected[j] =
                static_cast<double>(stft.synthesisWindow[j]) * inverseHalfBinSample(spectrum, stft.fftSize, time);
            scale = std::max(scale, std::fabs(expected[j]));
        }
        for (uint64_t j = 0; j < B; ++j) {
            const uint64_t p = (stft.outputPos + j) % B;
            const double added = static_cast<double>(stft.outputRing[B + p]) - static_cast<double>(before[B + p]);
            ASSERT_NEAR(added, expected[j], scale * 1e-5) << "block index " << j;
        }
        EXPECT_EQ(std::vector<float>(stft.outputRing.begin(), stft.outputRing.begin() + static_cast<std::ptrdiff_t>(B)),
                  std::vector<float>(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(B)));
    }
}

// Drives the Stft as the engine does with an untouched spectrum: every
// `interval` frames feed the input since the last step, analyse the newest
// block of each channel and synthesise it at outputPos; every frame read one
// sample per channel and advance. Also records the window sum each sample
// was divided by.
struct LoopOutput {
    std::vector<std::vector<float>> output;
    std::vector<float> windowSums;
};

LoopOutput runUnchangedSpectra(Stft& stft, const std::vector<std::vector<float>>& input)
{
    const uint64_t channels = input.size();
    const uint64_t frames = input[0].size();
    LoopOutput run{std::vector<std::vector<float>>(channels, std::vector<float>(frames)), std::vector<float>(frames)};
    uint64_t fed = 0;
    for (uint64_t f = 0; f < frames; ++f) {
        if (f % stft.interval == 0) {
            for (uint64_t c = 0; c < channels; ++c) {
                stft.writeInput(c, 0, f - fed, input[c].data() + fed);
            }
            stft.inputPos = (stft.inputPos + (f - fed)) % stft.inputRingLength;
            fed = f;
            for (uint64_t c = 0; c < channels; ++c) {
                stft.analyse(c, 0);
            }
            for (uint64_t c = 0; c < channels; ++c) {
                stft.synthesise(c);
            }
        }
        run.windowSums[f] = stft.windowSumRing[stft.outputPos];
        for (uint64_t c = 0; c < channels; ++c) {
            stft.readOutput(c, 0, 1, &run.output[c][f]);
        }
        stft.advanceOutput(1);
    }
    return run;
}

struct IdentityCase {
    uint64_t sampleRate;
    uint64_t channels;
};

class StftIdentityTest : public ::testing::TestWithParam<IdentityCase> {};

// The input comes back delayed by exactly blockLength (the latency, with
// equal peaks), to single precision, once the first block of output has
// been read; before that the silent history comes back as near-silence.
// Channels carry different noise so a mix-up shows.
TEST_P(StftIdentityTest, ReproducesTheInputDelayedByOneBlock)
{
    const IdentityCase& c = GetParam();
    const EngineGeometry g = engineGeometry(c.sampleRate);
    Stft stft;
    configureLikeEngine(stft, c.channels, g);
    ASSERT_EQ(stft.blockLength - stft.analysisPeak + stft.synthesisPeak, g.blockLength);

    const uint64_t frames = 4 * g.blockLength + g.interval / 2;
    std::mt19937 random(2024);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<std::vector<float>> input(c.channels, std::vector<float>(frames));
    for (auto& channel : input) {
        for (float& v : channel) {
            v = uniform(random);
        }
    }

    const LoopOutput run = runUnchangedSpectra(stft, input);

    const float n = static_cast<float>(stft.fftSize);
    for (uint64_t ch = 0; ch < c.channels; ++ch) {
        SCOPED_TRACE(ch);
        float startWorst = 0.0f;
        float worst = 0.0f;
        for (uint64_t f = 0; f < frames; ++f) {
            if (f < g.blockLength) {
                startWorst = std::max(startWorst, std::fabs(run.output[ch][f]));
            } else {
                worst = std::max(worst, std::fabs(run.output[ch][f] - input[ch][f - g.blockLength]));
            }
        }
        // Measured: about 1e-7 and 5e-7 for noise of peak 1.
        EXPECT_LT(startWorst, 1e-6f);
        EXPECT_LT(worst, 2e-6f);
    }
    for (uint64_t f = g.blockLength; f < frames; ++f) {
        ASSERT_NEAR(run.windowSums[f], n, n * 2e-6f) << "frame " << f;
    }
}

INSTANTIATE_TEST_SUITE_P(SampleRates, StftIdentityTest,
                         ::testing::Values(IdentityCase{8000, 1}, IdentityCase{8000, 2}, IdentityCase{11025, 1},
                                           IdentityCase{44100, 1}, IdentityCase{44100, 2}, IdentityCase{48000, 2}),
                         [](const ::testing::TestParamInfo<IdentityCase>& param) {
                             return std::to_string(param.param.sampleRate) + "Hz_" +
                                    std::to_string(param.param.channels) + "ch";
                         });

// All-zero spectra add nothing to the output ring but still add their window
// sums, so silence comes back as exact zeros, through the start-up as well.
TEST(StftIdentity, SilenceIsReproducedAsExactZeros)
{
    const EngineGeometry g = engineGeometry(44100);
    Stft stft;
    configureLikeEngine(stft, 2, g);
    const uint64_t frames = 3 * g.blockLength;
    const std::vector<std::vector<float>> input(2, std::vector<float>(frames, 0.0f));
    const LoopOutput run = runUnchangedSpectra(stft, input);
    for (uint64_t c = 0; c < 2; ++c) {
        for (uint64_t f = 0; f < frames; ++f) {
            ASSERT_EQ(run.output[c][f], 0.0f) << "channel " << c << ", frame " << f;
        }
    }
    const float n = static_cast<float>(stft.fftSize);
    for (uint64_t f = g.blockLength; f < frames; ++f) {
        ASSERT_NEAR(run.windowSums[f], n, n * 2e-6f) << "frame " << f;
    }
}

}  // namespace
}  // namespace sorvane
