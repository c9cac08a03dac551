// A host that unmasks floating-point traps (debug builds of hosts do) never
// takes one inside the library, and every call leaves the thread's
// exception masks and raised flags as it found them. Each case runs in a
// child process with every trap unmasked (on x86 the denormal-operand trap
// too) around every pc_ call: a trap kills the child with SIGFPE, a call
// that changes the masks or leaves a flag raised makes it exit with 3.
// Every input class (NaN, infinities, huge finite values, subnormals,
// silence) goes through every path (shifted, switched off by a zero shift,
// bypassed, and for silence the silence bypass).
#include <gtest/gtest.h>

#include <cfenv>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "sorvane.h"

#if defined(__GLIBC__) && (defined(__x86_64__) || defined(__i386__) || defined(__aarch64__))
#  define SORVANE_TEST_TRAPS 1
#endif
#if defined(SORVANE_TEST_TRAPS) && defined(__x86_64__)
#  include <xmmintrin.h>
#  define SORVANE_TEST_MXCSR 1
#endif

namespace sorvane::testing {
namespace {

enum class Input { NotANumber, Infinities, Huge, Subnormal, Silence };

struct InputClass {
    const char* name;
    Input input;
};

struct Path {
    const char* name;
    double semitones;
    int32_t bypass;
};

constexpr int32_t kRate = 48000;
constexpr int32_t kChannels = 2;

// 1.2 s of stereo input: a tone with the class's values among it (or, for
// Subnormal and Silence, nothing else), long enough for several steps and,
// for silence, the silence bypass.
std::vector<float> material(Input input)
{
    const size_t frames = 57600;
    std::vector<float> x(frames * kChannels);
    const float inf = std::numeric_limits<float>::infinity();
    for (size_t i = 0; i < x.size(); ++i) {
        const float tone = 0.3f * static_cast<float>((i / 2 * 37) % 101) / 101.0f - 0.15f;
        switch (input) {
        case Input::NotANumber:
            x[i] = i % 97 == 0 ? std::numeric_limits<float>::quiet_NaN() : tone;
            break;
        case Input::Infinities:
            x[i] = i % 89 == 0 ? (i % 2 == 0 ? inf : -inf) : tone;
            break;
        case Input::Huge:
            x[i] = i % 83 == 0 ? (i % 3 == 0 ? std::numeric_limits<float>::max() : i % 3 == 1 ? -3e38f : 1e38f) : tone;
            break;
        case Input::Subnormal:
            x[i] = (i % 2 == 0 ? 1e-40f : -3e-39f) * static_cast<float>(1 + i % 5);
            break;
        case Input::Silence:
            x[i] = 0.0f;
            break;
        }
    }
    return x;
}

#if defined(SORVANE_TEST_TRAPS)
// Unmasks every trap; returns the state to compare against after each call.
struct TrapState {
    int enabled;
#  if defined(SORVANE_TEST_MXCSR)
    unsigned mxcsr;
#  endif
};

TrapState unmaskEveryTrap()
{
    std::feclearexcept(FE_ALL_EXCEPT);
    feenableexcept(FE_ALL_EXCEPT);
#  if defined(SORVANE_TEST_MXCSR)
    _mm_setcsr(_mm_getcsr() & ~0x0100u);  // the denormal-operand trap
    return TrapState{fegetexcept(), _mm_getcsr()};
#  else
    return TrapState{fegetexcept()};
#  endif
}

// Exits with 3 if a call changed the masks or left a flag raised.
void expectUnchanged(const TrapState& host)
{
    bool same = fegetexcept() == host.enabled && std::fetestexcept(FE_ALL_EXCEPT) == 0;
#  if defined(SORVANE_TEST_MXCSR)
    same = same && _mm_getcsr() == host.mxcsr;
#  endif
    if (!same)
        std::_Exit(3);
}

// The child's whole run: every entry point, under traps.
void runUnderTraps(Input input, const Path& path)
{
    const std::vector<float> x = material(input);
    std::vector<float> y(x.size());
    const auto frames = static_cast<int32_t>(x.size() / kChannels);
    const int32_t blocks[] = {480, 1, 5000, 333, 2048};

    const TrapState host = unmaskEveryTrap();
    PcInstance* instance = pc_create(kRate, kChannels);
    expectUnchanged(host);
    if (!instance)
        std::_Exit(4);
    pc_latency(instance);
    expectUnchanged(host);
    int32_t done = 0;
    for (size_t k = 0; done < frames; ++k) {
        const int32_t n = std::min(blocks[k % 5], frames - done);
        const size_t at = static_cast<size_t>(done) * kChannels;
        if (pc_process(instance, x.data() + at, y.data() + at, n, path.semitones, path.bypass, 1.0f) != 0)
            std::_Exit(5);
        expectUnchanged(host);
        done += n;
    }
    // A rejected call (a level that is not a number) and one in place.
    pc_process(instance, x.data(), y.data(), 16, path.semitones, path.bypass, std::numeric_limits<float>::quiet_NaN());
    expectUnchanged(host);
    std::vector<float> inPlace(x.begin(), x.begin() + 2 * 700);
    pc_process(instance, inPlace.data(), inPlace.data(), 700, path.semitones, path.bypass, 0.5f);
    expectUnchanged(host);
    pc_destroy(instance);
    expectUnchanged(host);
    std::_Exit(0);
}
#endif

const InputClass kInputs[] = {{"NaN", Input::NotANumber},
                              {"infinities", Input::Infinities},
                              {"huge", Input::Huge},
                              {"subnormal", Input::Subnormal},
                              {"silence", Input::Silence}};
const Path kPaths[] = {{"shifted", 5.0, 0}, {"zero shift", 0.0, 0}, {"bypass", -7.0, 1}};

TEST(FloatingPointTrapsDeathTest, NoInputTrapsOnAnyPathAndTheHostStateIsKept)
{
#if !defined(SORVANE_TEST_TRAPS)
    GTEST_SKIP() << "needs glibc's feenableexcept on x86 or aarch64";
#else
    for (const InputClass& input : kInputs) {
        for (const Path& path : kPaths) {
            SCOPED_TRACE(std::string(input.name) + " input, " + path.name);
            EXPECT_EXIT(runUnderTraps(input.input, path), ::testing::ExitedWithCode(0), "");
        }
    }
#endif
}

// Flags the host has raised before a call stay raised, and the call adds
// none of its own, whatever it computed inside.
TEST(FloatingPointFlags, CallsNeitherClearNorRaiseTheHostsFlags)
{
    const int raisedSets[] = {0, FE_INEXACT, FE_INEXACT | FE_UNDERFLOW, FE_OVERFLOW | FE_DIVBYZERO | FE_INVALID};
    const std::vector<float> x = material(Input::NotANumber);
    const std::vector<float> huge = material(Input::Huge);
    std::vector<float> y(x.size());
    for (const int raised : raisedSets) {
        SCOPED_TRACE(raised);
        std::feclearexcept(FE_ALL_EXCEPT);
        std::feraiseexcept(raised);
        // Raising overflow may raise inexact with it (it does on AArch64).
        const int host = std::fetestexcept(FE_ALL_EXCEPT);
        ASSERT_EQ(host & raised, raised);
        PcInstance* instance = pc_create(kRate, kChannels);
        ASSERT_NE(instance, nullptr);
        EXPECT_EQ(std::fetestexcept(FE_ALL_EXCEPT), host) << "pc_create";
        EXPECT_EQ(pc_process(instance, x.data(), y.data(), 20000, 5.0, 0, 1.0f), 0);
        EXPECT_EQ(std::fetestexcept(FE_ALL_EXCEPT), host) << "pc_process, NaN input";
        EXPECT_EQ(pc_process(instance, huge.data(), y.data(), 20000, -12.0, 0, 1.0f), 0);
        EXPECT_EQ(std::fetestexcept(FE_ALL_EXCEPT), host) << "pc_process, huge input";
        pc_destroy(instance);
        EXPECT_EQ(std::fetestexcept(FE_ALL_EXCEPT), host) << "pc_destroy";
    }
    std::feclearexcept(FE_ALL_EXCEPT);
}

}  // namespace
}  // namespace sorvane::testing
