// The exported interface: creation limits, latency, argument validation,
// ramps, the dry path, input and output sanitising, chunking and aliasing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "api/api_harness.h"
#include "support/pc_call.h"
#include "support/signal_analysis.h"

namespace sorvane::testing {
namespace {

// These float constants serve as samples and as levels. The pitch argument is a double, so the
// argument test makes its own double versions.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Latencies are written out as whole numbers, so the test doesn't repeat the arithmetic it checks.
struct RateLatency {
    int32_t rate;
    int32_t latency;
};

// The latency is floor(0.16 * rate), from both limits of the rate range to
// rates where the product is just above or below a whole number, and it is
// the same before any processing and after processing, bypass, level and
// pitch changes and an empty call.
TEST(PcLatency, IsFloorOf160MillisecondsAndNeverChanges)
{
    // 12345 gives 1975.2 and 191999 gives 30719.84, so rounding to nearest would pass the first
    // and fail the second. 11025, 22050 and 44100 give whole numbers, where a product that came
    // out slightly low would lose one frame.
    const RateLatency cases[] = {{SORVANE_MIN_SAMPLE_RATE, 1280},
                                 {8001, 1280},
                                 {11025, 1764},
                                 {12345, 1975},
                                 {22050, 3528},
                                 {44100, 7056},
                                 {48000, 7680},
                                 {96000, 15360},
                                 {191999, 30719},
                                 {SORVANE_MAX_SAMPLE_RATE, 30720}};
    for (const auto& c : cases) {
        for (int32_t channels : {SORVANE_MIN_CHANNELS, SORVANE_MAX_CHANNELS}) {
            SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(channels) + " channels");
            Instance instance(pc_create(c.rate, channels));
            ASSERT_NE(instance, nullptr);
            EXPECT_EQ(pc_latency(instance.get()), c.latency);
            // The longest call below takes 3000 frames, so these buffers hold any of them. Each
            // call starts again at the first frame, since only the latency is checked here, not
            // the sound.
            const auto input = interleave(
                std::vector<std::vector<float>>(static_cast<size_t>(channels), tone(440.0, c.rate, 3000, 0.5)));
            std::vector<float> output(input.size());
            // The pitch and level values outside their ranges (20 semitones, levels 2 and -1) are
            // finite, so they are clamped and the calls must still return 0.
            const PcCall calls[] = {{3000, 5.0, 0, 1.0f},
                                    {1, -12.0, 1, 0.5f},
                                    {0, 3.0, 0, 0.0f},
                                    {2999, 0.0, 0, 2.0f},
                                    {2500, 20.0, 1, -1.0f}};
            for (const auto& call : calls) {
                ASSERT_EQ(pc_process(instance.get(), input.data(), output.data(), call.frames, call.semitones,
                                     call.bypass, call.level),
                          0);
                EXPECT_EQ(pc_latency(instance.get()), c.latency)
                    << "after " << call.frames << " frames at " << call.semitones << " semitones";
            }
        }
    }
}

TEST(PcLatency, NullHandleGivesZeroAndDestroyIgnoresNull)
{
    EXPECT_EQ(pc_latency(nullptr), 0);
    // There is no result to compare: the test passes if this call returns normally.
    pc_destroy(nullptr);
}

TEST(PcCreate, AcceptsExactlyTheDocumentedRatesAndChannelCounts)
{
    struct Case {
        int32_t rate;
        int32_t channels;
        bool accepted;
    };
    // Limits are literals rather than the header's constants, so changing a constant can't move
    // the expectation with it. Each refused row has one bad value beside a valid one, which ties
    // the refusal to that value. The int32_t extremes would expose a range check that overflows.
    const Case cases[] = {
        {8000, 1, true},
        {192000, 2, true},
        {44100, 2, true},
        {7999, 1, false},
        {192001, 1, false},
        {44100, 0, false},
        {44100, 3, false},
        {44100, -1, false},
        {-8000, 1, false},
        {0, 1, false},
        {std::numeric_limits<int32_t>::min(), 1, false},
        {std::numeric_limits<int32_t>::max(), 1, false},
        {48000, std::numeric_limits<int32_t>::min(), false},
        {48000, std::numeric_limits<int32_t>::max(), false},
    };
    for (const auto& c : cases) {
        // An accepted instance is destroyed at the end of its pass. For a refused one the pointer
        // is null, and unique_ptr then doesn't call its deleter.
        Instance instance(pc_create(c.rate, c.channels));
        EXPECT_EQ(instance != nullptr, c.accepted) << c.rate << " Hz, " << c.channels << " channels";
    }
}

// The result codes are part of the binary interface: the bindings and every
// compiled host hold them as numbers.
static_assert(SORVANE_OK == 0 && SORVANE_ERROR_ARGUMENT == -1 && SORVANE_ERROR_ENGINE == -2,
              "pc_process's result codes never change");

// Runs the same stream through two twins; `a` also receives the invalid
// calls between blocks. Any state an invalid call touched would make the
// outputs differ.
TEST(PcProcess, InvalidArgumentsReturnMinusOneAndChangeNothing)
{
    const int32_t rate = 44100;
    // Both instances need the same seed, because the final comparison is byte for byte and the
    // engine holds a random generator.
    Instance a = makeTwin(rate, 2);
    Instance b = makeTwin(rate, 2);
    ASSERT_TRUE(a && b);
    const auto left = tone(440.0, rate, 3 * 4410, 0.5);
    const auto right = tone(660.0, rate, 3 * 4410, 0.3);
    const auto input = interleave({left, right});
    // junk is filled with 7, which valid output can't contain because it is clamped to -1 .. 1, so
    // any write shows. It is as long as the whole input, so a call that wrongly wrote one block
    // would stay inside it.
    std::vector<float> outA(input.size()), outB(input.size()), junk(input.size(), 7.0f);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();

    const int32_t block = 4410;
    for (int32_t at = 0; at < 3 * block; at += block) {
        // at counts frames and the data is interleaved stereo, hence the factor 2: frame 4410
        // starts at sample 8820.
        const float* in = input.data() + 2 * at;
        struct Invalid {
            PcInstance* instance;
            const float* input;
            float* output;
            int32_t frames;
            double semitones;
            float level;
        };
        // Each row spoils exactly one argument and leaves the others valid, so no other check can
        // account for the error. Pitches and levels that are finite but out of range don't belong
        // here, as they are clamped instead.
        const Invalid invalid[] = {
            {nullptr, in, junk.data(), block, 3.0, 1.0f},
            {a.get(), nullptr, junk.data(), block, 3.0, 1.0f},
            {a.get(), in, nullptr, block, 3.0, 1.0f},
            {a.get(), in, junk.data(), -1, 3.0, 1.0f},
            {a.get(), in, junk.data(), std::numeric_limits<int32_t>::min(), 3.0, 1.0f},
            {a.get(), in, junk.data(), block, nan, 1.0f},
            {a.get(), in, junk.data(), block, inf, 1.0f},
            {a.get(), in, junk.data(), block, -inf, 1.0f},
            {a.get(), in, junk.data(), block, 3.0, kNaN},
            {a.get(), in, junk.data(), block, 3.0, kInf},
            {a.get(), in, junk.data(), block, 3.0, -kInf},
        };
        // The invalid calls come before the valid block in each round, so they meet a fresh
        // instance first and later one that already holds history and moved ramps.
        for (const auto& call : invalid) {
            EXPECT_EQ(pc_process(call.instance, call.input, call.output, call.frames, call.semitones, 0, call.level),
                      SORVANE_ERROR_ARGUMENT);
        }
        for (float v : junk)
            ASSERT_EQ(v, 7.0f) << "an invalid call wrote output";
        ASSERT_EQ(pc_process(a.get(), in, outA.data() + 2 * at, block, 3.0, 0, 1.0f), 0);
        ASSERT_EQ(pc_process(b.get(), in, outB.data() + 2 * at, block, 3.0, 0, 1.0f), 0);
    }
    // Comparing bytes is stricter than comparing floats: it also tells -0 from +0.
    EXPECT_EQ(0, std::memcmp(outA.data(), outB.data(), outA.size() * sizeof(float)));
}

TEST(PcProcess, ZeroFramesWritesNothingAndKeepsRampsButSetsThePitch)
{
    Instance instance = makeTwin(48000, 1);
    float sample = 0.25f;
    // 9 lies outside the clamped output range, so it can only survive if nothing was written.
    float out = 9.0f;
    ASSERT_EQ(pc_process(instance.get(), &sample, &out, 0, 7.0, 0, 1.0f), 0);
    EXPECT_EQ(out, 9.0f);
    // The call asks for the effect on at full level, so even one processed frame would be expected
    // to move these values off their starting 0.
    EXPECT_EQ(instance->wetMix, 0.0f);
    EXPECT_EQ(instance->gain, 0.0f);
    EXPECT_EQ(instance->dryPos, 0);
    // The expected ratio is about 1.4983. The comparison allows a few units in the last place, as
    // this value is rounded from a double calculation.
    EXPECT_FLOAT_EQ(instance->engine.pitchRatio, static_cast<float>(std::pow(2.0, 7.0 / 12.0)));
}

TEST(PcProcess, SemitonesAreClampedToAnOctave)
{
    struct Case {
        double semitones;
        float ratio;
    };
    // An octave is a factor of 2, so 20 semitones act as 12 and give 2, and -30 act as -12 and
    // give 0.5. These ratios are exact in a float, which is why the check below needs no
    // tolerance.
    const Case cases[] = {{20.0, 2.0f}, {12.0, 2.0f}, {-30.0, 0.5f}, {-12.0, 0.5f}, {0.0, 1.0f}};
    Instance instance = makeTwin(8000, 1);
    float sample = 0.0f;
    for (const auto& c : cases) {
        ASSERT_EQ(pc_process(instance.get(), &sample, &sample, 1, c.semitones, 0, 1.0f), 0);
        EXPECT_EQ(instance->engine.pitchRatio, c.ratio) << c.semitones;
    }
}

// With the effect off and unity level, once the level ramp has settled the
// output is the input delayed by exactly the latency, bit for bit, whatever
// the host block size.
TEST(PcProcess, BypassedStreamIsTheInputDelayedByTheLatency)
{
    const int32_t rate = 8000;
    // 4617 frames cover three latencies of 1280 and a remainder, so the delay is checked well past
    // its first fill.
    const size_t frames = 3 * 1280 + 777;
    const auto left = tone(300.0, rate, frames, 0.8);
    // The right tone differs from the left, so swapped or mixed channels would fail.
    const auto right = tone(1234.0, rate, frames, 0.4, 1.0);
    for (int32_t channels : {1, 2}) {
        const auto input = channels == 1 ? left : interleave({left, right});
        // These sizes give single-frame calls, 124 calls of 37 frames and one of 29, blocks longer
        // than the latency, and one call holding the whole stream, since stream() cuts the last
        // block to what is left.
        for (int32_t block : {1, 37, 2048, 5000}) {
            Instance instance = makeTwin(rate, channels);
            // The pitch of 5 semitones is deliberate: with bypass at 1 it must leave no trace in
            // the output.
            const auto output = stream(instance.get(), input, block, 5.0, 1, 1.0f);
            // stream() returns an empty vector when a call fails, so this stops the test before
            // the loop indexes it.
            ASSERT_EQ(output.size(), input.size());
            const auto latency = static_cast<size_t>(pc_latency(instance.get()));
            for (size_t f = 0; f < frames; ++f) {
                for (int32_t c = 0; c < channels; ++c) {
                    const size_t i = f * static_cast<size_t>(channels) + static_cast<size_t>(c);
                    const float expected =
                        f < latency ? 0.0f
                                    : input[(f - latency) * static_cast<size_t>(channels) + static_cast<size_t>(c)];
                    // The level ramp ends within 25 ms (200 frames), long before
                    // the delayed signal arrives.
                    ASSERT_EQ(output[i], expected) << "frame " << f << " channel " << c << " block " << block;
                }
            }
        }
    }
}

// A pitch change below 1e-5 semitones switches the effect off like bypass.
TEST(PcProcess, NegligibleShiftBehavesAsBypass)
{
    const int32_t rate = 8000;
    const auto input = tone(500.0, rate, 4000, 0.5);
    Instance bypassed = makeTwin(rate, 1);
    Instance tiny = makeTwin(rate, 1);
    const auto expected = stream(bypassed.get(), input, 256, 0.0, 1);
    // 0.000001 is a tenth of the threshold, and bypass is 0, so only the pitch value can switch
    // the effect off.
    const auto actual = stream(tiny.get(), input, 256, 0.000001, 0);
    EXPECT_EQ(0, std::memcmp(expected.data(), actual.data(), expected.size() * sizeof(float)));
}

TEST(PcProcess, NonFiniteInputCountsAsZero)
{
    const int32_t rate = 8000;
    auto clean = interleave({tone(440.0, rate, 6000, 0.5), tone(220.0, rate, 6000, 0.5)});
    auto dirty = clean;
    const float bad[] = {kNaN, kInf, -kInf, -kNaN};
    for (size_t i = 0; i < 4; ++i) {
        // The positions are samples 1000, 1977, 2954 and 3931. In interleaved stereo even ones are
        // left and odd ones right, so each channel gets two bad values.
        const size_t at = 1000 + 977 * i;
        // The reference holds a real zero at the same place, so the two streams differ only where
        // the bad values must be replaced.
        clean[at] = 0.0f;
        dirty[at] = bad[i];
    }
    // Both paths are covered: 0 runs the pitch effect, 1 the delayed dry signal.
    for (int32_t bypass : {0, 1}) {
        Instance a = makeTwin(rate, 2);
        Instance b = makeTwin(rate, 2);
        const auto expected = stream(a.get(), clean, 333, 4.0, bypass);
        const auto actual = stream(b.get(), dirty, 333, 4.0, bypass);
        ASSERT_EQ(expected.size(), actual.size());
        EXPECT_EQ(0, std::memcmp(expected.data(), actual.data(), expected.size() * sizeof(float))) << bypass;
    }
}

TEST(PcProcess, OutputIsClampedToUnitRange)
{
    const int32_t rate = 8000;
    const auto input = tone(100.0, rate, 4000, 3.0);
    Instance instance = makeTwin(rate, 1);
    const auto output = stream(instance.get(), input, 512, 0.0, 1);
    const size_t latency = 1280;
    size_t clamped = 0;
    for (size_t i = latency; i < input.size(); ++i) {
        const float expected = std::min(std::max(input[i - latency], -1.0f), 1.0f);
        ASSERT_EQ(output[i], expected) << i;
        clamped += std::fabs(input[i - latency]) > 1.0f;
    }
    // Makes sure the loop really met samples beyond the range. It compares 2720 samples (4000 less
    // the latency), and without enough loud ones it would say nothing about clamping.
    EXPECT_GT(clamped, 1000u);

    // The processed path is clamped too.
    Instance loud = makeTwin(rate, 1);
    for (float v : stream(loud.get(), input, 512, 7.0, 0))
        ASSERT_LE(std::fabs(v), 1.0f);
}

TEST(PcProcess, InPlaceEqualsSeparateBuffers)
{
    const int32_t rate = 11025;
    const auto input = interleave({tone(440.0, rate, 20000, 0.5), tone(523.0, rate, 20000, 0.5)});
    Instance a = makeTwin(rate, 2);
    Instance b = makeTwin(rate, 2);
    // Bypass and level take their defaults, 0 and 1, which the in-place calls below pass
    // explicitly.
    const auto separate = stream(a.get(), input, 3000, -5.0);
    auto buffer = input;
    // The blocks must match those stream() makes: six of 3000 frames, then one of 2000.
    for (int32_t at = 0; at < 20000; at += 3000) {
        const int32_t n = std::min(3000, 20000 - at);
        ASSERT_EQ(pc_process(b.get(), buffer.data() + 2 * at, buffer.data() + 2 * at, n, -5.0, 0, 1.0f), 0);
    }
    EXPECT_EQ(0, std::memcmp(separate.data(), buffer.data(), buffer.size() * sizeof(float)));
}

// The level moves by at most 1 / (0.025 * rate) per frame: a full-range
// change takes 25 ms, up or down, and continues across calls.
TEST(PcProcess, LevelRampCoversTheFullRangeIn25Milliseconds)
{
    const int32_t rate = 8000;  // 200 frames per 25 ms
    Instance instance = makeTwin(rate, 1);
    // 1380 frames exceed the latency of 1280, so after this call the delayed signal is a steady
    // 0.5 and the output shows the level ramp alone.
    std::vector<float> ones(1280 + 100, 0.5f);
    std::vector<float> out(ones.size());
    // Fill the dry delay line with a constant at level 0.
    ASSERT_EQ(pc_process(instance.get(), ones.data(), out.data(), static_cast<int32_t>(ones.size()), 0.0, 1, 0.0f), 0);
    EXPECT_EQ(instance->gain, 0.0f);

    std::vector<float> up(300);
    // Calls of 7 frames split the ramp: its 200 frames end four frames into the 29th call, so the
    // level must carry over between calls.
    for (size_t i = 0; i < up.size(); i += 7)
        ASSERT_EQ(pc_process(instance.get(), ones.data(), up.data() + i,
                             static_cast<int32_t>(std::min<size_t>(7, up.size() - i)), 0.0, 1, 1.0f),
                  0);
    // The level steps before it is applied, so frame 0 already has 1/200 of it, an output of
    // 0.0025. The tolerance absorbs rounding that builds up over the steps. Frame 199 is left out,
    // as rounding may decide whether the ramp has arrived there.
    for (size_t i = 0; i < 199; ++i)
        EXPECT_NEAR(up[i], 0.5f * static_cast<float>(i + 1) / 200.0f, 1e-5f) << i;
    // From here the match is exact: the ramp must land on its target, not merely close to it.
    for (size_t i = 200; i < up.size(); ++i)
        ASSERT_EQ(up[i], 0.5f) << i;

    // A level below 0 means 0, reached 25 ms later.
    std::vector<float> down(300);
    ASSERT_EQ(pc_process(instance.get(), ones.data(), down.data(), 300, 0.0, 1, -1.0f), 0);
    // After 199 steps down, 1/200 of the level remains, about 0.0025 in the output. A ramp that
    // ran faster for the lower request would already be at or below 0.
    EXPECT_GT(down[198], 0.0f);
    for (size_t i = 200; i < down.size(); ++i)
        ASSERT_EQ(down[i], 0.0f) << i;
}

TEST(PcProcess, LevelAboveOneActsAsUnity)
{
    const int32_t rate = 8000;
    const auto input = tone(440.0, rate, 3000, 0.5);
    Instance a = makeTwin(rate, 1);
    Instance b = makeTwin(rate, 1);
    const auto unity = stream(a.get(), input, 500, 3.0, 0, 1.0f);
    // The bytes must match from the first frame, so a level of 2 may not steepen the opening ramp
    // either.
    const auto above = stream(b.get(), input, 500, 3.0, 0, 2.0f);
    EXPECT_EQ(0, std::memcmp(unity.data(), above.data(), unity.size() * sizeof(float)));
}

}  // namespace
}  // namespace sorvane::testing
