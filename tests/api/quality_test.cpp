// End-to-end sound of the shifter through the public interface: shifted
// frequencies, purity and level of steady tones, harmonic tones, stereo,
// switching, silence handling and recovery from absurd input. Output is
// aligned by the reported latency before it is measured.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>

#include "api/api_harness.h"
#include "support/signal_analysis.h"

namespace sorvane::testing {
namespace {

struct ToneCase {
    int32_t rate;
    double frequency;
    double semitones;
};

std::string toneCaseName(const ::testing::TestParamInfo<ToneCase>& info)
{
    const auto& c = info.param;
    char name[64];
    std::snprintf(name, sizeof name, "r%d_f%d_s%s%d", c.rate, static_cast<int>(c.frequency),
                  c.semitones < 0 ? "m" : "p", static_cast<int>(std::fabs(c.semitones)));
    return name;
}

class SteadyTone : public ::testing::TestWithParam<ToneCase> {};

// A steady sine comes out at f * 2^(s/12). The energy-weighted centre of a
// peak run sits a few hundredths of a bin off the true frequency, which the
// shift scales by (1 - ratio): a bias of a few tenths of a cent, up to about
// 1.3 cents for a low tone shifted down an octave (printed here). A wrong
// offset, ratio or phase advance shows up as tens of cents. The output is
// also nearly pure (the residual of a sinusoid fitted at the measured
// frequency at least 60 dB down) and at the input's level within 0.1 dB.
TEST_P(SteadyTone, ComesOutShiftedPureAndAtLevel)
{
    const auto c = GetParam();
    const double amplitude = 0.5;
    const auto frames = static_cast<size_t>(c.rate);  // one second
    const auto input = tone(c.frequency, c.rate, frames, amplitude);
    Instance instance = makeTwin(c.rate, 1);
    const auto output = stream(instance.get(), input, 1024, c.semitones);
    ASSERT_EQ(output.size(), input.size());

    // Measure half a second, starting a quarter second after the latency.
    const size_t start = static_cast<size_t>(pc_latency(instance.get())) + frames / 4;
    const size_t n = frames / 2;
    const double expected = c.frequency * std::pow(2.0, c.semitones / 12.0);
    const double measured = peakFrequency(output.data() + start, n, c.rate, expected * 0.99, expected * 1.01);
    const SineFit fit = fitSine(output.data() + start, n, c.rate, measured);
    const double error = cents(measured, expected);
    const double levelDb = decibels(fit.amplitude / amplitude);
    std::printf("    %6d Hz %5.0f Hz %+3.0f st: %+.3f cents, residual %.1f dB, level %+.4f dB\n", c.rate, c.frequency,
                c.semitones, error, fit.residualDb, levelDb);
    EXPECT_LT(std::fabs(error), 1.5);
    EXPECT_LT(fit.residualDb, -60.0);
    EXPECT_LT(std::fabs(levelDb), 0.1);
}

std::vector<ToneCase> steadyToneCases()
{
    std::vector<ToneCase> cases;
    for (int32_t rate : {44100, 48000})
        for (double frequency : {440.0, 1000.0, 3000.0})
            for (double semitones : {-12.0, -5.0, 3.0, 7.0, 12.0})
                cases.push_back({rate, frequency, semitones});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Shifts, SteadyTone, ::testing::ValuesIn(steadyToneCases()), toneCaseName);

// Every partial of a harmonic tone moves by the same ratio.
TEST(Quality, HarmonicTonePartialsAllMove)
{
    const int32_t rate = 44100;
    const double fundamental = 220.0;
    const int partials = 12;
    const auto frames = static_cast<size_t>(rate);
    const auto input = harmonicTone(fundamental, partials, rate, frames, 0.3);
    for (double semitones : {-5.0, 7.0}) {
        Instance instance = makeTwin(rate, 1);
        const auto output = stream(instance.get(), input, 512, semitones);
        const size_t start = static_cast<size_t>(pc_latency(instance.get())) + frames / 4;
        const double ratio = std::pow(2.0, semitones / 12.0);
        for (int k = 1; k <= partials; ++k) {
            const double expected = fundamental * k * ratio;
            const double measured =
                peakFrequency(output.data() + start, frames / 2, rate, expected * 0.99, expected * 1.01);
            EXPECT_LT(std::fabs(cents(measured, expected)), 2.0) << "partial " << k << " at " << semitones;
        }
    }
}

TEST(Quality, IdenticalStereoChannelsStayIdentical)
{
    const int32_t rate = 48000;
    const auto mono = harmonicTone(330.0, 5, rate, rate, 0.3);
    const auto input = interleave({mono, mono});
    Instance instance = makeTwin(rate, 2);
    const auto output = stream(instance.get(), input, 480, 4.0);
    double worst = 0.0;
    for (size_t i = 0; i < output.size(); i += 2)
        worst = std::max(worst, static_cast<double>(std::fabs(output[i] - output[i + 1])));
    // Channel 1 follows channel 0 through a real, positive factor: only
    // rounding separates them (about -90 dB here).
    EXPECT_LT(worst, 1e-4);
}

// Each channel of a stereo pair keeps its own content, shifted, with little
// of the other channel in it.
TEST(Quality, DifferentStereoChannelsKeepTheirOwnContent)
{
    const int32_t rate = 44100;
    const auto frames = static_cast<size_t>(rate);
    const double frequencies[2] = {440.0, 660.0};
    const auto input = interleave({tone(frequencies[0], rate, frames, 0.5), tone(frequencies[1], rate, frames, 0.25)});
    Instance instance = makeTwin(rate, 2);
    const double semitones = 5.0;
    const auto output = stream(instance.get(), input, 1024, semitones);
    const size_t start = static_cast<size_t>(pc_latency(instance.get())) + frames / 4;
    for (int c = 0; c < 2; ++c) {
        const auto channel = channelOf(output, 2, c);
        const double expected = frequencies[c] * std::pow(2.0, semitones / 12.0);
        const double measured =
            peakFrequency(channel.data() + start, frames / 2, rate, expected * 0.99, expected * 1.01);
        const SineFit fit = fitSine(channel.data() + start, frames / 2, rate, measured);
        EXPECT_LT(std::fabs(cents(measured, expected)), 1.0) << c;
        EXPECT_LT(fit.residualDb, -40.0) << c;
        EXPECT_NEAR(fit.amplitude, c == 0 ? 0.5 : 0.25, 0.01) << c;
    }
}

// Switching the effect off (0 semitones with the effect on does the same)
// cross-fades to the delayed dry signal within 25 ms; after that the output
// is the dry signal exactly.
TEST(Quality, ZeroShiftFadesToTheDelayedDrySignal)
{
    const int32_t rate = 48000;
    const auto frames = static_cast<size_t>(rate);
    const auto input = tone(700.0, rate, frames, 0.5);
    Instance instance = makeTwin(rate, 1);
    const size_t half = frames / 2;
    std::vector<float> output(frames);
    ASSERT_EQ(pc_process(instance.get(), input.data(), output.data(), static_cast<int32_t>(half), 5.0, 0, 1.0f), 0);
    ASSERT_EQ(pc_process(instance.get(), input.data() + half, output.data() + half, static_cast<int32_t>(frames - half),
                         0.0, 0, 1.0f),
              0);
    const size_t latency = static_cast<size_t>(pc_latency(instance.get()));
    const size_t fade = static_cast<size_t>(0.025 * rate);
    for (size_t i = half + fade + 1; i < frames; ++i)
        ASSERT_EQ(output[i], input[i - latency]) << i;
}

// A fractional shift keeps the level.
TEST(Quality, HalfSemitoneShiftsKeepTheLevel)
{
    const int32_t rate = 44100;
    const auto frames = static_cast<size_t>(rate);
    const auto input = tone(523.25, rate, frames, 0.5);
    for (double semitones : {-0.5, 0.5}) {
        Instance instance = makeTwin(rate, 1);
        const auto output = stream(instance.get(), input, 256, semitones);
        const size_t start = static_cast<size_t>(pc_latency(instance.get())) + frames / 4;
        const double level = rms(output.data() + start, frames / 2) / (0.5 / std::sqrt(2.0));
        EXPECT_LT(std::fabs(decibels(level)), 1.0) << semitones;
    }
}

double largestStep(const std::vector<float>& x, size_t from, size_t to)
{
    double worst = 0.0;
    for (size_t i = from + 1; i < to; ++i)
        worst = std::max(worst, static_cast<double>(std::fabs(x[i] - x[i - 1])));
    return worst;
}

// Pitch changes between calls and bypass toggles mid-stream never produce a
// jump: the largest sample-to-sample step stays within what a tone at the
// highest pitch involved has anyway (a discontinuity would be ~10x larger).
TEST(Quality, PitchChangesAndBypassTogglesDoNotClick)
{
    const int32_t rate = 44100;
    const auto frames = static_cast<size_t>(3 * rate);
    const double frequency = 300.0;
    const auto input = tone(frequency, rate, frames, 0.5);
    Instance instance = makeTwin(rate, 1);
    std::vector<float> output(frames);
    const int32_t block = 441;
    int call = 0;
    for (size_t at = 0; at < frames; at += block, ++call) {
        const double semitones = (call / 20) % 2 ? 12.0 : -7.0;  // changes every 200 ms
        const int32_t bypass = (call / 35) % 2;                  // toggles every 350 ms
        ASSERT_EQ(pc_process(instance.get(), input.data() + at, output.data() + at, block, semitones, bypass, 1.0f), 0);
    }
    const size_t latency = static_cast<size_t>(pc_latency(instance.get()));
    const double natural = 0.5 * 2.0 * M_PI * frequency * 2.0 / rate;
    EXPECT_LT(largestStep(output, latency, frames), 2.5 * natural);
}

// After a long digital silence the engine has bypassed and reset; the signal
// that follows comes out shifted exactly as on a fresh instance.
TEST(Quality, SignalAfterLongSilenceIsShiftedAsBefore)
{
    const int32_t rate = 44100;
    const auto second = static_cast<size_t>(rate);
    std::vector<float> input(4 * second, 0.0f);
    const auto burst = tone(880.0, rate, second, 0.5);
    std::copy(burst.begin(), burst.end(), input.begin());
    std::copy(burst.begin(), burst.end(), input.begin() + 3 * static_cast<ptrdiff_t>(second));
    Instance instance = makeTwin(rate, 1);
    const auto output = stream(instance.get(), input, 1024, -5.0);
    EXPECT_EQ(instance->engine.signalSeen, 1);  // the bypass ran and the burst re-armed it
    const size_t latency = static_cast<size_t>(pc_latency(instance.get()));
    const size_t start = 3 * second + latency + second / 4;
    const double expected = 880.0 * std::pow(2.0, -5.0 / 12.0);
    const double measured = peakFrequency(output.data() + start, second / 2, rate, expected * 0.99, expected * 1.01);
    const SineFit fit = fitSine(output.data() + start, second / 2, rate, measured);
    EXPECT_LT(std::fabs(cents(measured, expected)), 1.0);
    EXPECT_LT(fit.residualDb, -50.0);
    EXPECT_NEAR(fit.amplitude, 0.5, 0.01);
    // During the silence the output is exact silence.
    for (size_t i = 2 * second; i < 3 * second; ++i)
        ASSERT_EQ(output[i], 0.0f) << i;
}

// A block of absurd samples (huge finite values, garbage bit patterns) must
// not poison the engine: the output stays finite and in range, and two
// latencies after the block the output is the shifted tone again, at the
// frequency and level of a clean run.
TEST(Quality, RecoversFromAnAbsurdInputBlock)
{
    const int32_t rate = 48000;
    const auto frames = static_cast<size_t>(2 * rate);
    const auto clean = tone(440.0, rate, frames, 0.5);
    const size_t latency = 7680;
    struct Garbage {
        const char* name;
        float value;
    };
    // A value of 0 stands for raw random bit patterns (NaN and infinities
    // among them are zeroed at the input; the huge finite ones remain).
    const Garbage kinds[] = {{"1e10", 1e10f}, {"1e38", 1e38f}, {"max float", 3.4028235e38f}, {"raw bits", 0.0f}};
    for (const auto& kind : kinds) {
        auto dirty = clean;
        const size_t from = rate / 2;
        const size_t to = from + 2048;
        uint32_t bits = 0x12345678u;
        for (size_t i = from; i < to; ++i) {
            bits = bits * 1664525u + 1013904223u;
            if (kind.value == 0.0f)
                std::memcpy(&dirty[i], &bits, sizeof bits);
            else
                dirty[i] = (bits & 1u ? kind.value : -kind.value) * static_cast<float>(bits >> 8) / 16777216.0f;
        }
        Instance a = makeTwin(rate, 1);
        Instance b = makeTwin(rate, 1);
        const auto reference = stream(a.get(), clean, 1024, 3.0);
        const auto output = stream(b.get(), dirty, 1024, 3.0);
        for (float v : output)
            ASSERT_TRUE(std::isfinite(v) && std::fabs(v) <= 1.0f) << kind.name;

        const size_t start = to + 2 * latency;
        const size_t n = frames - start;
        const double expected = 440.0 * std::pow(2.0, 3.0 / 12.0);
        const double measuredReference =
            peakFrequency(reference.data() + start, n, rate, expected * 0.99, expected * 1.01);
        const double measured = peakFrequency(output.data() + start, n, rate, expected * 0.99, expected * 1.01);
        const SineFit fitReference = fitSine(reference.data() + start, n, rate, measuredReference);
        const SineFit fit = fitSine(output.data() + start, n, rate, measured);
        EXPECT_LT(std::fabs(cents(measured, measuredReference)), 0.5) << kind.name;
        EXPECT_LT(std::fabs(decibels(fit.amplitude / fitReference.amplitude)), 0.1) << kind.name;
        EXPECT_LT(fit.residualDb, -50.0) << kind.name;
    }
}

// How the host cuts a stream into blocks, and what that may change.
//
// pc_process cuts each call into chunks of at most 2048 frames from the
// call's start, and the 10 ms step grid follows the stream's output frames,
// not the calls. The only decision taken per chunk is the silence test: a
// chunk whose squared samples sum to less than 1e-15 is silent, and once
// silent chunks have covered two analysis blocks (2 * latency frames) every
// further silent chunk is bypassed, its input passed straight through. The
// first chunk that holds signal again restarts the step grid at its first
// frame. So:
// - without a bypassed chunk, every block size gives the same samples;
// - block sizes that cut the stream into the same chunks give the same
//   samples, bypass included (multiples of 2048 frames cut the chunks of
//   one call over the whole stream);
// - otherwise the samples match up to the first bypassed frame, the
//   bypassed chunks are the input itself, the step grid runs from the start
//   of the chunk where the signal resumed, and what follows sounds the same:
//   the same partials at the same levels.
enum class Gap { none, shortSilence, silence, hush };

struct BlockMaterial {
    const char* name;
    int32_t rate;
    int32_t channels;
    double semitones;
    Gap gap;
};

// Names the case in test output.
void PrintTo(const BlockMaterial& m, std::ostream* os) { *os << m.name; }

struct Material {
    std::vector<float> input;  // interleaved
    size_t gapFrom = 0;        // first frame of the gap (gapFrom == gapTo: none)
    size_t gapTo = 0;          // first frame of signal after it
    double fundamental = 0.0;  // of the harmonic tone around the gap
    int partials = 0;
};

Material makeMaterial(const BlockMaterial& m)
{
    Material out;
    const auto second = static_cast<size_t>(m.rate);
    uint32_t bits = 0x2468aceu;
    auto noise = [&bits](double amplitude) {
        bits = bits * 1664525u + 1013904223u;
        return static_cast<float>(amplitude * (static_cast<double>(bits >> 8) / 8388608.0 - 1.0));
    };
    if (m.gap == Gap::none && m.channels == 1) {
        out.input = tone(440.0, m.rate, 9000, 0.5);
        return out;
    }
    if (m.gap == Gap::none) {  // a chord on the left, a tone in noise on the right
        auto left = harmonicTone(220.0, 6, m.rate, 9000, 0.3);
        auto right = tone(880.0, m.rate, 9000, 0.2);
        for (float& x : right)
            x += noise(0.05);
        out.input = interleave({left, right});
        return out;
    }
    // A second of harmonic tone (with a tone on the right), the gap, the
    // same second again. The hush is noise 200 dB below full scale: silent
    // to the chunk test, but not digital zero, so a bypassed chunk shows
    // that its input passed through undelayed.
    out.fundamental = 196.0;
    out.partials = m.channels == 2 ? 8 : 5;
    const size_t gap = m.gap == Gap::shortSilence ? static_cast<size_t>(0.3 * m.rate) : second / 2;
    out.gapFrom = second;
    out.gapTo = second + gap;
    const auto burst = harmonicTone(out.fundamental, out.partials, m.rate, second, 0.3);
    const auto other = tone(1500.0, m.rate, second, 0.2, 0.5);
    std::vector<std::vector<float>> planar(static_cast<size_t>(m.channels), std::vector<float>(2 * second + gap));
    for (size_t i = 0; i < second; ++i) {
        planar[0][i] = planar[0][i + out.gapTo] = burst[i];
        if (m.channels == 2)
            planar[1][i] = planar[1][i + out.gapTo] = other[i];
    }
    for (auto& channel : planar)
        for (size_t i = out.gapFrom; i < out.gapTo; ++i)
            channel[i] = m.gap == Gap::hush ? noise(1e-10) : 0.0f;
    out.input = m.channels == 1 ? planar[0] : interleave(planar);
    return out;
}

struct Chunk {
    size_t start;
    size_t frames;
    bool bypassed;
};

// The chunks that host blocks of `block` frames are cut into, and which of
// them the silence bypass takes.
std::vector<Chunk> chunksOf(const std::vector<float>& input, int32_t channels, size_t block, size_t latency)
{
    const size_t frames = input.size() / static_cast<size_t>(channels);
    std::vector<Chunk> chunks;
    size_t silent = 0;
    for (size_t at = 0; at < frames; at += block) {
        const size_t end = std::min(frames, at + block);
        for (size_t start = at; start < end; start += 2048) {
            const size_t n = std::min<size_t>(2048, end - start);
            float energy = 0.0f;
            for (int32_t c = 0; c < channels; ++c)
                for (size_t j = 0; j < n; ++j) {
                    const float x = input[(start + j) * static_cast<size_t>(channels) + static_cast<size_t>(c)];
                    energy += x * x;
                }
            bool bypassed = false;
            if (energy >= 1e-15f)
                silent = 0;
            else if (silent < 2 * latency)
                silent += n;
            else
                bypassed = true;
            chunks.push_back({start, n, bypassed});
        }
    }
    return chunks;
}

bool sameCuts(const std::vector<Chunk>& a, const std::vector<Chunk>& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const Chunk& x, const Chunk& y) {
               return x.start == y.start && x.frames == y.frames;
           });
}

