// pc_create survives running out of memory at any point: for every k, making
// the k-th allocation of the creation fail gives a null handle and returns
// every byte taken so far (the counts balance here, and LeakSanitizer checks
// the same in the sanitizer build). The same holds when the platform's random
// device cannot be opened or read.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "allocation_counter.h"
#include "sorvane.h"

namespace sorvane::testing {
namespace {

struct Config {
    int32_t rate;
    int32_t channels;
};

std::string configName(const ::testing::TestParamInfo<Config>& info)
{
    return std::to_string(info.param.rate) + (info.param.channels == 1 ? "_mono" : "_stereo");
}

// Creation succeeded or not, and whether everything it allocated came back
// (for a failed creation) or comes back with pc_destroy (for a successful one).
struct CreateResult {
    bool created;
    AllocationCounts used;
};

CreateResult createAndDestroy(const Config& config)
{
    const AllocationCounts before = allocationCounts();
    PcInstance* instance = pc_create(config.rate, config.channels);
    const bool created = instance != nullptr;
    pc_destroy(instance);
    return CreateResult{created, allocationCounts() - before};
}

void expectBalanced(const AllocationCounts& used)
{
    EXPECT_EQ(used.news, used.deletes) << "operator new memory leaked";
    if (countsCLevelAllocations()) {
        EXPECT_EQ(used.mallocs, used.frees) << "C-level memory leaked";
    }
}

class CreationUnderMemoryExhaustion : public ::testing::TestWithParam<Config> {};

TEST_P(CreationUnderMemoryExhaustion, EveryFailingAllocationGivesNullAndLeaksNothing)
{
    const Config config = GetParam();
    const CreateResult normal = createAndDestroy(config);
    ASSERT_TRUE(normal.created);
    expectBalanced(normal.used);
    const uint64_t allocations = normal.used.news;
    ASSERT_GT(allocations, 0u);

    for (uint64_t k = 1; k <= allocations; ++k) {
        SCOPED_TRACE("allocation " + std::to_string(k) + " of " + std::to_string(allocations) + " fails");
        failOperatorNewCall(k);
        const CreateResult result = createAndDestroy(config);
        const bool fired = allocationFailureFired();
        failOperatorNewCall(0);
        ASSERT_TRUE(fired);
        EXPECT_FALSE(result.created);
        expectBalanced(result.used);
    }

    // One past the last allocation: nothing fails, creation succeeds.
    failOperatorNewCall(allocations + 1);
    const CreateResult last = createAndDestroy(config);
    const bool fired = allocationFailureFired();
    failOperatorNewCall(0);
    EXPECT_FALSE(fired);
    EXPECT_TRUE(last.created);
    std::printf("[ alloc    ] %d Hz, %d ch: pc_create makes %llu allocations; each one failing gives NULL, "
                "nothing leaked\n",
                config.rate, config.channels, static_cast<unsigned long long>(allocations));
}

// Sizes with different transform factorisations (powers of two, factors 3
// and 5) build different plans, so their allocation sequences differ.
INSTANTIATE_TEST_SUITE_P(Rates, CreationUnderMemoryExhaustion,
                         ::testing::Values(Config{8000, 1}, Config{11025, 2}, Config{44100, 1}, Config{48000, 2},
                                           Config{96000, 1}, Config{192000, 2}),
                         configName);

TEST(CreationWithoutRandomSource, ReturnsNullAndLeaksNothing)
{
    if (!canInjectRandomDeviceFaults())
        GTEST_SKIP() << "random device faults need libstdc++ on Linux";
    for (const RandomDeviceFault fault : {RandomDeviceFault::construction, RandomDeviceFault::reading}) {
        SCOPED_TRACE(fault == RandomDeviceFault::construction ? "device cannot be opened" : "device cannot be read");
        setRandomDeviceFault(fault);
        const CreateResult result = createAndDestroy(Config{48000, 2});
        setRandomDeviceFault(RandomDeviceFault::none);
        EXPECT_FALSE(result.created);
        expectBalanced(result.used);
    }
    EXPECT_TRUE(createAndDestroy(Config{48000, 2}).created);
}

}  // namespace
}  // namespace sorvane::testing
