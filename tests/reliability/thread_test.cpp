// Instances share nothing: sixteen instances created, run and destroyed on
// eight threads at once produce output bit-identical to the same instances
// run one after another on one thread. Each thread drives two instances
// alternately, call by call, so that an instance also cannot disturb another
// one on the same thread. Built under ThreadSanitizer as well, where any
// shared state touched without synchronisation is reported as a race.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/pc_instance.h"
#include "sorvane.h"
#include "support/pc_call.h"

namespace sorvane::testing {
namespace {

constexpr int kInstances = 16;
constexpr int kThreads = 8;

using PcCall = sorvane::testing::PcCall;

// One deterministic stream: its rate, channel count, input and calls. The
// input has a tone, a stretch of silence long enough for the silence bypass,
// and a tone again; the calls vary the block length, pitch, bypass and level.
struct Scenario {
    int32_t rate = 0;
    int32_t channels = 0;
    uint32_t seed = 0;
    std::vector<float> input;
    std::vector<PcCall> calls;
};

uint32_t nextRandom(uint32_t& state)
{
    state = state * 1664525u + 1013904223u;
    return state >> 8;
}

Scenario makeScenario(int index)
{
    static const int32_t rates[] = {8000, 22050, 44100, 48000, 96000};
    Scenario s;
    s.rate = rates[index % 5];
    s.channels = 1 + index % 2;
    s.seed = 1000u + static_cast<uint32_t>(index);
    uint32_t state = s.seed;

    const auto seconds = [&](double t) { return static_cast<int64_t>(t * s.rate); };
    const int64_t toneEnd = seconds(0.15);
    // Two block lengths of silent chunks, plus room for the chunks that
    // straddle the edges and for the first bypassed one.
    const int64_t silenceEnd = toneEnd + 2 * static_cast<int64_t>(0.16 * s.rate) + 6000;
    const int64_t frames = silenceEnd + seconds(0.1);
    const double f0 = 180.0 + 37.0 * index;
    s.input.resize(static_cast<size_t>(frames * s.channels));
    for (int64_t i = 0; i < frames; ++i) {
        const bool silent = i >= toneEnd && i < silenceEnd;
        for (int32_t c = 0; c < s.channels; ++c) {
            const double t = static_cast<double>(i) / s.rate;
            const double noise = (static_cast<double>(nextRandom(state)) / 16777216.0 - 0.5) * 0.05;
            const double x = 0.3 * std::sin(2.0 * M_PI * f0 * (1.0 + 0.25 * c) * t) +
                             0.15 * std::sin(2.0 * M_PI * 3.0 * f0 * t) + noise;
            s.input[static_cast<size_t>(i * s.channels + c)] = silent ? 0.0f : static_cast<float>(x);
        }
    }

    static const int32_t blocks[] = {1, 64, 256, 480, 1000, 2047, 2048, 2049, 4100};
    for (int64_t at = 0; at < frames;) {
        PcCall call;
        call.frames = static_cast<int32_t>(std::min<int64_t>(blocks[nextRandom(state) % 9], frames - at));
        call.semitones = static_cast<double>(static_cast<int32_t>(nextRandom(state) % 49) - 24) * 0.5;
        call.bypass = nextRandom(state) % 8 == 0 ? 1 : 0;
        call.level = nextRandom(state) % 4 == 0 ? 0.5f : 1.0f;
        s.calls.push_back(call);
        at += call.frames;
    }
    return s;
}

// Streams one scenario through an instance; returns false on a failed call.
class Runner {
public:
    explicit Runner(const Scenario& scenario) : scenario_(scenario), output_(scenario.input.size())
    {
        instance_ = pc_create(scenario.rate, scenario.channels);
        if (instance_)
            instance_->engine.random.seed(scenario.seed);
    }
    ~Runner() { pc_destroy(instance_); }
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    bool created() const { return instance_ != nullptr; }
    bool done() const { return next_ == scenario_.calls.size(); }