// First frame of the first bypassed chunk, or the stream's length.
size_t firstBypassed(const std::vector<Chunk>& chunks, size_t frames)
{
    for (const Chunk& c : chunks)
        if (c.bypassed)
            return c.start;
    return frames;
}

// Where the step grid starts: the first frame of the chunk after the last
// bypassed one, or 0 without a bypass.
size_t gridStart(const std::vector<Chunk>& chunks)
{
    size_t start = 0;
    for (size_t i = 0; i + 1 < chunks.size(); ++i)
        if (chunks[i].bypassed)
            start = chunks[i + 1].start;
    return start;
}

class HostBlockSize : public ::testing::TestWithParam<std::tuple<BlockMaterial, int32_t>> {};

TEST_P(HostBlockSize, ChangesOnlyWhatTheChunksCutFromEachCallDecide)
{
    const BlockMaterial m = std::get<0>(GetParam());
    const int32_t block = std::get<1>(GetParam());
    const Material material = makeMaterial(m);
    const std::vector<float>& input = material.input;
    const auto channels = static_cast<size_t>(m.channels);
    const size_t frames = input.size() / channels;

    Instance reference = makeTwin(m.rate, m.channels);
    const auto expected = stream(reference.get(), input, static_cast<int32_t>(frames), m.semitones);
    Instance instance = makeTwin(m.rate, m.channels);
    const auto output = stream(instance.get(), input, block, m.semitones);
    ASSERT_EQ(output.size(), input.size());
    ASSERT_EQ(expected.size(), input.size());

    const auto latency = static_cast<size_t>(pc_latency(instance.get()));
    const auto interval = static_cast<uint64_t>(m.rate / 100);
    const auto chunks = chunksOf(input, m.channels, static_cast<size_t>(block), latency);
    const auto referenceChunks = chunksOf(input, m.channels, frames, latency);
    const bool bypass = firstBypassed(chunks, frames) < frames || firstBypassed(referenceChunks, frames) < frames;
    // The fixture is what it claims: a gap of half a second is long enough
    // for the bypass at every block size, 0.3 s is not.
    ASSERT_EQ(bypass, m.gap == Gap::silence || m.gap == Gap::hush);

    const bool same = std::memcmp(expected.data(), output.data(), output.size() * sizeof(float)) == 0;
    EXPECT_EQ(same, !bypass || sameCuts(chunks, referenceChunks));

    // The step grid runs from the start of the stream, or of the chunk in
    // which the signal resumed after the bypass.
    EXPECT_EQ(instance->engine.step.framesSinceStep, (frames - 1 - gridStart(chunks)) % interval + 1);
    EXPECT_EQ(reference->engine.step.framesSinceStep, (frames - 1 - gridStart(referenceChunks)) % interval + 1);
    if (!bypass)
        return;

    const size_t agreed = std::min(firstBypassed(chunks, frames), firstBypassed(referenceChunks, frames));
    EXPECT_EQ(0, std::memcmp(expected.data(), output.data(), agreed * channels * sizeof(float)))
        << "before the first bypassed frame, " << agreed;
    for (const auto* run : {&chunks, &referenceChunks}) {
        const auto& samples = run == &chunks ? output : expected;
        for (const Chunk& c : *run) {
            if (!c.bypassed)
                continue;
            for (size_t i = c.start * channels; i < (c.start + c.frames) * channels; ++i)
                ASSERT_EQ(samples[i], input[i])
                    << "bypassed chunk at frame " << c.start << (run == &chunks ? "" : " of the reference");
        }
        // Two latencies into a digital silence the processed tail is over:
        // the output is exact silence until the signal returns.
        if (m.gap == Gap::silence) {
            for (size_t i = (material.gapFrom + 2 * latency) * channels; i < material.gapTo * channels; ++i)
                ASSERT_EQ(samples[i], 0.0f) << "frame " << i / channels << (run == &chunks ? "" : " of the reference");
        }
    }

    // After the signal has resumed and settled it is the same sound.
    const double ratio = std::pow(2.0, m.semitones / 12.0);
    const size_t settled = material.gapTo + latency + static_cast<size_t>(m.rate) / 4;
    const size_t n = frames - settled;
    const auto got = channelOf(output, m.channels, 0);
    const auto want = channelOf(expected, m.channels, 0);
    for (int k = 1; k <= material.partials; ++k) {
        const double f = material.fundamental * k * ratio;
        const SineFit a = fitSine(got.data() + settled, n, m.rate, f);
        const SineFit b = fitSine(want.data() + settled, n, m.rate, f);
        EXPECT_LT(std::fabs(decibels(a.amplitude / b.amplitude)), 0.05) << "partial " << k;
    }
    EXPECT_LT(std::fabs(decibels(rms(got.data() + settled, n) / rms(want.data() + settled, n))), 0.05);
}

