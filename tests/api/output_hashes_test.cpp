// Bit-exact output of the whole library on a fixed table of scenarios.
//
// Every scenario streams generated material through pc_process with a fixed
// random seed and hashes every output sample's bit pattern. The recorded
// hashes pin the arithmetic of every layer (FFT, STFT, spectral pass, block
// driver, ramps and clamping): a change that alters even the last bit of one
// sample anywhere fails here. Rewrites for speed must leave all of them
// unchanged.
//
// Skipped on Windows, whose runtime's single-precision sine and cosine
// differ from glibc's in the last bit, so tables built at creation (windows,
// twiddles) and with them every output differ there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "api/api_harness.h"
#include "api/pc_instance.h"
#include "engine/shift_engine.h"
#include "support/bits.h"
#include "support/signal_analysis.h"

namespace sorvane::testing {
namespace {

enum class Material {
    Music,    // chord of harmonic tones with a slow swell and a little noise
    Speech,   // pulse-train voice with moving formant-like partials and pauses
    Silence,  // digital zeros
    Hush,     // noise at 1e-10, below the silence threshold yet not zero
    Dirty,    // Music with the odd NaN, infinity and out-of-range sample
    Faint,    // Music at 1e-12 of its level, below the silence threshold
};

// Deterministic white noise in [-1, 1) from the frame and channel alone.
double noise(int64_t frame, int32_t channel)
{
    uint64_t x = static_cast<uint64_t>(frame) * 0x9E3779B97F4A7C15ull +
                 static_cast<uint64_t>(channel + 1) * 0xBF58476D1CE4E5B9ull;
    x ^= x >> 31;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 29;
    return static_cast<double>(x >> 11) * (2.0 / 9007199254740992.0) - 1.0;
}

float sample(Material material, int64_t frame, int32_t channel, int32_t rate)
{
    const double t = static_cast<double>(frame) / rate;
    switch (material) {
    case Material::Silence:
        return 0.0f;
    case Material::Hush:
        return static_cast<float>(1e-10 * noise(frame, channel));
    case Material::Faint:
        return 1e-12f * sample(Material::Music, frame, channel, rate);
    case Material::Music:
    case Material::Dirty: {
        if (material == Material::Dirty) {
            if (frame % 1777 == 5)
                return std::numeric_limits<float>::quiet_NaN();
            if (frame % 2903 == 11)
                return channel == 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
            if (frame % 997 == 3)
                return 3.5f;
        }
        const double roots[3] = {220.0, 277.1826, 329.6276};
        double v = 0.0;
        for (int n = 0; n < 3; ++n) {
            for (int h = 1; h <= 6; ++h) {
                const double f = roots[n] * h * (1.0 + 0.0007 * channel);
                if (f >= 0.45 * rate)
                    break;
                v += (0.12 / h) * std::sin(kTwoPi * f * t + 0.3 * n + 0.7 * h * channel);
            }
        }
        const double swell = 0.75 + 0.25 * std::sin(kTwoPi * 1.3 * t);
        return static_cast<float>(v * swell + 0.01 * noise(frame, channel));
    }
    case Material::Speech: {
        // 0.25 s syllables separated by short pauses.
        const double syllable = std::fmod(t, 0.32);
        if (syllable > 0.25)
            return 0.0f;
        const double f0 = 120.0 + 30.0 * std::sin(kTwoPi * 2.0 * t);
        const double formant = 500.0 + 1500.0 * syllable / 0.25;
        double v = 0.0;
        for (int h = 1; h <= 30; ++h) {
            const double f = f0 * h;
            if (f >= 0.45 * rate)
                break;
            const double distance = (f - formant) / 300.0;
            v += std::exp(-distance * distance) * std::sin(kTwoPi * f * t + 0.2 * h);
        }
        return static_cast<float>(0.2 * v * std::sin(kTwoPi * 2.0 * syllable) + 0.003 * noise(frame, channel + 7));
    }
    }
    return 0.0f;
}

// One instance with a fixed seed, fed in calls of cycling block lengths,
// whose output bits are folded into a 64-bit FNV-1a hash.
class HashedRun {
public:
    // vectorWidth >= 0 forces the engine's vector width (0: every scalar
    // form, in the transforms and in the spectral pass).
    HashedRun(int32_t rate, int32_t channels, int32_t vectorWidth = -1) : rate_(rate), channels_(channels)
    {
        instance_ = makeTwin(rate, channels, 0x5eed1234u);
        if (instance_ && vectorWidth >= 0)
            instance_->engine.setVectorWidth(static_cast<uint32_t>(vectorWidth));
    }
    bool valid() const { return instance_ != nullptr; }
    bool vectorPass() const { return instance_->engine.vectorPass(); }

