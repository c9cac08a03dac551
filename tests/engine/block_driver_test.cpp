// Block driver: silence detection and bypass, the step grid across chunks,
// the per-step flags, and independence of the output from
// how the stream is cut into chunks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "engine/shift_engine.h"
#include "engine_test_support.h"

namespace sorvane {
namespace {

using engine_test::allZero;
using engine_test::configureLikeLibrary;
using engine_test::PlanarChunk;
using engine_test::sameBits;

constexpr int32_t kRate = 48000;  // block 7680, interval 480
constexpr int32_t kBlock = 7680;
constexpr int32_t kInterval = 480;
constexpr int32_t kChunk = kChunkFrames;  // the exported layer's chunk length
constexpr uint64_t kStepDue = ~uint64_t{0};

// Far below audibility but not digital zero: a chunk of these sums to at most
// 2 * 2048 * 1e-20, below the 1e-15 threshold, and a copy that took the wrong
// sample or channel would not match.
void fillQuiet(PlanarChunk& chunk, int32_t salt)
{
    for (int32_t c = 0; c < chunk.channels(); ++c)
        for (int32_t j = 0; j < chunk.frames(); ++j) {
            const int32_t v = (j * 7 + c * 3 + salt) % 11 - 5;  // -5 .. 5
            chunk.input(c)[static_cast<size_t>(j)] = 2e-11f * static_cast<float>(v);
        }
}

float loudSample(int32_t channel, int64_t frame)
{
    const double t = static_cast<double>(frame) / kRate;
    return static_cast<float>(0.1 + 0.4 * std::sin(engine_test::kTwoPi * (440.0 + 110.0 * channel) * t) +
                              0.2 * std::sin(engine_test::kTwoPi * 1234.5 * t));
}

// Fills the chunk with the loud test signal starting at absolute frame `start`.
void fillLoud(PlanarChunk& chunk, int64_t start)
{
    for (int32_t c = 0; c < chunk.channels(); ++c)
        for (int32_t j = 0; j < chunk.frames(); ++j)
            chunk.input(c)[static_cast<size_t>(j)] = loudSample(c, start + j);
}

// Makes every value the bypass reset must clear visibly non-zero.
void poisonStepState(ShiftEngine& engine, float value)
{
    engine.step.framesSinceStep = 5;
    engine.step.freshAnalysis = 1;
    engine.step.previousAnalysed = 1;
    engine.step.mappingActive = 1;
    engine.step.timeRatio = 3.0f;
    std::fill(engine.binStates.begin(), engine.binStates.end(),
              BinState{value, value, value, value, value, value, value});
}

// Step grid position after `frames` output frames counted from a step at
// frame 0: frames since the last step started.
uint64_t framesSinceGridStep(int64_t frames) { return static_cast<uint64_t>((frames - 1) % kInterval + 1); }

// Runs whole per-channel signals through the driver in chunks of `chunk`
// frames (the last one shorter) and returns the output.
std::vector<std::vector<float>> runInChunks(ShiftEngine& engine, const std::vector<std::vector<float>>& input,
                                            int32_t chunk)
{
    const auto total = static_cast<int32_t>(input.front().size());
    std::vector<std::vector<float>> output(input.size(), std::vector<float>(input.front().size(), -7.0f));
    std::vector<const float*> in(input.size());
    std::vector<float*> out(input.size());
    for (int32_t start = 0; start < total; start += chunk) {
        const int32_t n = std::min(chunk, total - start);
        for (size_t c = 0; c < input.size(); ++c) {
            in[c] = input[c].data() + start;
            out[c] = output[c].data() + start;
        }
        engine.process(in.data(), n, out.data(), n);
    }
    return output;
}

// ---------------------------------------------------------------------------
// Silence bypass

struct BypassCase {
    int32_t channels;
    int32_t chunk;
    int32_t normalChunks;  // quiet chunks processed before the first bypassed one
};

class SilenceBypassTest : public ::testing::TestWithParam<BypassCase> {};

// Quiet chunks run normally while the counter is below 2 * 7680 = 15360 when
// they arrive. With 2048-frame chunks the counter reaches 16384 after chunk
// 8, so chunk 9 is the first copied straight through; 1920-frame chunks hit
// 15360 exactly after chunk 8, which already stops the normal path. The
// first bypassed chunk's reset clears the phase memory and re-arms the grid.
TEST_P(SilenceBypassTest, FirstChunkPastTwoBlocksOfQuietIsBypassed)
{
    const BypassCase p = GetParam();
    const int32_t channels = p.channels;
    ShiftEngine engine;
    configureLikeLibrary(engine, channels, kRate);
    ASSERT_EQ(engine.stft.blockLength, static_cast<uint64_t>(kBlock));
    PlanarChunk chunk(channels, p.chunk);

    for (int32_t k = 1; k <= p.normalChunks; ++k) {
        fillQuiet(chunk, k);
        const uint64_t outputPos = engine.stft.outputPos;
        chunk.process(engine);
        EXPECT_EQ(engine.silentSamples, static_cast<uint64_t>(p.chunk) * static_cast<uint64_t>(k));
        EXPECT_EQ(engine.stft.outputPos, (outputPos + p.chunk) % kBlock) << "chunk " << k << " must run normally";
        EXPECT_EQ(engine.signalSeen, 1) << "chunk " << k;
    }

    fillQuiet(chunk, p.normalChunks + 1);
    poisonStepState(engine, 1.0f);
    const uint64_t outputPos = engine.stft.outputPos;
    const uint64_t inputPos = engine.stft.inputPos;
    const int32_t stepInputPos = engine.stepInputPos;
    const uint64_t silentSamples = engine.silentSamples;
    chunk.process(engine);

    EXPECT_TRUE(chunk.outputEqualsInput());
    EXPECT_EQ(engine.stft.outputPos, outputPos);
    EXPECT_EQ(engine.stepInputPos, stepInputPos) << "the bypass must not rebase the last step's position";
    EXPECT_EQ(engine.silentSamples, silentSamples);
    EXPECT_EQ(engine.signalSeen, 0);
    EXPECT_EQ(engine.step.framesSinceStep, kStepDue);
    EXPECT_EQ(engine.step.freshAnalysis, 0);
    EXPECT_EQ(engine.step.previousAnalysed, 0);
    EXPECT_EQ(engine.step.mappingActive, 0);
    EXPECT_EQ(engine.step.timeRatio, 0.0f);
    EXPECT_TRUE(allZero(engine.binStates));

    // The bypassed chunk still reaches the input history.
    const uint64_t ringLength = engine.stft.inputRingLength;
    EXPECT_EQ(engine.stft.inputPos, (inputPos + p.chunk) % ringLength);
    for (int32_t c = 0; c < channels; ++c)
        for (int32_t j = 0; j < p.chunk; ++j)
            ASSERT_EQ(engine.stft.inputRing[static_cast<size_t>(c) * ringLength + (inputPos + j) % ringLength],
                      chunk.input(c)[static_cast<size_t>(j)])
                << "channel " << c << " frame " << j;

    fillQuiet(chunk, p.normalChunks + 2);
    chunk.process(engine);
    EXPECT_TRUE(chunk.outputEqualsInput());
    EXPECT_EQ(engine.stft.outputPos, outputPos);
}

INSTANTIATE_TEST_SUITE_P(ChannelsAndChunks, SilenceBypassTest,
                         ::testing::Values(BypassCase{1, kChunk, 8}, BypassCase{2, kChunk, 8}, BypassCase{1, 1920, 8},
                                           BypassCase{2, 1000, 16}));

// The threshold is inclusive: a chunk whose single-precision energy is
// exactly 1e-15f is signal, one a single float step below is silence.
TEST(SilenceThresholdTest, EnergyOfExactly1e15CountsAsSignal)
{
    ShiftEngine engine;
    configureLikeLibrary(engine, 1, kRate);
    PlanarChunk chunk(1, kChunk);
    for (int32_t k = 0; k < 8; ++k)
        chunk.process(engine);  // digital zero
    ASSERT_GE(engine.silentSamples, 2u * kBlock);

    // x is the largest float whose square lies below 1e-15f; y tops the
    // float sum up to exactly 1e-15f. Checked here rather than trusted.
    const float x = 0x1.0fa338p-25f;
    const float y = 0x1.6a0856p-37f;
    volatile float below = 0.0f;
    below = below + x * x;
    volatile float exact = below;
    exact = exact + y * y;
    ASSERT_LT(below, 1e-15f);
    ASSERT_EQ(exact, 1e-15f);

    chunk.input(0)[100] = x;
    uint64_t outputPos = engine.stft.outputPos;
    chunk.process(engine);
    EXPECT_TRUE(chunk.outputEqualsInput()) << "energy just below 1e-15 is silence";
    EXPECT_EQ(engine.stft.outputPos, outputPos);

    chunk.input(0)[101] = y;
    outputPos = engine.stft.outputPos;
    chunk.process(engine);
    EXPECT_EQ(engine.silentSamples, 0u);
    EXPECT_EQ(engine.signalSeen, 1);
    EXPECT_EQ(engine.stft.outputPos, (outputPos + kChunk) % kBlock) << "energy of exactly 1e-15 must run normally";
}

// One loud chunk restarts the silence count wherever it falls: before the
// bypass has begun or deep inside it. Afterwards eight quiet chunks run
// normally again, the ninth is bypassed with a fresh reset, and the reset
// does not repeat on later bypassed chunks.
class LoudChunkInSilenceTest : public ::testing::TestWithParam<int32_t> {};

TEST_P(LoudChunkInSilenceTest, RestartsCountAndResetRunsAgain)
{
    const int32_t quietBefore = GetParam();
    ShiftEngine engine;
    configureLikeLibrary(engine, 2, kRate);
    PlanarChunk chunk(2, kChunk);
    int32_t salt = 0;
    for (int32_t k = 0; k < quietBefore; ++k) {
        fillQuiet(chunk, ++salt);
        chunk.process(engine);
    }

    fillLoud(chunk, 0);
    chunk.process(engine);
    EXPECT_EQ(engine.silentSamples, 0u);
    EXPECT_EQ(engine.signalSeen, 1);

    for (int32_t k = 1; k <= 8; ++k) {
        fillQuiet(chunk, ++salt);
        const uint64_t outputPos = engine.stft.outputPos;
        chunk.process(engine);
        EXPECT_EQ(engine.stft.outputPos, (outputPos + kChunk) % kBlock) << "quiet chunk " << k << " after the loud one";
        EXPECT_EQ(engine.signalSeen, 1);
    }

    fillQuiet(chunk, ++salt);
    poisonStepState(engine, 1.0f);
    chunk.process(engine);
    EXPECT_TRUE(chunk.outputEqualsInput());
    EXPECT_EQ(engine.signalSeen, 0);
    EXPECT_EQ(engine.step.framesSinceStep, kStepDue);
    EXPECT_EQ(engine.step.freshAnalysis, 0);
    EXPECT_TRUE(allZero(engine.binStates));

    // Later bypassed chunks of the same stretch only copy.
    fillQuiet(chunk, ++salt);
    poisonStepState(engine, 2.0f);
    chunk.process(engine);
    EXPECT_TRUE(chunk.outputEqualsInput());
    EXPECT_EQ(engine.step.framesSinceStep, 5u);
    EXPECT_EQ(engine.step.freshAnalysis, 1);
    EXPECT_EQ(engine.binStates.front().outputRe, 2.0f);
    EXPECT_EQ(engine.binStates.back().energy, 2.0f);
}

INSTANTIATE_TEST_SUITE_P(QuietChunksBefore, LoudChunkInSilenceTest, ::testing::Values(3, 12));

// After a bypass the grid is re-phased: the first non-silent chunk steps at
// its first frame, with a fresh analysis. The last step before the silence
// was 64 frames before the end of chunk 8 (16384 = 34 * 480 + 64) and the
// bypass does not rebase stepInputPos, so that step sees an advance of 64:
// a separate previous analysis and timeRatio 480 / 64.
TEST(SilenceBypassResumeTest, FirstSignalStepsAtItsFirstFrame)
{
    ShiftEngine engine;
    configureLikeLibrary(engine, 1, kRate);
    PlanarChunk quiet(1, kChunk);
    for (int32_t k = 1; k <= 10; ++k) {
        fillQuiet(quiet, k);
        quiet.process(engine);
    }
    ASSERT_EQ(engine.signalSeen, 0);
    EXPECT_EQ(engine.stepInputPos, -64);

    PlanarChunk one(1, 1);
    fillLoud(one, 0);
    const uint64_t outputPos = engine.stft.outputPos;
    one.process(engine);
    EXPECT_EQ(engine.step.framesSinceStep, 1u) << "a step must run at the first frame";
    EXPECT_EQ(engine.step.freshAnalysis, 1);
    EXPECT_EQ(engine.step.previousAnalysed, 1);
    EXPECT_EQ(engine.step.timeRatio, 7.5f);
    EXPECT_EQ(engine.stft.outputPos, (outputPos + 1) % kBlock);

    PlanarChunk rest(1, kChunk - 1);
    fillLoud(rest, 1);
    rest.process(engine);
    EXPECT_EQ(engine.step.framesSinceStep, framesSinceGridStep(kChunk)) << "grid must restart at the resumed frame";
    EXPECT_EQ(engine.step.timeRatio, 1.0f);
    EXPECT_EQ(engine.step.previousAnalysed, 0);
}

// ---------------------------------------------------------------------------
// Step grid and per-step flags

// The first step after configuration sits at frame 0 with stepInputPos -1:
// advance 1, so the previous block is analysed separately and timeRatio is
// the interval. The latency equals the block length at every rate.
class FirstStepTest : public ::testing::TestWithParam<int32_t> {};

TEST_P(FirstStepTest, AnalysesPreviousBlockAndTimeRatioIsInterval)
{
    const StreamGeometry g = ShiftEngine::geometryFor(GetParam());
    ShiftEngine engine;
    configureLikeLibrary(engine, 1, GetParam());
    EXPECT_EQ(engine.latency(), g.blockLength);
    EXPECT_EQ(engine.stepInputPos, -1);

    PlanarChunk one(1, 1);
    one.input(0)[0] = 0.25f;
    const uint64_t outputPos = engine.stft.outputPos;
    one.process(engine);
    EXPECT_EQ(engine.step.freshAnalysis, 1);
    EXPECT_EQ(engine.step.previousAnalysed, 1);
    EXPECT_EQ(engine.step.timeRatio, static_cast<float>(g.interval));
    EXPECT_EQ(engine.step.framesSinceStep, 1u);
    EXPECT_EQ(engine.stepInputPos, -1);
    EXPECT_EQ(engine.stft.outputPos, (outputPos + 1) % engine.stft.blockLength);
}

INSTANTIATE_TEST_SUITE_P(Rates, FirstStepTest, ::testing::Values(8000, 11025, 44100, 48000, 192000));

struct SteadyCase {
    int32_t channels;
    float pitchRatio;
};

class SteadyStreamTest : public ::testing::TestWithParam<SteadyCase> {};

// Chunks of exactly one interval put a step at the first frame of each
// chunk. Every step after the first advances by one interval: fresh
// analysis, no separate previous analysis, timeRatio 1. Flags are spoiled
// before each chunk so that a skipped step cannot pass on stale values.
TEST_P(SteadyStreamTest, EveryStepAnalysesOnlyTheCurrentBlock)
{
    const SteadyCase p = GetParam();
    ShiftEngine engine;
    configureLikeLibrary(engine, p.channels, kRate);
    engine.pitchRatio = p.pitchRatio;
    PlanarChunk chunk(p.channels, kInterval);

    for (int32_t s = 0; s < 12; ++s) {
        fillLoud(chunk, static_cast<int64_t>(s) * kInterval);
        engine.step.freshAnalysis = 0;
        engine.step.previousAnalysed = 7;
        engine.step.mappingActive = 7;
        engine.step.timeRatio = -1.0f;
        chunk.process(engine);

        SCOPED_TRACE(::testing::Message() << "step " << s);
        EXPECT_EQ(engine.step.freshAnalysis, 1);
        EXPECT_EQ(engine.step.mappingActive, p.pitchRatio != 1.0f ? 1 : 0);
        EXPECT_EQ(engine.step.framesSinceStep, static_cast<uint64_t>(kInterval));
        EXPECT_EQ(engine.stepInputPos, -kInterval);
        if (s == 0) {
            EXPECT_EQ(engine.step.previousAnalysed, 1);
            EXPECT_EQ(engine.step.timeRatio, static_cast<float>(kInterval));
        } else {
            EXPECT_EQ(engine.step.previousAnalysed, 0);
            EXPECT_EQ(engine.step.timeRatio, 1.0f);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(ChannelsAndRatios, SteadyStreamTest,
                         ::testing::Values(SteadyCase{1, 1.0f}, SteadyCase{2, 1.0f}, SteadyCase{1, 1.18920712f},
                                           SteadyCase{2, 0.5f}));

struct AdvanceCase {
    int32_t inputFrames;  // input frames fed per interval of output
    uint8_t previousAnalysed;
};

class UnequalCountsTest : public ::testing::TestWithParam<AdvanceCase> {};

// With unequal counts the input advance per step follows the input length:
// timeRatio is interval / advance, and the previous block is analysed
// separately only when the advance is more than one frame off the interval.
TEST_P(UnequalCountsTest, AdvanceSetsTimeRatioAndPreviousAnalysis)
{
    const AdvanceCase p = GetParam();
    ShiftEngine engine;
    configureLikeLibrary(engine, 1, kRate);
    std::vector<float> in(static_cast<size_t>(p.inputFrames));
    std::vector<float> out(static_cast<size_t>(kInterval));
    const float* inputs[1] = {in.data()};
    float* outputs[1] = {out.data()};
    for (int32_t s = 0; s < 4; ++s) {
        for (int32_t j = 0; j < p.inputFrames; ++j)
            in[static_cast<size_t>(j)] = loudSample(0, static_cast<int64_t>(s) * p.inputFrames + j);
        engine.process(inputs, p.inputFrames, outputs, kInterval);
        EXPECT_EQ(engine.stepInputPos, -p.inputFrames);
    }
    EXPECT_EQ(engine.step.freshAnalysis, 1);
    EXPECT_EQ(engine.step.previousAnalysed, p.previousAnalysed);
    EXPECT_EQ(engine.step.timeRatio, static_cast<float>(kInterval) / static_cast<float>(p.inputFrames));
}

INSTANTIATE_TEST_SUITE_P(Advances, UnequalCountsTest,
                         ::testing::Values(AdvanceCase{478, 1}, AdvanceCase{479, 0}, AdvanceCase{480, 0},
                                           AdvanceCase{481, 0}, AdvanceCase{482, 1}, AdvanceCase{160, 1},
                                           AdvanceCase{960, 1}));

// A step at output frame i reads input position roundf(i * in / out): with
// 960 input frames for 961 output frames the step at frame 480 sits at input
// 479.5005, rounded to 480, and the one at 960 at 959.001, so the last step
// of the chunk advanced by 479.
TEST(UnequalCountsTest, StepPositionRoundsTheScaledFrame)
{
    ShiftEngine engine;
    configureLikeLibrary(engine, 1, kRate);
    std::vector<float> in(960, 0.25f);
    std::vector<float> out(961);
    const float* inputs[1] = {in.data()};
    float* outputs[1] = {out.data()};
    engine.process(inputs, 960, outputs, 961);
    EXPECT_EQ(engine.stepInputPos, 959 - 960);
    EXPECT_EQ(engine.step.timeRatio, 480.0f / 479.0f);
    EXPECT_EQ(engine.step.framesSinceStep, 1u);
}

// The grid is carried across chunk boundaries: after any number of
// 2048-frame chunks the last step lies on the 480-frame grid from frame 0,
// and stepInputPos counts it from the start of the next chunk.
TEST(StepGridTest, GridCarriesAcrossChunks)
{
    ShiftEngine engine;
    configureLikeLibrary(engine, 2, kRate);
    PlanarChunk chunk(2, kChunk);
    for (int32_t k = 1; k <= 16; ++k) {  // 16 * 2048 includes a multiple of 480 (15 * 2048)
        fillLoud(chunk, static_cast<int64_t>(k - 1) * kChunk);
        chunk.process(engine);
        const uint64_t expected = framesSinceGridStep(static_cast<int64_t>(k) * kChunk);
        EXPECT_EQ(engine.step.framesSinceStep, expected) << "after chunk " << k;
        EXPECT_EQ(engine.stepInputPos, -static_cast<int32_t>(expected)) << "after chunk " << k;
        EXPECT_EQ(engine.step.timeRatio, 1.0f);
    }
}

// One-frame chunks: each advances the output by exactly one frame; the chunk
// on which a step falls runs the whole step there.
TEST(StepGridTest, OneFrameChunksAdvanceOneFrameAndStepWhenDue)
{
    ShiftEngine engine;
    configureLikeLibrary(engine, 1, kRate);
    PlanarChunk one(1, 1);
    for (int64_t n = 1; n <= 2 * kInterval + 1; ++n) {
        fillLoud(one, n - 1);
        const uint64_t outputPos = engine.stft.outputPos;
        one.process(engine);

        const bool stepDue = (n - 1) % kInterval == 0;
        ASSERT_EQ(engine.stft.outputPos, (outputPos + 1) % kBlock) << "chunk " << n;
        ASSERT_NE(one.output(0)[0], PlanarChunk::kUnwritten);
        ASSERT_EQ(engine.step.framesSinceStep, framesSinceGridStep(n)) << "chunk " << n;
        ASSERT_EQ(engine.stepInputPos, -static_cast<int32_t>(framesSinceGridStep(n))) << "chunk " << n;
        if (stepDue && n > 1) {
            EXPECT_EQ(engine.step.timeRatio, 1.0f);
            EXPECT_EQ(engine.step.previousAnalysed, 0);
        }
    }
}

// Steps sit at fixed output frames and each sees the same input whatever the
// chunk lengths, so the output is bit-identical for any chunking (same seed:
// the first step draws random numbers).
class ChunkingTest : public ::testing::TestWithParam<int32_t> {};

TEST_P(ChunkingTest, OutputDoesNotDependOnChunkLength)
{
    constexpr int32_t kFrames = 12000;  // past the latency, so real output is compared
    std::vector<std::vector<float>> input(2, std::vector<float>(kFrames));
    for (int32_t c = 0; c < 2; ++c)
        for (int32_t j = 0; j < kFrames; ++j)
            input[static_cast<size_t>(c)][static_cast<size_t>(j)] = loudSample(c, j);

    ShiftEngine reference;
    ShiftEngine chunked;
    for (ShiftEngine* e : {&reference, &chunked}) {
        configureLikeLibrary(*e, 2, kRate);
        e->random.seed(99u);
        e->pitchRatio = 1.5f;
    }
    const auto expected = runInChunks(reference, input, kChunk);
    const auto actual = runInChunks(chunked, input, GetParam());

    float peak = 0.0f;
    for (float v : expected[0])
        peak = std::max(peak, std::fabs(v));
    ASSERT_GT(peak, 0.05f) << "the comparison must cover real output";
    for (size_t c = 0; c < 2; ++c)
        for (size_t j = 0; j < static_cast<size_t>(kFrames); ++j)
            ASSERT_EQ(std::memcmp(&expected[c][j], &actual[c][j], sizeof(float)), 0)
                << "channel " << c << " frame " << j << ": " << expected[c][j] << " vs " << actual[c][j];
}

INSTANTIATE_TEST_SUITE_P(ChunkLengths, ChunkingTest, ::testing::Values(1, 7, 480, 1000));

// ---------------------------------------------------------------------------
// Work ahead: when one call holds two steps, the second one's analysis and
// curve run inside the first one's phase locking. Output and every table
// must be bit-identical to running the steps one after the other.

struct AheadCase {
    const char* name;
    int32_t channels;
    int32_t rate;
    float pitchRatio;
    int32_t chunk;         // frames per call: several steps per call
    int32_t outputFrames;  // per call, for unequal counts (0: same as chunk)
    bool overflowBurst;    // absurd input midway, which resets the phase memory
    bool worksAhead;       // whether some call holds two steps that qualify
};

void PrintTo(const AheadCase& c, std::ostream* os) { *os << c.name; }

class WorkAheadTest : public ::testing::TestWithParam<AheadCase> {};

TEST_P(WorkAheadTest, MatchesStepsRunOneByOne)
{
    const AheadCase& p = GetParam();
    const int32_t outFrames = p.outputFrames > 0 ? p.outputFrames : p.chunk;
    ShiftEngine ahead;
    ShiftEngine serial;
    for (ShiftEngine* e : {&ahead, &serial}) {
        configureLikeLibrary(*e, p.channels, p.rate);
        e->random.seed(7u);
        e->pitchRatio = p.pitchRatio;
    }
    serial.workAhead = false;

    std::vector<std::vector<float>> input(static_cast<size_t>(p.channels),
                                          std::vector<float>(static_cast<size_t>(p.chunk)));
    std::vector<std::vector<float>> outA(static_cast<size_t>(p.channels),
                                         std::vector<float>(static_cast<size_t>(outFrames)));
    std::vector<std::vector<float>> outS = outA;
    std::vector<const float*> in;
    std::vector<float*> pa;
    std::vector<float*> ps;
    for (int32_t c = 0; c < p.channels; ++c) {
        in.push_back(input[static_cast<size_t>(c)].data());
        pa.push_back(outA[static_cast<size_t>(c)].data());
        ps.push_back(outS[static_cast<size_t>(c)].data());
    }
    const int32_t calls = 3 * p.rate / p.chunk;  // three seconds of input
    float peak = 0.0f;
    // A step prepared ahead leaves its input position behind; the serial
    // twin never prepares one.
    bool workedAhead = false;
    for (int32_t call = 0; call < calls; ++call) {
        const bool burst = p.overflowBurst && call == calls / 2;
        for (int32_t c = 0; c < p.channels; ++c)
            for (int32_t j = 0; j < p.chunk; ++j) {
                const int64_t frame = static_cast<int64_t>(call) * p.chunk + j;
                input[static_cast<size_t>(c)][static_cast<size_t>(j)] =
                    burst ? 1e30f : loudSample(c, frame * kRate / p.rate);
            }
        ahead.process(in.data(), p.chunk, pa.data(), outFrames);
        serial.process(in.data(), p.chunk, ps.data(), outFrames);
        for (int32_t c = 0; c < p.channels; ++c) {
            ASSERT_TRUE(sameBits(outA[static_cast<size_t>(c)], outS[static_cast<size_t>(c)]))
                << "output, call " << call << " channel " << c;
            for (float v : outA[static_cast<size_t>(c)])
                peak = std::max(peak, std::fabs(v));
        }
        ASSERT_TRUE(sameBits(ahead.smoothedEnergy, serial.smoothedEnergy)) << "curve, call " << call;
        ASSERT_TRUE(sameBits(ahead.rawEnergy, serial.rawEnergy)) << "energies, call " << call;
        ASSERT_TRUE(sameBits(ahead.stft.outputRing, serial.stft.outputRing)) << "output ring, call " << call;
        ASSERT_EQ(std::memcmp(&ahead.smootherState, &serial.smootherState, sizeof(float)), 0) << "call " << call;
        ASSERT_EQ(ahead.binStates.size(), serial.binStates.size());
        ASSERT_EQ(
            std::memcmp(ahead.binStates.data(), serial.binStates.data(), ahead.binStates.size() * sizeof(BinState)), 0)
            << "bin states, call " << call;
        ASSERT_EQ(
            std::memcmp(ahead.sourceBins.data(), serial.sourceBins.data(), ahead.sourceBins.size() * sizeof(SourceBin)),
            0)
            << "source bins, call " << call;
        ASSERT_EQ(ahead.peakPoints.size(), serial.peakPoints.size()) << "call " << call;
        workedAhead = workedAhead || ahead.step.aheadPosition >= 0;
        ASSERT_EQ(serial.step.aheadPosition, -1) << "the serial twin worked ahead, call " << call;
    }
    EXPECT_GT(peak, 0.05f) << "the comparison must cover real output";
    EXPECT_EQ(workedAhead, p.worksAhead) << "whether any step was prepared ahead";
}

INSTANTIATE_TEST_SUITE_P(Cases, WorkAheadTest,
                         ::testing::Values(AheadCase{"stereo48kUp", 2, 48000, 1.5f, 2048, 0, false, true},
                                           AheadCase{"mono48kDown", 1, 48000, 0.7f, 1024, 0, false, true},
                                           AheadCase{"mono8kUp", 1, 8000, 1.26f, 256, 0, false, true},
                                           AheadCase{"stereo16kOverflow", 2, 16000, 1.33f, 512, 0, true, true},
                                           AheadCase{"stereo48kUnequalCounts", 2, 48000, 1.2f, 1000, 1003, false, true},
                                           // 256-frame calls never hold two of the 480-frame intervals.
                                           AheadCase{"mono48kSmallChunks", 1, 48000, 1.5f, 256, 0, false, false}),
                         [](const ::testing::TestParamInfo<AheadCase>& caseInfo) {
                             return std::string(caseInfo.param.name);
                         });

}  // namespace
}  // namespace sorvane
