// The lane vocabulary keeps its contract (simd/lanes.h) in every namespace
// this build has: arithmetic gives the scalar IEEE result in every lane,
// rearrangements move bits unchanged (NaN payloads, signed zeros and
// subnormals included), masks and the floor split mean what they say, and
// pair stores touch their two floats only. A new dialect passes this suite
// before any kernel runs on it. Every case runs in the host's default modes
// and again under the engine's (subnormals flushed where the dialect does).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "simd/float_modes.h"
#include "simd/lanes.h"

namespace sorvane::simd {
namespace {

uint32_t bitsOf(float x)
{
    uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits;
}

float fromBits(uint32_t bits)
{
    float x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

// The first few faults, described, and how many there were.
class Faults {
public:
    explicit Faults(std::string where) : where_(std::move(where)) {}

    // A moved value keeps every bit.
    void moved(const char* op, size_t lane, float got, float want) { check(op, lane, got, want, false); }
    // An arithmetic result has the scalar result's bits; where that is a
    // NaN, any NaN (IEEE leaves the payload open).
    void arithmetic(const char* op, size_t lane, float got, float want) { check(op, lane, got, want, true); }
    void fail(const std::string& what)
    {
        if (count_++ < 8)
            text_ += where_ + ": " + what + "\n";
    }
    size_t count() const { return count_; }
    const std::string& text() const { return text_; }

private:
    void check(const char* op, size_t lane, float got, float want, bool anyNan)
    {
        if (bitsOf(got) == bitsOf(want) || (anyNan && std::isnan(got) && std::isnan(want)))
            return;
        char line[160];
        std::snprintf(line, sizeof line, "%s lane %zu: 0x%08x, expected 0x%08x", op, lane, bitsOf(got), bitsOf(want));
        fail(line);
    }

    std::string where_;
    size_t count_ = 0;
    std::string text_;
};

// Ordinary values beside every kind of special one.
std::vector<float> valuePool()
{
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> specials = {
        0.0f,
        -0.0f,
        1.0f,
        -1.5f,
        0.1f,
        1.0f / 3.0f,
        2.5f,
        -2.5f,
        16777217.0f,
        3e38f,
        -3e38f,
        std::numeric_limits<float>::max(),
        std::numeric_limits<float>::min(),
        1e-40f,
        -1e-45f,
        5e-39f,
        inf,
        -inf,
        fromBits(0x7FC00001u),  // quiet NaN with a payload
        fromBits(0xFFC12345u),  // negative quiet NaN
        -0.75f,
        7.0f,
        -1e-20f,
        1e20f,
        0.5f,
        -4096.25f,
        123.456f,
        -0.0001f,
    };
    std::vector<float> pool = specials;
    for (size_t i = 0; pool.size() < 96; ++i)
        pool.push_back(static_cast<float>(static_cast<double>(i * 2654435761u % 1000003u) / 1000.0 - 500.0));
    return pool;
}

// Runs body(window) for every window of `length` consecutive pool values
// (wrapping), each rotation of the pool putting the specials in every lane.
template <typename Body>
void forEachWindow(size_t length, Body body)
{
    const std::vector<float> pool = valuePool();
    std::vector<float> window(length);
    for (size_t start = 0; start < pool.size(); ++start) {
        for (size_t i = 0; i < length; ++i)
            window[i] = pool[(start + 7 * i) % pool.size()];
        body(window.data());
    }
}

}  // namespace

#define SORVANE_CHECK_TARGET
namespace scalar {
namespace {
#include "simd/common_operations.h"
}  // namespace
}  // namespace scalar
#if SORVANE_SIMD_V4
namespace v4 {
namespace {
#  include "simd/common_operations.h"
}  // namespace
}  // namespace v4
#endif
#undef SORVANE_CHECK_TARGET
#if SORVANE_SIMD_V8
#  define SORVANE_CHECK_TARGET SORVANE_SIMD_V8_TARGET
namespace v8 {
namespace {
#  include "simd/common_operations.h"

// rowPair and splatPair, the 8-lane extras.
SORVANE_SIMD_V8_TARGET void checkExtras(const float* p, Faults& faults)
{
    float out[8];
    store(out, rowPair(p));
    for (size_t l = 0; l < 8; ++l)
        faults.moved("rowPair", l, out[l], l < 4 ? p[l] : p[16 + l - 4]);
    store(out, splatPair(p[1], p[2]));
    for (size_t l = 0; l < 8; ++l)
        faults.moved("splatPair", l, out[l], l < 4 ? p[1] : p[2]);
}
}  // namespace
}  // namespace v8
#  undef SORVANE_CHECK_TARGET
#endif

namespace {

// Runs check(faults) in the host's default modes and in the engine's. (The
// references pick values through their bits: a float select may compile to
// maxss, which reads a subnormal as zero under the engine's modes.)
template <typename Check>
void inBothModes(const char* what, Check check)
{
    for (const bool engine : {false, true}) {
        Faults faults(std::string(what) + (engine ? " (engine modes)" : " (default modes)"));
        if (engine) {
            const EngineModes modes;
            check(faults);
        } else {
            check(faults);
        }
        EXPECT_EQ(faults.count(), 0u) << faults.text();
    }
}

TEST(LaneVocabulary, CommonOperationsMatchTheirDefinitionsInEveryWidth)
{
    inBothModes("scalar",
                [](Faults& f) { forEachWindow(4, [&](const float* p) { scalar::checkCommonOperations(p, f); }); });
#if SORVANE_SIMD_V4
    inBothModes("v4", [](Faults& f) { forEachWindow(16, [&](const float* p) { v4::checkCommonOperations(p, f); }); });
#endif
#if SORVANE_SIMD_V8
    if (!v8Supported())
        GTEST_SKIP() << "the processor does not run the 8-lane dialect";
    inBothModes("v8", [](Faults& f) {
        forEachWindow(32, [&](const float* p) {
            v8::checkCommonOperations(p, f);
            v8::checkExtras(p, f);
        });
    });
#endif
}

#if SORVANE_SIMD_V4
// The 4-lane extensions the engine's spectral pass uses.
void checkEngineOperations(const float* p, Faults& faults)
{
    using namespace v4;
    const float* x = p;
    const float* y = p + 4;
    float out[16];
    const V a = load(x);
    const V b = load(y);
    const V one = splat(1.0f);
    const V zero = splat(0.0f);

    store(out, div(a, b));
    for (size_t l = 0; l < 4; ++l)
        faults.arithmetic("div", l, out[l], x[l] / y[l]);
    store(out, select(greater(a, b), a, b));
    for (size_t l = 0; l < 4; ++l)
        faults.moved("select(greater)", l, out[l], fromBits(x[l] > y[l] ? bitsOf(x[l]) : bitsOf(y[l])));
    store(out, onlyWhere(greater(a, b), a));
    for (size_t l = 0; l < 4; ++l)
        faults.moved("onlyWhere(greater)", l, out[l], fromBits(x[l] > y[l] ? bitsOf(x[l]) : 0u));
    store(out, select(nonFinite(a), one, zero));
    bool anyNonFinite = false;
    for (size_t l = 0; l < 4; ++l) {
        anyNonFinite = anyNonFinite || !std::isfinite(x[l]);
        faults.moved("nonFinite", l, out[l], std::isfinite(x[l]) ? 0.0f : 1.0f);
    }
    if (any(nonFinite(a)) != anyNonFinite)
        faults.fail("any(nonFinite) disagrees with the lanes");
    store(out, select(either(nonFinite(a), greater(a, b)), one, zero));
    for (size_t l = 0; l < 4; ++l)
        faults.moved("either", l, out[l], (!std::isfinite(x[l]) || x[l] > y[l]) ? 1.0f : 0.0f);
    if (any(noLanes()))
        faults.fail("any(noLanes()) is true");
    store(out, select(noLanes(), a, b));
    for (size_t l = 0; l < 4; ++l)
        faults.moved("select(noLanes)", l, out[l], y[l]);

    V r[4] = {load(p), load(p + 4), load(p + 8), load(p + 12)};
    transpose(r[0], r[1], r[2], r[3]);
    for (size_t q = 0; q < 4; ++q) {
        store(out, r[q]);
        for (size_t l = 0; l < 4; ++l)
            faults.moved("transpose", l, out[l], p[4 * l + q]);
    }

    store(out, loadPair(p + 1));
    faults.moved("loadPair", 0, out[0], p[1]);
    faults.moved("loadPair", 1, out[1], p[2]);
    faults.moved("loadPair", 2, out[2], 0.0f);
    faults.moved("loadPair", 3, out[3], 0.0f);
    store(out, loadPairTwice(p + 3));
    for (size_t l = 0; l < 4; ++l)
        faults.moved("loadPairTwice", l, out[l], p[3 + l % 2]);

    // Pair stores into a row of sentinels: only the two floats named change.
    const float sentinel = fromBits(0x7FA5A5A5u);
    const auto sentinels = [&] {
        for (float& v : out)
            v = sentinel;
    };
    sentinels();
    storePair(out + 1, a);
    storePairHigh(out + 5, a);
    for (size_t i = 0; i < 16; ++i) {
        const float want = i == 1 ? x[0] : i == 2 ? x[1] : i == 5 ? x[2] : i == 6 ? x[3] : sentinel;
        faults.moved("storePair/storePairHigh", i, out[i], want);
    }

    V first;
    V second;
    loadPairColumns(p + 1, p + 9, p + 4, p + 13, first, second);
    const size_t starts[4] = {1, 9, 4, 13};
    float firstOut[4];
    float secondOut[4];
    store(firstOut, first);
    store(secondOut, second);
    for (size_t l = 0; l < 4; ++l) {
        faults.moved("loadPairColumns first", l, firstOut[l], p[starts[l]]);
        faults.moved("loadPairColumns second", l, secondOut[l], p[starts[l] + 1]);
    }
    sentinels();
    storePairColumns(out + 1, out + 9, out + 4, out + 13, a, b);
    for (size_t i = 0; i < 16; ++i) {
        float want = sentinel;
        for (size_t l = 0; l < 4; ++l) {
            if (i == starts[l])
                want = x[l];
            if (i == starts[l] + 1)
                want = y[l];
        }
        faults.moved("storePairColumns", i, out[i], want);
    }

    V t[3];
    loadTriples(p, t[0], t[1], t[2]);
    for (size_t q = 0; q < 3; ++q) {
        store(out, t[q]);
        for (size_t l = 0; l < 4; ++l)
            faults.moved("loadTriples", l, out[l], p[3 * l + q]);
    }
    sentinels();
    storeTriples(out + 2, load(p), load(p + 4), load(p + 8));
    for (size_t i = 0; i < 16; ++i) {
        const float want = (i >= 2 && i < 14) ? p[((i - 2) % 3) * 4 + (i - 2) / 3] : sentinel;
        faults.moved("storeTriples", i, out[i], want);
    }

    store(out, swapInPairs(a));
    for (size_t l = 0; l < 4; ++l)
        faults.moved("swapInPairs", l, out[l], x[l ^ 1]);
    store(out, negateEvenLanes(a));
    for (size_t l = 0; l < 4; ++l)
        faults.moved("negateEvenLanes", l, out[l], l % 2 == 0 ? -x[l] : x[l]);
}

TEST(LaneVocabulary, EngineOperationsMatchTheirDefinitions)
{
    inBothModes("v4", [](Faults& f) { forEachWindow(16, [&](const float* p) { checkEngineOperations(p, f); }); });
}

TEST(LaneVocabulary, FloorSplitIsExactInRangeAndNeverABinOutside)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float cases[] = {0.0f,          -0.0f,          0.25f,         -0.25f,        1.0f,          -1.0f,
                           2.75f,         -2.75f,         1e-40f,        -1e-40f,       1000.5f,       -1000.5f,
                           8388607.5f,    -8388607.5f,    16777216.0f,   -16777216.0f,  2147483520.0f, -2147483648.0f,
                           2147483648.0f, -2147483904.0f, 3e9f,          -3e9f,         1e30f,         -1e30f,
                           inf,           -inf,           std::nanf(""), -std::nanf("")};
    Faults faults("v4 floorSplit");
    for (size_t start = 0; start + 4 <= sizeof cases / sizeof cases[0]; ++start) {
        v4::I j;
        v4::V a;
        v4::floorSplit(v4::load(cases + start), j, a);
        int32_t js[4];
        float as[4];
        v4::storeInts(js, j);
        v4::store(as, a);
        bool within = true;
        for (size_t l = 0; l < 4; ++l) {
            const float x = cases[start + l];
            if (x >= -2147483648.0f && x < 2147483648.0f) {
                const auto want = static_cast<int32_t>(std::floor(x));
                if (js[l] != want)
                    faults.fail("j of " + std::to_string(x) + " is " + std::to_string(js[l]));
                faults.arithmetic("fraction", l, as[l], x - static_cast<float>(want));
            } else if (js[l] != std::numeric_limits<int32_t>::min() && js[l] != std::numeric_limits<int32_t>::max()) {
                faults.fail("j of an out-of-range lane is " + std::to_string(js[l]));
            }
            within = within && js[l] >= -3 && js[l] <= 5000;
        }
        if (v4::allWithin(j, -3, 5000) != within)
            faults.fail("allWithin disagrees with the lanes at case " + std::to_string(start));
    }
    EXPECT_EQ(faults.count(), 0u) << faults.text();
}
#endif

}  // namespace
}  // namespace sorvane::simd
