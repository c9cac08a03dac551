// Reproducibility of the engine's output: the random generator is the only
// source of variation between engines fed the same stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "engine/shift_engine.h"
#include "engine_test_support.h"

namespace sorvane {
namespace {

using engine_test::configureLikeLibrary;
using engine_test::PlanarChunk;

constexpr int32_t kRate = 48000;
constexpr int32_t kChunk = 2048;

// Fills the chunk from absolute frame `start` with a loud chord, or with
// near-silence (well below the bypass threshold) when `quiet`.
void fill(PlanarChunk& chunk, int64_t start, bool quiet)
{
    for (int32_t c = 0; c < chunk.channels(); ++c)
        for (int32_t j = 0; j < chunk.frames(); ++j) {
            const double t = static_cast<double>(start + j) / kRate;
            const double v = 0.3 * std::sin(engine_test::kTwoPi * (330.0 + 55.0 * c) * t) +
                             0.2 * std::sin(engine_test::kTwoPi * 2017.0 * t + 0.4 * c);
            chunk.input(c)[static_cast<size_t>(j)] =
                quiet ? 1e-11f * static_cast<float>((j % 5) - 2) : static_cast<float>(v);
        }
}

bool sameOutput(const PlanarChunk& a, const PlanarChunk& b)
{
    for (int32_t c = 0; c < a.channels(); ++c)
        if (std::memcmp(a.output(c).data(), b.output(c).data(), a.output(c).size() * sizeof(float)) != 0)
            return false;
    return true;
}

// Fed a third of an interval of input per interval of output, every step
// has timeRatio 3 and draws two numbers per interior bin on real data. Equal
// seeds still give bit-identical output; a different seed changes it, which
// shows the comparison has teeth.
TEST(DeterminismTest, EqualSeedsGiveBitIdenticalOutput)
{
    constexpr int32_t kInputFrames = 683;  // about kChunk / 3
    ShiftEngine a;
    ShiftEngine b;
    ShiftEngine other;
    for (ShiftEngine* e : {&a, &b, &other}) {
        configureLikeLibrary(*e, 2, kRate);
        e->pitchRatio = 0.8f;
    }
    a.random.seed(20240601u);
    b.random.seed(20240601u);
    other.random.seed(7u);

    PlanarChunk input(2, kInputFrames);
    std::vector<std::vector<float>> outA(2, std::vector<float>(kChunk));
    std::vector<std::vector<float>> outB = outA;
    std::vector<std::vector<float>> outOther = outA;
    const auto run = [&input](ShiftEngine& e, std::vector<std::vector<float>>& out) {
        const float* in[2] = {input.input(0).data(), input.input(1).data()};
        float* o[2] = {out[0].data(), out[1].data()};
        e.process(in, kInputFrames, o, kChunk);
    };

    bool otherDiffers = false;
    for (int32_t k = 0; k < 12; ++k) {
        fill(input, static_cast<int64_t>(k) * kInputFrames, false);
        const std::mt19937 before = a.random;
        run(a, outA);
        run(b, outB);
        run(other, outOther);
        if (k > 0) {
            ASSERT_EQ(a.step.timeRatio, 3.0f);
            ASSERT_FALSE(a.random == before) << "chunk " << k << " should draw numbers";
        }
        ASSERT_TRUE(outA == outB) << "chunk " << k;
        otherDiffers = otherDiffers || !(outA == outOther);
    }
    EXPECT_TRUE(otherDiffers) << "a different seed should change the output once numbers are drawn on real data";
}

// Under equal counts only two kinds of step draw numbers, and neither can
// reach the output: the first step after configuration analyses the silent
// ring of a fresh engine, and the step resuming after a silence bypass
// analyses only the quiet input that caused the bypass, whose neighbour
// predictions all fall under the 1e-15 floor, so every bin takes its own
// input phase. Engines with different seeds therefore agree bit for bit
// across a bypass and resume.
TEST(DeterminismTest, ResumeAfterBypassDoesNotDependOnSeed)
{
    ShiftEngine a;
    ShiftEngine b;
    for (ShiftEngine* e : {&a, &b}) {
        configureLikeLibrary(*e, 2, kRate);
        e->pitchRatio = 0.8f;
    }
    a.random.seed(1u);
    b.random.seed(2u);

    PlanarChunk chunkA(2, kChunk);
    PlanarChunk chunkB(2, kChunk);
    // 4 loud chunks, 10 quiet ones (the 9th quiet one is the first
    // bypassed), then 8 loud ones.
    std::vector<bool> quiet(4, false);
    quiet.insert(quiet.end(), 10, true);
    quiet.insert(quiet.end(), 8, false);
    bool resumed = false;
    for (size_t k = 0; k < quiet.size(); ++k) {
        fill(chunkA, static_cast<int64_t>(k) * kChunk, quiet[k]);
        fill(chunkB, static_cast<int64_t>(k) * kChunk, quiet[k]);
        const std::mt19937 before = a.random;
        chunkA.process(a);
        chunkB.process(b);
        ASSERT_TRUE(sameOutput(chunkA, chunkB)) << "chunk " << k;
        if (k == 14) {
            resumed = !(a.random == before);
        }
    }
    EXPECT_TRUE(resumed) << "the resumed step should have drawn numbers";
}

// With the generators seeded from the random device, a steady stream still
// gives bit-identical output: the first step (timeRatio = interval) does
// draw, but it analyses the silent ring of a fresh engine, so every product
// it forms is zero; every later step advances by one interval (timeRatio 1)
// and draws nothing.
TEST(DeterminismTest, SteadyStreamIsReproducibleWithRandomSeeds)
{
    ShiftEngine a;
    ShiftEngine b;
    ASSERT_FALSE(a.random == b.random) << "random-device seeds should differ";
    for (ShiftEngine* e : {&a, &b}) {
        configureLikeLibrary(*e, 2, kRate);
        e->pitchRatio = 1.25992105f;
    }

    // The first step on its own, then the rest of the stream.
    PlanarChunk firstA(2, 1);
    PlanarChunk firstB(2, 1);
    fill(firstA, 0, false);
    fill(firstB, 0, false);
    firstA.process(a);
    firstB.process(b);
    ASSERT_EQ(a.step.timeRatio, 480.0f);
    ASSERT_TRUE(sameOutput(firstA, firstB));
    const std::mt19937 afterFirstStepA = a.random;
    const std::mt19937 afterFirstStepB = b.random;

    PlanarChunk chunkA(2, kChunk);
    PlanarChunk chunkB(2, kChunk);
    float peak = 0.0f;
    for (int32_t k = 0; k < 24; ++k) {
        fill(chunkA, 1 + static_cast<int64_t>(k) * kChunk, false);
        fill(chunkB, 1 + static_cast<int64_t>(k) * kChunk, false);
        chunkA.process(a);
        chunkB.process(b);
        ASSERT_TRUE(sameOutput(chunkA, chunkB)) << "chunk " << k;
        for (float v : chunkA.output(0))
            peak = std::max(peak, std::fabs(v));
    }
    EXPECT_GT(peak, 0.1f) << "the comparison must cover real output";
    EXPECT_TRUE(a.random == afterFirstStepA) << "no number may be drawn after the first step";
    EXPECT_TRUE(b.random == afterFirstStepB) << "no number may be drawn after the first step";
}

}  // namespace
}  // namespace sorvane