    // Streams `frames` frames of `material` in calls of blocks[0], blocks[1],
    // ... (cycling), all with the given parameters.
    void stream(Material material, int64_t frames, const std::vector<int32_t>& blocks, double semitones,
                int32_t bypass = 0, float level = 1.0f)
    {
        size_t b = 0;
        for (int64_t done = 0; done < frames;) {
            const auto n = static_cast<int32_t>(std::min<int64_t>(blocks[b], frames - done));
            b = (b + 1) % blocks.size();
            call(material, n, semitones, bypass, level);
            done += n;
        }
    }

    // One call of n frames.
    void call(Material material, int32_t n, double semitones, int32_t bypass, float level)
    {
        buffer_.resize(static_cast<size_t>(n) * static_cast<size_t>(channels_));
        for (int32_t i = 0; i < n; ++i)
            for (int32_t c = 0; c < channels_; ++c)
                buffer_[static_cast<size_t>(i) * channels_ + c] = sample(material, frame_ + i, c, rate_);
        frame_ += n;
        // In place, which the interface allows.
        ASSERT_EQ(pc_process(instance_.get(), buffer_.data(), buffer_.data(), n, semitones, bypass, level), 0);
        for (float y : buffer_) {
            hash_.add(y);
            energy_ += static_cast<double>(y) * y;
        }
    }

