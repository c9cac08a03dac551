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
    std::printf("    %6d Hz %5.0f Hz %+3.0f st: %+.3f cents, residual %.1f dB, level %+.4f dB\n", c.rate,
                c.frequency, c.semitones, error, fit.residualDb, levelDb);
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
        const double measured = peakFrequency(channel.data() + start, frames / 2, rate, expected * 0.99, expected * 1.01);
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
    ASSERT_EQ(pc_process(instance.get(), input.data() + half, output.data() + half, static_cast<int32_t>(frames - half), 0.0, 0, 1.0f), 0);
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
        const double measuredReference = peakFrequency(reference.data() + start, n, rate, expected * 0.99, expected * 1.01);
        const double measured = peakFrequency(output.data() + start, n, rate, expected * 0.99, expected * 1.01);
        const SineFit fitReference = fitSine(reference.data() + start, n, rate, measuredReference);
        const SineFit fit = fitSine(output.data() + start, n, rate, measured);
        EXPECT_LT(std::fabs(cents(measured, measuredReference)), 0.5) << kind.name;
        EXPECT_LT(std::fabs(decibels(fit.amplitude / fitReference.amplitude)), 0.1) << kind.name;
        EXPECT_LT(fit.residualDb, -50.0) << kind.name;
    }
}

// A host block is cut into chunks of at most 2048 frames from the start of
// each call, and the 10 ms step grid follows the stream's frame count, not the
// calls. So any host block size gives bit-identical output as long as no
// stretch of digital silence lasts the 0.32 s (two analysis blocks) after
// which the silence bypass starts: here without a silence, and with one of
// 0.3 s, just short of it.
TEST(Quality, StreamingIsIndependentOfTheHostBlockSizeWithoutALongSilence)
{
    const int32_t rate = 44100;
    const auto second = static_cast<size_t>(rate);
    for (const double silence : {0.0, 0.3}) {
        const auto gap = static_cast<size_t>(silence * rate);
        std::vector<float> left(2 * second + gap, 0.0f), right(2 * second + gap, 0.0f);
        const auto a = harmonicTone(196.0, 8, rate, second, 0.3);
        const auto b = tone(1500.0, rate, second, 0.2);
        for (size_t i = 0; i < second; ++i) {
            left[i] = left[i + second + gap] = a[i];
            right[i] = right[i + second + gap] = b[i];
        }
        const auto input = interleave({left, right});
        Instance reference = makeTwin(rate, 2);
        const auto expected = stream(reference.get(), input, static_cast<int32_t>(input.size() / 2), 5.0);
        for (int32_t block : {1, 37, 256, 1000, 2048, 5000}) {
            Instance instance = makeTwin(rate, 2);
            const auto output = stream(instance.get(), input, block, 5.0);
            EXPECT_EQ(0, std::memcmp(expected.data(), output.data(), output.size() * sizeof(float)))
                << "silence " << silence << " s, block " << block;
        }
    }
}

// After a silence long enough for the bypass (0.32 s or more), the step grid
// restarts at the first chunk that holds signal, and where chunks begin
// depends on the host's blocks. The output up to the end of the silence is
// the same for every block size, and so is the sound after it: the same
// partials at the same levels. The samples after it are the same only where
// the chunks are: host blocks that are multiples of 2048 frames are cut into
// the same chunks as one call over the whole stream; other sizes give other
// samples.
TEST(Quality, AfterTheSilenceBypassTheBlockSizeKeepsTheSoundButNotTheSamples)
{
    const int32_t rate = 44100;
    const auto second = static_cast<size_t>(rate);
    const size_t gap = second / 2;
    const double fundamental = 196.0;
    const double semitones = 5.0;
    const double ratio = std::pow(2.0, semitones / 12.0);
    std::vector<float> input(2 * second + gap, 0.0f);
    const auto burst = harmonicTone(fundamental, 5, rate, second, 0.15);
    std::copy(burst.begin(), burst.end(), input.begin());
    std::copy(burst.begin(), burst.end(), input.begin() + static_cast<ptrdiff_t>(second + gap));

    Instance reference = makeTwin(rate, 1);
    const auto expected = stream(reference.get(), input, static_cast<int32_t>(input.size()), semitones);
    const size_t latency = static_cast<size_t>(pc_latency(reference.get()));
    const size_t resumed = second + gap;                 // first input frame of the second burst
    const size_t settled = resumed + latency + second / 4;
    const size_t n = input.size() - settled;
    for (int32_t block : {1, 37, 1000, 2048, 4096, 5000}) {
        SCOPED_TRACE("block " + std::to_string(block));
        Instance instance = makeTwin(rate, 1);
        const auto output = stream(instance.get(), input, block, semitones);
        ASSERT_EQ(output.size(), expected.size());
        EXPECT_EQ(0, std::memcmp(expected.data(), output.data(), resumed * sizeof(float)));
        const bool sameSamples =
            std::memcmp(expected.data(), output.data(), output.size() * sizeof(float)) == 0;
        EXPECT_EQ(sameSamples, block % 2048 == 0);
        for (int k = 1; k <= 5; ++k) {
            const double f = fundamental * k * ratio;
            const SineFit want = fitSine(expected.data() + settled, n, rate, f);
            const SineFit got = fitSine(output.data() + settled, n, rate, f);
            EXPECT_LT(std::fabs(decibels(got.amplitude / want.amplitude)), 0.05) << "partial " << k;
        }
        EXPECT_LT(std::fabs(decibels(rms(output.data() + settled, n) / rms(expected.data() + settled, n))), 0.05);
    }
}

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
    return static_cast<size_t>(std::max_element(v.begin() + static_cast<ptrdiff_t>(from),
                                                v.begin() + static_cast<ptrdiff_t>(to)) -
                               v.begin());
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
        EXPECT_LE(std::labs(static_cast<long>(argmaxIn(envelope, first - 2 * ms, first + 2 * ms)) -
                            static_cast<long>(first)),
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
            ASSERT_EQ(0, pc_process(instance.get(), input.data() + at, output.data() + at, n,
                                    at < change ? 7.0 : -5.0, 0, 1.0f));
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
