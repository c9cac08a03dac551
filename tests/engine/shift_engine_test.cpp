// The stream geometry the engine derives for a sample rate, and what
// configuration leaves.
#include <gtest/gtest.h>

#include "engine/shift_engine.h"
#include "engine_test_support.h"

namespace sorvane {
namespace {

struct GeometryCase {
    int32_t sampleRate;
    int32_t blockLength;  // floor(0.16 s)
    int32_t interval;     // floor(0.01 s)
};

// Known values; 11025, 22050 and 8001 Hz give fractional intervals (110.25,
// 220.5, 80.01) and 8001 Hz a fractional block (1280.16), which floor.
TEST(StreamGeometry, BlockAndIntervalAtEachRate)
{
    const GeometryCase cases[] = {
        {8000, 1280, 80},   {11025, 1764, 110},  {22050, 3528, 220},    {44100, 7056, 441},
        {48000, 7680, 480}, {96000, 15360, 960}, {192000, 30720, 1920}, {8001, 1280, 80},
    };
    for (const GeometryCase& c : cases) {
        const StreamGeometry g = ShiftEngine::geometryFor(c.sampleRate);
        EXPECT_EQ(g.blockLength, c.blockLength) << c.sampleRate;
        EXPECT_EQ(g.interval, c.interval) << c.sampleRate;
    }
}

// The engine configured with that geometry delays by exactly one block.
TEST(StreamGeometry, LatencyIsTheBlockLength)
{
    for (const int32_t rate : {8000, 44100, 48000, 192000}) {
        ShiftEngine engine;
        engine_test::configureLikeLibrary(engine, 2, rate);
        EXPECT_EQ(engine.latency(), ShiftEngine::geometryFor(rate).blockLength) << rate;
        EXPECT_EQ(static_cast<int32_t>(engine.stft.interval), ShiftEngine::geometryFor(rate).interval) << rate;
    }
}

}  // namespace
}  // namespace sorvane
