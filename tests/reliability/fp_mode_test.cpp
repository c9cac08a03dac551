// pc_process leaves the calling thread's floating-point modes as it found
// them. The engine runs with subnormals flushed (x86-64, 64-bit ARM), but the host's
// rounding mode, exception masks and its own flush settings are back in
// place when every call returns, on every path; and the dry path mixes in
// the host's modes, so a bypassed stream still passes subnormal samples
// through bit for bit.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "sorvane.h"

#if defined(__x86_64__) || defined(_M_X64)
#  include <xmmintrin.h>
#  define SORVANE_TEST_MXCSR 1
#elif defined(__aarch64__) && (defined(__GNUC__) || defined(__clang__))
#  define SORVANE_TEST_FPCR 1
#endif

namespace sorvane::testing {
namespace {

#if defined(SORVANE_TEST_MXCSR)
using Mode = unsigned;
Mode readMode() { return _mm_getcsr(); }
void writeMode(Mode mode) { _mm_setcsr(mode); }
// The control bits; the low six are sticky exception flags that any
// arithmetic may raise.
Mode controlBits() { return readMode() & ~0x3Fu; }
#elif defined(SORVANE_TEST_FPCR)
// FPCR holds only controls (the sticky flags are in FPSR).
using Mode = uint64_t;
Mode readMode()
{
    Mode mode;
    __asm__ __volatile__("mrs %0, fpcr" : "=r"(mode) : : "memory");
    return mode;
}
void writeMode(Mode mode) { __asm__ __volatile__("msr fpcr, %0" : : "r"(mode) : "memory"); }
Mode controlBits() { return readMode(); }
#endif

#if defined(SORVANE_TEST_MXCSR) || defined(SORVANE_TEST_FPCR)
#  define SORVANE_TEST_MODES 1
// Restores the test thread's modes whatever happens in a test.
class ModeScope {
public:
    explicit ModeScope(Mode mode) : saved_(readMode()) { writeMode(mode); }
    ~ModeScope() { writeMode(saved_); }
    ModeScope(const ModeScope&) = delete;
    ModeScope& operator=(const ModeScope&) = delete;

private:
    Mode saved_;
};
#endif

TEST(FloatingPointModes, EveryCallLeavesTheHostModesUnchanged)
{
#if !defined(SORVANE_TEST_MODES)
    GTEST_SKIP() << "checked where the library sets modes (x86-64, 64-bit ARM)";
#else
    struct HostMode {
        const char* what;
        Mode mode;
    };
#  if defined(SORVANE_TEST_MXCSR)
    const HostMode modes[] = {
        {"default modes", 0x1F80u},
        {"host flushes subnormals itself", 0x1F80u | 0x8040u},
        {"round toward zero", 0x1F80u | 0x6000u},
        {"round up", 0x1F80u | 0x4000u},
    };
#  else
    // FPCR: FZ is bit 24, the rounding mode bits 22 and 23; default NaN (bit
    // 25) is a host choice the library must keep as well.
    const HostMode modes[] = {
        {"default modes", 0},
        {"host flushes subnormals itself", Mode{1} << 24},
        {"round toward zero", Mode{3} << 22},
        {"round up", Mode{1} << 22},
        {"default NaN", Mode{1} << 25},
    };
#  endif
    std::vector<float> input(2 * 5000);
    for (size_t i = 0; i < input.size(); ++i)
        input[i] = (i % 7 == 0) ? 1e-40f : 0.3f * static_cast<float>((i * 37) % 101) / 101.0f - 0.15f;
    std::vector<float> output(input.size());

    for (const HostMode& mode : modes) {
        SCOPED_TRACE(mode.what);
        PcInstance* instance = pc_create(48000, 2);
        ASSERT_NE(instance, nullptr);
        const ModeScope scope(mode.mode);
        const Mode host = controlBits();
        struct Call {
            const char* what;
            int32_t frames;
            double semitones;
            int32_t bypass;
            float level;
        };
        const Call calls[] = {
            {"normal processing", 5000, 5.0, 0, 1.0f}, {"zero frames", 0, 5.0, 0, 1.0f},
            {"rejected call", -1, 5.0, 0, 1.0f},       {"bypass", 2048, -3.0, 1, 0.5f},
            {"single frame", 1, 12.0, 0, 1.0f},
        };
        for (const Call& call : calls) {
            SCOPED_TRACE(call.what);
            pc_process(instance, input.data(), output.data(), call.frames, call.semitones, call.bypass, call.level);
            EXPECT_EQ(controlBits(), host);
        }
        pc_destroy(instance);
        EXPECT_EQ(controlBits(), host);
    }
#endif
}

TEST(FloatingPointModes, BypassPassesSubnormalSamplesThroughUnchanged)
{
    PcInstance* instance = pc_create(8000, 1);
    ASSERT_NE(instance, nullptr);
    const int32_t latency = pc_latency(instance);
    const int32_t frames = 3 * latency;
    std::vector<float> input(static_cast<size_t>(frames));
    const float subnormals[] = {1e-40f, -1e-40f, 1.4e-45f, -3e-39f, 1.1e-38f, 5e-42f};
    for (size_t i = 0; i < input.size(); ++i)
        input[i] = subnormals[i % 6] * static_cast<float>(1 + i % 3);
    std::vector<float> output(input.size());
    ASSERT_EQ(pc_process(instance, input.data(), output.data(), frames, 0.0, 1, 1.0f), 0);
    pc_destroy(instance);

    // The level ramp reaches 1 after 25 ms (200 frames at 8000 Hz); from the
    // next latency-aligned frame on the output is the input, bit for bit.
    int32_t mismatches = 0;
    for (int32_t n = latency + 200; n < frames; ++n)
        mismatches +=
            std::memcmp(&output[static_cast<size_t>(n)], &input[static_cast<size_t>(n - latency)], sizeof(float)) != 0;
    EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace sorvane::testing