const BlockMaterial kBlockMaterials[] = {
    {"tone", 8000, 1, 3.0, Gap::none},
    {"chord_and_noise", 8000, 2, 7.0, Gap::none},
    {"short_silence", 44100, 2, 5.0, Gap::shortSilence},
    {"silence_gap", 44100, 1, 5.0, Gap::silence},
    {"hush_gap", 44100, 1, -4.0, Gap::hush},
};

std::string blockCaseName(const ::testing::TestParamInfo<std::tuple<BlockMaterial, int32_t>>& info)
{
    return std::string(std::get<0>(info.param).name) + "_block" + std::to_string(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Table, HostBlockSize,
                         ::testing::Combine(::testing::ValuesIn(kBlockMaterials),
                                            ::testing::Values(1, 37, 256, 1000, 2048, 2049, 4096, 5000)),
                         blockCaseName);

// Energy of x over the `width` frames centred on every frame (0 where the
// window leaves x), through running sums.
std::vector<double> energyEnvelope(const std::vector<float>& x, size_t width)
{
    std::vector<double> sums(x.size() + 1, 0.0);
    for (size_t i = 0; i < x.size(); ++i)
        sums[i + 1] = sums[i] + static_cast<double>(x[i]) * static_cast<double>(x[i]);
    std::vector<double> out(x.size(), 0.0);
    for (size_t i = width / 2; i + width - width / 2 <= x.size(); ++i)
        out[i] = sums[i + width - width / 2] - sums[i - width / 2];
    return out;
}

size_t argmaxIn(const std::vector<double>& v, size_t from, size_t to)
{
    return static_cast<size_t>(
        std::max_element(v.begin() + static_cast<ptrdiff_t>(from), v.begin() + static_cast<ptrdiff_t>(to)) - v.begin());
}

// Once the latency is removed, an isolated click comes out at its own
// sample. Two transients a few tens of milliseconds apart share most of
// their analysis blocks, and the peak shifting that moves each partial by the
// pitch ratio moves the later transient too: it comes out at the gap divided
// by the ratio (a 30 ms flam is 22.5 ms apart at +5 semitones and 40 ms at
// -5), with little left at its own time. From about 60 ms apart each keeps
// its own time.
TEST(Quality, IsolatedClicksKeepTheirSampleAndCloseOnesMoveByThePitchRatio)
{
    struct Flam {
        double semitones;
        double gapMs;
        bool moved;  // the later click at gap / ratio, rather than at gap
    };
    const Flam flams[] = {{5.0, 30.0, true},  {-5.0, 30.0, true}, {7.0, 30.0, true},
                          {12.0, 20.0, true}, {5.0, 80.0, false}, {-12.0, 60.0, false}};
    const int32_t rate = 48000;
    const size_t ms = static_cast<size_t>(rate) / 1000;
    const size_t isolated = static_cast<size_t>(rate) * 7 / 10;
    const size_t first = static_cast<size_t>(rate) * 17 / 10;
    for (const Flam& flam : flams) {
        SCOPED_TRACE("semitones " + std::to_string(flam.semitones) + ", gap " + std::to_string(flam.gapMs) + " ms");
        const double ratio = std::pow(2.0, flam.semitones / 12.0);
        const auto gap = static_cast<size_t>(std::lround(flam.gapMs * static_cast<double>(ms)));
        std::vector<float> input(3 * static_cast<size_t>(rate), 0.0f);
        input[isolated] = 0.9f;
        input[first] = 0.9f;
        input[first + gap] = 0.9f;
        Instance instance = makeTwin(rate, 1);
        const auto raw = stream(instance.get(), input, 512, flam.semitones);
        const auto latency = static_cast<size_t>(pc_latency(instance.get()));
        const std::vector<float> output(raw.begin() + static_cast<ptrdiff_t>(latency), raw.end());

        // The isolated click: loudest sample and energy centre at its sample.
        size_t loudest = isolated - 5 * ms;
        double moment = 0.0, energy = 0.0;
        for (size_t i = isolated - 5 * ms; i <= isolated + 5 * ms; ++i) {
            if (std::fabs(output[i]) > std::fabs(output[loudest]))
                loudest = i;
            const double e = static_cast<double>(output[i]) * static_cast<double>(output[i]);
            moment += (static_cast<double>(i) - static_cast<double>(isolated)) * e;
            energy += e;
        }
        EXPECT_LE(std::labs(static_cast<long>(loudest) - static_cast<long>(isolated)), 1);
        EXPECT_LT(std::fabs(moment / energy), 1.0);

        // The pair: the first stays; the second's loudest millisecond is where
        // the case says, and the other candidate place holds less than half
        // as much.
        const auto envelope = energyEnvelope(output, ms);
        EXPECT_LE(
            std::labs(static_cast<long>(argmaxIn(envelope, first - 2 * ms, first + 2 * ms)) - static_cast<long>(first)),
            static_cast<long>(ms / 4));
        const auto scaled = static_cast<size_t>(std::lround(static_cast<double>(gap) / ratio));
        const size_t expected = first + (flam.moved ? scaled : gap);
        const size_t other = first + (flam.moved ? gap : scaled);
        const size_t second = argmaxIn(envelope, first + 3 * ms, first + std::max(gap, scaled) + 10 * ms);
        EXPECT_LE(std::labs(static_cast<long>(second) - static_cast<long>(expected)), static_cast<long>(ms));
        EXPECT_LT(envelope[argmaxIn(envelope, other - ms, other + ms)], 0.5 * envelope[second]);
    }
}

// A new pitch applies from the call that sets it on, to the blocks analysed
// from then on; each block is heard centred half a latency after its
// analysis, so in the output stream the change is heard half a latency after
// the call: the shifted tone crosses over from the old to the new frequency
// there, within one 10 ms step.
TEST(Quality, ANewPitchIsHeardHalfALatencyAfterTheCall)
{
    for (const int32_t rate : {16000, 44100, 48000}) {
        SCOPED_TRACE("rate " + std::to_string(rate));
        const auto frames = static_cast<size_t>(3 * rate);
        const auto input = tone(440.0, rate, frames, 0.5);
        const size_t change = static_cast<size_t>(3 * rate / 2) / 512 * 512;
        Instance instance = makeTwin(rate, 1);
        std::vector<float> output(frames);
        for (size_t at = 0; at < frames; at += 512) {
            const auto n = static_cast<int32_t>(std::min<size_t>(512, frames - at));
            ASSERT_EQ(0, pc_process(instance.get(), input.data() + at, output.data() + at, n, at < change ? 7.0 : -5.0,
                                    0, 1.0f));
        }
        const auto latency = static_cast<size_t>(pc_latency(instance.get()));
        const double before = 440.0 * std::pow(2.0, 7.0 / 12.0);
        const double after = 440.0 * std::pow(2.0, -5.0 / 12.0);
        const auto window = static_cast<size_t>(rate) / 50;  // 20 ms
        const auto ms = static_cast<size_t>(rate) / 1000;
        size_t crossover = 0;
        for (size_t centre = change; centre < change + latency; centre += ms) {
            const float* x = output.data() + centre - window / 2;
            if (fitSine(x, window, rate, after).amplitude > fitSine(x, window, rate, before).amplitude) {
                crossover = centre;
                break;
            }
        }
        ASSERT_NE(crossover, 0u);
        const auto interval = static_cast<long>(rate / 100);
        EXPECT_LE(std::labs(static_cast<long>(crossover) - static_cast<long>(change + latency / 2)), interval)
            << "crossover " << crossover - change << " frames after the call, latency " << latency;
    }
}

}  // namespace
}  // namespace sorvane::testing