    uint64_t hash() const { return hash_.value(); }
    double energy() const { return energy_; }

private:
    int32_t rate_;
    int32_t channels_;
    Instance instance_;
    int64_t frame_ = 0;
    std::vector<float> buffer_;
    BitHash hash_;
    double energy_ = 0.0;
};

struct Scenario {
    const char* name;
    int32_t rate;
    int32_t channels;
    void (*drive)(HashedRun&, int32_t rate);
    uint64_t expected;
    bool acrossWidths;  // also run with every vector width forced
};

// Steady streams: one ratio, one block length.
void up5Blocks256(HashedRun& run, int32_t rate) { run.stream(Material::Music, rate * 3 / 2, {256}, 5.0); }
void down7Blocks1024(HashedRun& run, int32_t rate) { run.stream(Material::Music, rate * 3 / 2, {1024}, -7.0); }
void up12Blocks64(HashedRun& run, int32_t rate) { run.stream(Material::Music, rate * 3 / 2, {64}, 12.0); }
void down12MixedBlocks(HashedRun& run, int32_t rate)
{
    // Includes single frames and calls longer than one 2048-frame chunk.
    run.stream(Material::Music, rate * 3 / 2, {1, 37, 480, 2048, 3001, 5, 700}, -12.0);
}
void speechUp3(HashedRun& run, int32_t rate) { run.stream(Material::Speech, rate * 2, {512}, 3.0, 0, 0.8f); }
void speechDown5(HashedRun& run, int32_t rate) { run.stream(Material::Speech, rate * 2, {333}, -5.0); }

// A new pitch at almost every call, including fractional values, values
// beyond the clamp and values small enough to switch the effect off.
void pitchChanges(HashedRun& run, int32_t rate)
{
    const double pitches[] = {3.0, -4.0, 7.5, 0.0, -11.25, 20.0, 1e-6, -0.5, 12.0, -30.0, 2.0};
    const int32_t blocks[] = {200, 441, 1024, 97, 2500, 64};
    int64_t done = 0;
    for (int k = 0; done < rate * 2; ++k) {
        const int32_t n = blocks[k % 6];
        run.call(Material::Music, n, pitches[k % 11], 0, 1.0f);
        done += n;
    }
}

// Bypass switched on and off and the level moved while the pitch stays.
void bypassAndLevel(HashedRun& run, int32_t rate)
{
    const float levels[] = {1.0f, 0.25f, 0.9f, 1.5f, -0.2f, 0.6f};
    int64_t done = 0;
    for (int k = 0; done < rate * 2; ++k) {
        const int32_t bypass = (k / 7) % 2;
        run.call(Material::Music, 300, 4.0, bypass, levels[(k / 5) % 6]);
        done += 300;
    }
}

// Signal, a long silence (bypassed after two block lengths, with the reset
// of the phase memory), then signal again, whose first step analyses the
// previous block separately. The second silence is a hush: non-zero samples
// below the silence threshold, which the bypass passes through unchanged.
void silenceBypassAndReset(HashedRun& run, int32_t rate)
{
    run.stream(Material::Music, rate / 2 + 123, {512}, 5.0);
    run.stream(Material::Silence, rate, {512}, 5.0);
    run.stream(Material::Music, rate / 2 + 77, {512}, 5.0);
    run.stream(Material::Hush, rate, {2048}, -3.0);
    run.stream(Material::Speech, rate / 2, {256}, -3.0);
}

// Non-finite and out-of-range input samples.
void dirtyInput(HashedRun& run, int32_t rate) { run.stream(Material::Dirty, rate, {480}, 7.0); }

// Music far below the silence threshold, then at its full level. The faint
// stretch's first two block lengths still run through the engine, whose
// products of magnitudes there are subnormal, so its output bits depend on
// the engine flushing subnormals to zero the same way on every processor.
void faintStart(HashedRun& run, int32_t rate)
{
    run.stream(Material::Faint, rate, {512}, 5.0);
    run.stream(Material::Music, rate / 2, {512}, 5.0);
}

// Recorded in commit 69fd38b ("Benchmarks beside FFTW, KissFFT, Rubber Band
// and SoundTouch; engine 2.5x faster, output unchanged"), which added this
// test: the values are the output of the library as it stood before that
// commit's speed work (its parent, 58ff44b, gives all of them, these and the
// engine scenarios' below). A failure prints the hash the build produced.
const Scenario kScenarios[] = {
    {"44100 mono +5, blocks 256", 44100, 1, up5Blocks256, 0xd28352492fca49d3ull, false},
    {"44100 stereo +5, blocks 256", 44100, 2, up5Blocks256, 0x8f745330a22bc411ull, false},
    {"48000 stereo -7, blocks 1024", 48000, 2, down7Blocks1024, 0x702768d6b6f30847ull, true},
    {"48000 mono +12, blocks 64", 48000, 1, up12Blocks64, 0x29ea3dc0f47621f4ull, false},
    {"8000 mono +12, blocks 64", 8000, 1, up12Blocks64, 0xf1beae8521d4b682ull, false},
    {"8000 stereo -12, mixed blocks", 8000, 2, down12MixedBlocks, 0xa43c74714bc18001ull, true},
    {"96000 stereo -12, mixed blocks", 96000, 2, down12MixedBlocks, 0x2ad01a3eb3fe5050ull, false},
    {"96000 mono +5, blocks 256", 96000, 1, up5Blocks256, 0x33d2c0e563ce2523ull, true},
    {"36000 stereo speech +3", 36000, 2, speechUp3, 0x0d9dace725935e7cull, true},
    {"16000 mono speech -5", 16000, 1, speechDown5, 0xd5a0ecca8b82c720ull, false},
    {"192000 mono -7, blocks 1024", 192000, 1, down7Blocks1024, 0x8386ea6c77620013ull, false},
    {"48000 stereo pitch changes", 48000, 2, pitchChanges, 0xff80f8eb31e33326ull, false},
    {"22050 mono pitch changes", 22050, 1, pitchChanges, 0x5a79578927e48810ull, false},
    {"44100 stereo bypass and level", 44100, 2, bypassAndLevel, 0xa40fd81dbfda3eb4ull, false},
    {"48000 stereo silence bypass", 48000, 2, silenceBypassAndReset, 0xd815754103851d2cull, false},
    {"8000 mono silence bypass", 8000, 1, silenceBypassAndReset, 0x79d57f44120b1a6bull, false},
    {"44100 stereo dirty input", 44100, 2, dirtyInput, 0x94755d6b64c56a33ull, false},
    // Added with the 64-bit ARM build, recorded from the x86-64 build.
    {"44100 mono faint start", 44100, 1, faintStart, 0xfa866848187ca15bull, false},
};

// The block driver fed fewer input frames than it produces output frames, as
// a time-stretching host of the engine would: every step then advances the
// input by a fraction of an interval (timeRatio above 2) and the phase
// locking draws its step distances from the seeded generator, which
// pc_process (equal counts) never makes it do on non-silent spectra.
struct EngineScenario {
    const char* name;
    int32_t rate;
    int32_t channels;
    double semitones;
    int32_t inputFrames;
    int32_t outputFrames;
    int32_t calls;
    uint64_t expected;
};

// Unused where the hash tests are skipped (Windows).
[[maybe_unused]] uint64_t runEngine(const EngineScenario& s, double& energy)
{
    ShiftEngine engine;
    const StreamGeometry geometry = ShiftEngine::geometryFor(s.rate);
    engine.configure(s.channels, geometry.blockLength, geometry.interval);
    engine.random.seed(0x5eed1234u);
    engine.pitchRatio = pitchRatioFor(s.semitones);
    std::vector<std::vector<float>> in(static_cast<size_t>(s.channels),
                                       std::vector<float>(static_cast<size_t>(s.inputFrames)));
    std::vector<std::vector<float>> out(static_cast<size_t>(s.channels),
                                        std::vector<float>(static_cast<size_t>(s.outputFrames)));
    const float* inputs[2] = {in[0].data(), in.back().data()};
    float* outputs[2] = {out[0].data(), out.back().data()};
    BitHash hash;
    energy = 0.0;
    int64_t frame = 0;
    for (int32_t k = 0; k < s.calls; ++k) {
        for (int32_t c = 0; c < s.channels; ++c)
            for (int32_t i = 0; i < s.inputFrames; ++i)
                in[static_cast<size_t>(c)][static_cast<size_t>(i)] = sample(Material::Music, frame + i, c, s.rate);
        frame += s.inputFrames;
        engine.process(inputs, s.inputFrames, outputs, s.outputFrames);
        for (int32_t c = 0; c < s.channels; ++c)
            for (float y : out[static_cast<size_t>(c)]) {
                hash.add(y);
                energy += static_cast<double>(y) * y;
            }
    }
    return hash.value();
}

const EngineScenario kEngineScenarios[] = {
    {"48000 stereo -4, a third of the input", 48000, 2, -4.0, 683, 2048, 40, 0x16d6e2807d94d6c7ull},
    {"44100 mono +6, input 300 per 1024", 44100, 1, 6.0, 300, 1024, 60, 0xfa88999264a3532eull},
    // Far less input than output: several steps of one call see no new
    // input (no fresh analysis: no rotation, the previous values kept).
    {"8000 mono +3, 20 frames per 2048", 8000, 1, 3.0, 20, 2048, 100, 0xf3b26c6a98f3bc4eull},
    {"16000 stereo -8, 25 frames per 2048", 16000, 2, -8.0, 25, 2048, 80, 0x7895b02284ea0759ull},
};

// Names the scenario in test output instead of dumping its bytes.
void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }
void PrintTo(const EngineScenario& scenario, std::ostream* out) { *out << scenario.name; }

[[maybe_unused]] std::string hex(uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%016llxull", static_cast<unsigned long long>(value));
    return text;
}

class OutputHashes : public ::testing::TestWithParam<Scenario> {};

TEST_P(OutputHashes, MatchTheRecordedBits)
{
#if defined(_WIN32)
    GTEST_SKIP() << "the Windows runtime's sinf/cosf differ from glibc's in the last bit";
#else
    const Scenario& s = GetParam();
    HashedRun run(s.rate, s.channels);
    ASSERT_TRUE(run.valid());
    s.drive(run, s.rate);
    if (::testing::Test::HasFatalFailure())
        return;
    // The material is loud enough that a hash of near-silence cannot pass.
    EXPECT_GT(run.energy(), 1.0) << s.name;
    EXPECT_EQ(hex(run.hash()), hex(s.expected)) << s.name;
#endif
}

// The FFT picks the widest vector passes the processor supports. Scalar,
// 4-lane and (where available) 8-lane passes must give the same bits, so the
// recorded hashes hold with each of them forced.
TEST(OutputHashesAcrossVectorWidths, ScalarAndVectorPassesGiveTheRecordedBits)
{
#if defined(_WIN32)
    GTEST_SKIP() << "the Windows runtime's sinf/cosf differ from glibc's in the last bit";
#else
    size_t checked = 0;
    for (const Scenario& s : kScenarios) {
        if (!s.acrossWidths)
            continue;
        ++checked;
        // Only widths this processor runs (an FFT sized here picks the widest).
        sorvane::HalfBinRealFft probe;
        probe.resize(16);
        for (int32_t width : {0, 4, 8}) {
            if (static_cast<uint32_t>(width) > probe.vectorWidth())
                continue;
            HashedRun run(s.rate, s.channels, width);
            ASSERT_TRUE(run.valid());
            // The width reaches the spectral pass too: its vector forms run
            // at 4 and 8, its scalar forms alone at 0.
            EXPECT_EQ(run.vectorPass(), width >= 4) << s.name << ", vector width " << width;
            s.drive(run, s.rate);
            EXPECT_EQ(hex(run.hash()), hex(s.expected)) << s.name << ", vector width " << width;
        }
    }
    EXPECT_GE(checked, 4u) << "scenarios marked to run across vector widths";
#endif
}

class EngineOutputHashes : public ::testing::TestWithParam<EngineScenario> {};

TEST_P(EngineOutputHashes, MatchTheRecordedBits)
{
#if defined(_WIN32)
    GTEST_SKIP() << "the Windows runtime's sinf/cosf differ from glibc's in the last bit";
#else
    const EngineScenario& s = GetParam();
    double energy = 0.0;
    const uint64_t hash = runEngine(s, energy);
    EXPECT_GT(energy, 1.0) << s.name;
    EXPECT_EQ(hex(hash), hex(s.expected)) << s.name;
#endif
}

INSTANTIATE_TEST_SUITE_P(Scenarios, OutputHashes, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& param) {
                             std::string name = param.param.name;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

INSTANTIATE_TEST_SUITE_P(Scenarios, EngineOutputHashes, ::testing::ValuesIn(kEngineScenarios),
                         [](const ::testing::TestParamInfo<EngineScenario>& param) {
                             std::string name = param.param.name;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

}  // namespace
}  // namespace sorvane::testing
