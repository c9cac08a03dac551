// pc_process never touches the heap: across every path of the exported layer
// and the block driver (normal processing, chunking of long blocks, single
// frames, pitch changes, bypass toggles, level changes, non-finite and absurd
// samples, the silence bypass and its reset, invalid arguments), at the
// lowest, a common and the highest sample rate, mono and stereo, not a single
// allocation or free happens inside the call.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "allocation_counter.h"
#include "api/pc_instance.h"
#include "sorvane.h"

namespace sorvane::testing {
namespace {

// Drives one pc_process instance per configuration through a fixed script of calls and compares
// allocation counts taken just before and just after each call. callsFor builds the script from
// the instance's latency, fill generates each call's samples, and the test body runs the calls in
// order on the same instance, so each one starts from the state its predecessors left. A running
// frame clock is shared by the whole script. Creation is counted first, because its net
// allocations are compared with the frees seen on destruction at the end.
enum class Content { tone, silence, nonFinite, absurd };

// One scripted pc_process call. The semitones and level values are passed on unchanged, so an
// entry may lie outside the normal range on purpose. inPlace makes the output pointer equal the
// input pointer.
struct Call {
    const char* what;
    int32_t frames;
    double semitones;
    int32_t bypass;
    float level;
    Content content;
    bool inPlace;
};

struct Config {
    int32_t rate;
    int32_t channels;
};

// Fills an interleaved block whose size must be a multiple of channels; an empty block writes
// nothing and leaves the clock alone. The clock advances once per frame, not per sample, and
// carries over between calls, so the tone keeps its phase across block edges whatever their
// lengths.
void fill(std::vector<float>& block, Content content, int32_t channels, int32_t rate, int64_t& clock)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const size_t frames = block.size() / static_cast<size_t>(channels);
    for (size_t i = 0; i < frames; ++i, ++clock) {
        const double t = static_cast<double>(clock) / rate;
        for (int32_t c = 0; c < channels; ++c) {
            float x = 0.0f;
            switch (content) {
            case Content::tone:
                // Each channel has its own pitch: 330 Hz on channel 0 and 440 Hz on channel 1.
                x = static_cast<float>(0.4 * std::sin(2.0 * M_PI * (330.0 + 110.0 * c) * t));
                break;
            case Content::silence:
                x = 0.0f;
                break;
            case Content::nonFinite:
                // The pattern repeats every three frames as NaN, +infinity, -infinity, the same on
                // every channel, so one block holds all three kinds.
                x = (i % 3 == 0) ? nan : (i % 3 == 1) ? inf : -inf;
                break;
            case Content::absurd:
                // Finite but close to the float maximum of about 3.4e38: adding two of equal sign,
                // or squaring one, already overflows single precision.
                x = (i % 2 == 0) ? 3e38f : -3e38f;
                break;
            }
            block[i * static_cast<size_t>(channels) + static_cast<size_t>(c)] = x;
        }
    }
}

// Order matters here, since each entry relies on the state left by the ones before it. The lengths
// 2047, 2049 and 5000 sit around the 2048-frame chunk: one short of it, one past it, and two full
// chunks plus 904 frames.
std::vector<Call> callsFor(const PcInstance& instance)
{
    const int32_t block = instance.latency;
    std::vector<Call> calls = {
        {"first call (first step)", 512, 5.0, 0, 1.0f, Content::tone, false},
        {"single frame", 1, 5.0, 0, 1.0f, Content::tone, false},
        {"pitch change, one short of a chunk", 2047, -7.0, 0, 1.0f, Content::tone, false},
        {"chunk plus one", 2049, 12.0, 0, 1.0f, Content::tone, false},
        {"three chunks", 5000, -12.0, 0, 1.0f, Content::tone, false},
        {"zero frames", 0, 3.0, 0, 1.0f, Content::tone, false},
        {"bypass on", 480, 3.0, 1, 1.0f, Content::tone, false},
        {"bypass off, new level", 4096, 3.0, 0, 0.3f, Content::tone, false},
        {"shift below threshold", 1000, 1e-6, 0, 0.3f, Content::tone, false},
        {"in place, clamped pitch and level", 1000, 40.0, 0, 7.0f, Content::tone, true},
        {"non-finite samples", 2048, 4.0, 0, 1.0f, Content::nonFinite, false},
        {"absurd samples", 4096, 4.0, 0, 1.0f, Content::absurd, false},
        {"recovery after absurd samples", 4096, 4.0, 0, 1.0f, Content::tone, false},
    };
    // Enough silence to pass two block lengths (the bypass starts and its
    // reset runs), then more silence on the bypass path, then signal again.
    const int32_t silentChunks = (2 * block) / 2048 + 3;
    // The division rounds down and the 3 extra chunks make up for it. With a latency of 1280, 2560
    // / 2048 gives 1, so 4 chunks or 8192 frames of silence are queued.
    for (int32_t k = 0; k < silentChunks; ++k)
        calls.push_back({"silence", 2048, 4.0, 0, 1.0f, Content::silence, false});
    calls.push_back({"signal after the silence bypass", 3000, -4.0, 0, 1.0f, Content::tone, false});
    calls.push_back({"bypass toggled after silence", 700, -4.0, 1, 1.0f, Content::tone, true});
    return calls;
}

// Builds the test name suffix, for example 48000_stereo. GoogleTest needs these names to be unique
// and made of letters, digits and underscores.
std::string configName(const ::testing::TestParamInfo<Config>& info)
{
    return std::to_string(info.param.rate) + (info.param.channels == 1 ? "_mono" : "_stereo");
}

class NoAllocationInProcess : public ::testing::TestWithParam<Config> {};

TEST_P(NoAllocationInProcess, OnEveryPath)
{
    const Config config = GetParam();
    const AllocationCounts beforeCreate = allocationCounts();
    PcInstance* instance = pc_create(config.rate, config.channels);
    const AllocationCounts created = allocationCounts() - beforeCreate;
    ASSERT_NE(instance, nullptr);
    ASSERT_GT(created.news, 0u) << "the counter does not see the library's allocations";

    const std::vector<Call> calls = callsFor(*instance);
    int32_t longest = 0;
    for (const Call& call : calls)
        longest = std::max(longest, call.frames);
    // Sized once for the longest call, 5000 frames, which is 10000 samples in stereo; every
    // shorter call uses the front of the same buffers.
    const auto samples = static_cast<size_t>(longest) * static_cast<size_t>(config.channels);
    std::vector<float> input(samples);
    std::vector<float> output(samples);
    std::vector<float> block;
    block.reserve(samples);

    int64_t clock = 0;
    int64_t framesProcessed = 0;
    bool sawSilenceBypass = false;
    for (const Call& call : calls) {
        SCOPED_TRACE(call.what);
        block.resize(static_cast<size_t>(call.frames) * static_cast<size_t>(config.channels));
        fill(block, call.content, config.channels, config.rate, clock);
        // The input is rewritten before every call, so what an in-place call left in it never
        // reaches the next one.
        std::copy(block.begin(), block.end(), input.begin());
        float* out = call.inPlace ? input.data() : output.data();

        // Only pc_process stands between the two snapshots. Filling, tracing and the checks stay
        // outside, because they may allocate themselves.
        const AllocationCounts before = allocationCounts();
        const int32_t status =
            pc_process(instance, input.data(), out, call.frames, call.semitones, call.bypass, call.level);
        const AllocationCounts during = allocationCounts() - before;

        ASSERT_EQ(status, 0);
        EXPECT_EQ(during.news, 0u);
        EXPECT_EQ(during.deletes, 0u);
        EXPECT_EQ(during.mallocs, 0u);
        EXPECT_EQ(during.frees, 0u);
        framesProcessed += call.frames;
        // Looked at after every call and kept once true, because the later tone sets signalSeen
        // again before the script ends.
        sawSilenceBypass = sawSilenceBypass || instance->engine.signalSeen == 0;
    }
    // The silence stretch reached the bypass path and its reset, and the
    // signal after it brought the engine back to normal processing.
    EXPECT_TRUE(sawSilenceBypass);
    EXPECT_EQ(instance->engine.signalSeen, 1);

    // Invalid arguments return before doing anything, allocation included.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const AllocationCounts beforeInvalid = allocationCounts();
    EXPECT_EQ(pc_process(nullptr, input.data(), output.data(), 16, 0.0, 0, 1.0f), -1);
    EXPECT_EQ(pc_process(instance, nullptr, output.data(), 16, 0.0, 0, 1.0f), -1);
    EXPECT_EQ(pc_process(instance, input.data(), nullptr, 16, 0.0, 0, 1.0f), -1);
    EXPECT_EQ(pc_process(instance, input.data(), output.data(), -1, 0.0, 0, 1.0f), -1);
    EXPECT_EQ(pc_process(instance, input.data(), output.data(), 16, static_cast<double>(nan), 0, 1.0f), -1);
    // The negated NaN differs only in its sign bit, so the level check has to reject NaN whatever
    // its sign.
    EXPECT_EQ(pc_process(instance, input.data(), output.data(), 16, 0.0, 0, -nan), -1);
    EXPECT_EQ(pc_latency(instance), instance->latency);
    const AllocationCounts invalid = allocationCounts() - beforeInvalid;
    EXPECT_EQ(invalid.news + invalid.deletes + invalid.mallocs + invalid.frees, 0u);

    const AllocationCounts beforeDestroy = allocationCounts();
    pc_destroy(instance);
    // If creation made 40 allocations and freed 3 of them, 37 are still held and destruction must
    // free exactly 37.
    const AllocationCounts destroyed = allocationCounts() - beforeDestroy;
    // Destruction returns exactly what creation took.
    EXPECT_EQ(destroyed.deletes, created.news - created.deletes);
    EXPECT_EQ(destroyed.news, 0u);

    std::printf("[ alloc    ] %d Hz, %d ch: pc_create %llu allocations; pc_process %zu calls, %lld frames, "
                "0 allocations%s\n",
                config.rate, config.channels, static_cast<unsigned long long>(created.news), calls.size(),
                static_cast<long long>(framesProcessed),
                countsCLevelAllocations() ? " (operator new and C-level counted)" : " (operator new counted)");
}

INSTANTIATE_TEST_SUITE_P(Rates, NoAllocationInProcess,
                         ::testing::Values(Config{8000, 1}, Config{8000, 2}, Config{48000, 1}, Config{48000, 2},
                                           Config{192000, 1}, Config{192000, 2}),
                         configName);

}  // namespace
}  // namespace sorvane::testing
