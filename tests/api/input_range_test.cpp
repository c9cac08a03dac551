// What the exported layer makes of input beyond the ordinary: samples far
// beyond full scale, up to the documented magnitude limit and past it, and
// faint input that the silence rule counts as silence.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "api/api_harness.h"
#include "support/signal_analysis.h"

namespace sorvane::testing {
namespace {

// Names parameterised tests after the 'name' member of their case.
struct CaseName {
    template <class Param>
    std::string operator()(const ::testing::TestParamInfo<Param>& param) const
    {
        return param.param.name;
    }
};

enum class Shape { Constant, Square, Sine, Noise, Alternating };

struct LoudCase {
    const char* name;
    Shape shape;
    int32_t rate;
    int32_t channels;
    double semitones;
};

void PrintTo(const LoudCase& c, std::ostream* os) { *os << c.name; }

// One second of quiet tone, then 'seconds' of 'shape' at 'amplitude' in
// every channel.
std::vector<float> loudInput(Shape shape, int32_t rate, int32_t channels, double amplitude, double seconds)
{
    const auto quiet = static_cast<size_t>(rate);
    const auto loud = static_cast<size_t>(seconds * rate);
    std::vector<float> x((quiet + loud) * static_cast<size_t>(channels));
    uint32_t state = 1;
    for (size_t i = 0; i < quiet + loud; ++i) {
        double v = 0.25 * std::sin(2.0 * M_PI * 300.0 * static_cast<double>(i) / rate);
        if (i >= quiet) {
            const double t = static_cast<double>(i) / rate;
            switch (shape) {
            case Shape::Constant:
                v = 1.0;
                break;
            case Shape::Square:
                v = std::sin(2.0 * M_PI * 100.0 * t) >= 0.0 ? 1.0 : -1.0;
                break;
            case Shape::Sine:
                v = std::sin(2.0 * M_PI * 1000.0 * t);
                break;
            case Shape::Noise:
                state = state * 1664525u + 1013904223u;
                v = static_cast<double>(state >> 8) / 8388608.0 - 1.0;
                break;
            case Shape::Alternating:
                v = (i & 1) != 0 ? 1.0 : -1.0;
                break;
            }
            v *= amplitude;
        }
        for (int32_t c = 0; c < channels; ++c)
            x[i * static_cast<size_t>(channels) + static_cast<size_t>(c)] = static_cast<float>(v);
    }
    return x;
}

// 10 ms stretches of the output, after the latency, that are all exact zeros.
int silentStretches(const std::vector<float>& out, int32_t rate, int32_t channels, int32_t latency)
{
    const auto stretch = static_cast<size_t>(rate / 100 * channels);
    int silent = 0;
    for (size_t at = static_cast<size_t>(latency * channels); at + stretch <= out.size(); at += stretch) {
        bool zero = true;
        for (size_t i = at; i < at + stretch && zero; ++i)
            zero = out[i] == 0.0f;
        silent += zero;
    }
    return silent;
}

class MagnitudeLimit : public ::testing::TestWithParam<LoudCase> {};

// Up to SORVANE_INPUT_LIMIT every signal is processed as it is: no analysis
// step overflows, so no stretch of the output falls silent (it clips to
// -1 .. 1 instead). The cases are the signals whose spectra peak highest
// for their magnitude (a constant, a slow square wave) and others, at the
// largest and the smallest blocks (192 and 8 kHz).
TEST_P(MagnitudeLimit, InputUpToTheLimitIsNeverSilenced)
{
    const LoudCase& c = GetParam();
    Instance instance(pc_create(c.rate, c.channels));
    ASSERT_TRUE(instance);
    const int32_t latency = pc_latency(instance.get());
    const auto input = loudInput(c.shape, c.rate, c.channels, SORVANE_INPUT_LIMIT, 1.0);
    const auto output = stream(instance.get(), input, 1024, c.semitones);
    ASSERT_EQ(output.size(), input.size());
    EXPECT_EQ(silentStretches(output, c.rate, c.channels, latency), 0);
    for (float y : output)
        ASSERT_LE(std::fabs(y), 1.0f);
}

INSTANTIATE_TEST_SUITE_P(Signals, MagnitudeLimit,
                         ::testing::Values(LoudCase{"constant_192000_stereo_down", Shape::Constant, 192000, 2, -12.0},
                                           LoudCase{"constant_192000_mono_up", Shape::Constant, 192000, 1, 12.0},
                                           LoudCase{"square_192000_mono", Shape::Square, 192000, 1, 5.0},
                                           LoudCase{"sine_192000_stereo", Shape::Sine, 192000, 2, -7.0},
                                           LoudCase{"noise_96000_stereo", Shape::Noise, 96000, 2, 3.0},
                                           LoudCase{"alternating_48000_mono", Shape::Alternating, 48000, 1, -5.0},
                                           LoudCase{"constant_8000_mono", Shape::Constant, 8000, 1, 12.0}),
                         CaseName());

// Past the limit the header's warning holds: a constant input a few times
// beyond it overflows the spectral sums, and the steps that do are output
// as silence (never as anything but finite samples within -1 .. 1).
TEST(MagnitudeLimit, BeyondItStepsAreSilenced)
{
    Instance instance(pc_create(192000, 2));
    ASSERT_TRUE(instance);
    const auto input = loudInput(Shape::Constant, 192000, 2, 4.0 * SORVANE_INPUT_LIMIT, 1.0);
    const auto output = stream(instance.get(), input, 1024, -12.0);
    ASSERT_EQ(output.size(), input.size());
    EXPECT_GT(silentStretches(output, 192000, 2, pc_latency(instance.get())), 10);
    for (float y : output)
        ASSERT_LE(std::fabs(y), 1.0f);
}

struct FaintCase {
    const char* name;
    double amplitude;
    bool silentInOneFrameChunks;  // every frame's squared samples sum below 1e-15
};

void PrintTo(const FaintCase& c, std::ostream* os) { *os << c.name; }

class FaintInput : public ::testing::TestWithParam<FaintCase> {};

// The silence rule is a threshold, not digital silence: a chunk whose
// squared samples sum below 1e-15 counts as silent. Fed one frame at a time,
// a tone below about -150 dBFS is such a chunk at every frame, so after
// 0.32 s the silence bypass passes it straight through; fed in whole
// 2048-frame chunks the same tone sums above the threshold and is shifted.
// The two outputs then differ, by no more than the faint signal itself
// (5e-8 at most); a tone just above the bound gives the same bits both ways.
TEST_P(FaintInput, OneFrameBlocksAndWholeBlocksAgreeUnlessTheRuleCountsItSilent)
{
    const FaintCase& c = GetParam();
    const int32_t rate = 8000;
    std::vector<float> input = tone(440.0, rate, 3200, 0.5);                // 0.4 s of sound
    const std::vector<float> faint = tone(523.0, rate, 8000, c.amplitude);  // then 1 s faint
    input.insert(input.end(), faint.begin(), faint.end());
    for (size_t i = 3200; i < input.size() && c.silentInOneFrameChunks; ++i)
        ASSERT_LT(input[i] * input[i], 1e-15f);

    Instance whole = makeTwin(rate, 1);
    Instance single = makeTwin(rate, 1);
    const auto a = stream(whole.get(), input, static_cast<int32_t>(input.size()), 5.0);
    const auto b = stream(single.get(), input, 1, 5.0);
    ASSERT_EQ(a.size(), b.size());
    double largest = 0.0;
    for (size_t i = 0; i < a.size(); ++i)
        largest = std::max(largest, static_cast<double>(std::fabs(a[i] - b[i])));
    if (c.silentInOneFrameChunks) {
        EXPECT_GT(largest, 0.0) << "the faint tone was not bypassed in one-frame blocks";
        EXPECT_LE(largest, 5e-8);
    } else {
        EXPECT_EQ(largest, 0.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, FaintInput,
                         ::testing::Values(FaintCase{"minus_160_dBFS", 1e-8, true},
                                           FaintCase{"minus_140_dBFS", 1e-7, false}),
                         CaseName());

}  // namespace
}  // namespace sorvane::testing