    bool step()
    {
        const PcCall& call = scenario_.calls[next_++];
        const size_t offset = static_cast<size_t>(at_) * static_cast<size_t>(scenario_.channels);
        at_ += call.frames;
        const bool ok = pc_process(instance_, scenario_.input.data() + offset, output_.data() + offset, call.frames,
                                   call.semitones, call.bypass, call.level) == 0;
        sawSilenceBypass_ = sawSilenceBypass_ || instance_->engine.signalSeen == 0;
        return ok;
    }

    bool sawSilenceBypass() const { return sawSilenceBypass_; }

    std::vector<float> takeOutput() { return std::move(output_); }

private:
    const Scenario& scenario_;
    std::vector<float> output_;
    PcInstance* instance_ = nullptr;
    size_t next_ = 0;
    int64_t at_ = 0;
    bool sawSilenceBypass_ = false;
};

// Runs a scenario on its own; false on a failed call or if the silence did
// not reach the silence bypass (the scenario would then miss that path).
bool runAlone(const Scenario& scenario, std::vector<float>& output)
{
    Runner runner(scenario);
    if (!runner.created())
        return false;
    while (!runner.done())
        if (!runner.step())
            return false;
    output = runner.takeOutput();
    return runner.sawSilenceBypass();
}

TEST(Threads, ConcurrentInstancesMatchSequentialOnesBitForBit)
{
    std::vector<Scenario> scenarios;
    for (int i = 0; i < kInstances; ++i)
        scenarios.push_back(makeScenario(i));

    std::vector<std::vector<float>> sequential(kInstances);
    for (int i = 0; i < kInstances; ++i)
        ASSERT_TRUE(runAlone(scenarios[static_cast<size_t>(i)], sequential[static_cast<size_t>(i)]));

    std::vector<std::vector<float>> concurrent(kInstances);
    std::vector<int> failures(kThreads, 0);
    std::atomic<int> waiting{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // All threads start together, so creation, processing and
            // destruction of different instances overlap.
            waiting.fetch_sub(1);
            while (waiting.load() > 0)
                std::this_thread::yield();
            const int a = t;
            const int b = t + kThreads;
            Runner first(scenarios[static_cast<size_t>(a)]);
            Runner second(scenarios[static_cast<size_t>(b)]);
            if (!first.created() || !second.created()) {
                failures[static_cast<size_t>(t)] = 1;
                return;
            }
            while (!first.done() || !second.done()) {
                if ((!first.done() && !first.step()) || (!second.done() && !second.step())) {
                    failures[static_cast<size_t>(t)] = 1;
                    return;
                }
            }
            concurrent[static_cast<size_t>(a)] = first.takeOutput();
            concurrent[static_cast<size_t>(b)] = second.takeOutput();
        });
    }
    for (std::thread& thread : threads)
        thread.join();

    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(failures[static_cast<size_t>(t)], 0) << "thread " << t << " had a failing call";
    for (int i = 0; i < kInstances; ++i) {
        SCOPED_TRACE("instance " + std::to_string(i));
        const std::vector<float>& expected = sequential[static_cast<size_t>(i)];
        const std::vector<float>& actual = concurrent[static_cast<size_t>(i)];
        ASSERT_EQ(actual.size(), expected.size());
        // The comparison means something only if the output carries signal.
        double energy = 0.0;
        for (float x : expected)
            energy += static_cast<double>(x) * x;
        EXPECT_GT(energy / static_cast<double>(expected.size()), 1e-3);
        const auto mismatch = std::mismatch(expected.begin(), expected.end(), actual.begin(),
                                            [](float x, float y) { return std::memcmp(&x, &y, sizeof x) == 0; });
        EXPECT_TRUE(mismatch.first == expected.end())
            << "first difference at sample " << (mismatch.first - expected.begin());
    }
}

}  // namespace
}  // namespace sorvane::testing
