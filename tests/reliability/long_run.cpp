// Streams a long stretch of 48 kHz stereo audio through one instance, in
// memory and as fast as the machine allows, and checks at the end that
// nothing has drifted:
//
//  - the state that advances with every frame (dry delay slot, step grid,
//    STFT ring positions) is exactly where the frame count says it must be,
//    so no counter has wrapped or slipped;
//  - the output is still the input moved up by seven semitones: same
//    frequency to within 0.05 cent and same level to within 0.1 dB as at
//    the start, and no noisier;
//  - the processed path is aligned as at the start: a gap cut into the tone
//    comes out with the latency's delay, to within 2 ms, at the start and
//    at the end;
//  - the dry path is aligned: with bypass on, the output is the input delayed
//    by exactly pc_latency() frames, bit for bit.
//
// Usage: sorvane_long_run [seconds]   (default 3600, at least 12)
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "api/pc_instance.h"
#include "sorvane.h"
#include "support/signal_analysis.h"

namespace {

constexpr int32_t kRate = 48000;
constexpr int32_t kChannels = 2;
constexpr int32_t kBlock = 1024;
constexpr double kSemitones = 7.0;
// Integer frequencies keep the generated phase exact over any run length.
constexpr int64_t kFrequency[kChannels] = {440, 300};
constexpr double kAmplitude = 0.25;
constexpr int64_t kGapFrames = kRate / 4;  // shorter than the silence bypass needs

int failures = 0;

void check(bool ok, const char* what, double value, double limit)
{
    std::printf("  %-58s %12.6g  (limit %g)  %s\n", what, value, limit, ok ? "ok" : "FAILED");
    if (!ok)
        ++failures;
}

// The input: two tones, silent over the gaps.
struct Input {
    int64_t gapStarts[2];

    float sample(int64_t n, int32_t c) const
    {
        if (n < 0)
            return 0.0f;
        for (int64_t start : gapStarts)
            if (n >= start && n < start + kGapFrames)
                return 0.0f;
        const int64_t cycle = (kFrequency[c] * n) % kRate;
        return static_cast<float>(kAmplitude * std::sin(2.0 * M_PI * static_cast<double>(cycle) / kRate));
    }
};

// Output kept for one range of frames, planar.
struct Capture {
    int64_t begin;
    int64_t end;
    std::vector<float> channel[kChannels];

    void take(int64_t first, const float* block, int32_t frames)
    {
        for (int32_t i = 0; i < frames; ++i) {
            const int64_t n = first + i;
            if (n < begin || n >= end)
                continue;
            for (int32_t c = 0; c < kChannels; ++c)
                channel[c].push_back(block[i * kChannels + c]);
        }
    }
};

struct ToneMeasure {
    double frequency;
    double level;
    double residualDb;
};

ToneMeasure measureTone(const std::vector<float>& x, double expected)
{
    const double f = sorvane::testing::peakFrequency(x.data(), x.size(), kRate, expected * 0.9, expected * 1.1);
    const sorvane::testing::SineFit fit = sorvane::testing::fitSine(x.data(), x.size(), kRate, f);
    return ToneMeasure{f, fit.amplitude, fit.residualDb};
}

// Delay of the gap from input to output: the centre of gravity of the
// output's missing energy, taken over a span centred on where the gap should
// come out, against the centre of the input gap. The missing energy is the
// steady power before the gap minus the instantaneous power.
double gapDelay(const Capture& capture, int32_t c, int64_t gapStart, int32_t latency)
{
    const std::vector<float>& x = capture.channel[c];
    const double inputCentre = static_cast<double>(gapStart) + 0.5 * static_cast<double>(kGapFrames);
    const auto at = [&](int64_t n) { return static_cast<double>(x[static_cast<size_t>(n - capture.begin)]); };
    double steady = 0.0;
    const int64_t steadyEnd = capture.begin + kRate * 3 / 10;
    for (int64_t n = capture.begin; n < steadyEnd; ++n)
        steady += at(n) * at(n);
    steady /= static_cast<double>(steadyEnd - capture.begin);
    const auto centre = static_cast<int64_t>(inputCentre) + latency;
    const int64_t span = kRate * 6 / 10;
    double weight = 0.0;
    double moment = 0.0;
    for (int64_t n = centre - span; n < centre + span; ++n) {
        const double deficit = steady - at(n) * at(n);
        weight += deficit;
        moment += deficit * static_cast<double>(n - centre);
    }
    return static_cast<double>(centre) + moment / weight - inputCentre;
}

}  // namespace

int main(int argc, char** argv)
{
    const int64_t seconds = argc > 1 ? std::atoll(argv[1]) : 3600;
    if (seconds < 12) {
        std::fprintf(stderr, "usage: %s [seconds >= 12]\n", argv[0]);
        return 2;
    }
    const int64_t total = seconds * kRate;
    const int64_t endStart = total - 6 * kRate;  // start of the closing measurements

    PcInstance* instance = pc_create(kRate, kChannels);
    if (!instance) {
        std::fprintf(stderr, "pc_create failed\n");
        return 1;
    }
    const int32_t latency = pc_latency(instance);

    const Input input{{4 * kRate, endStart + 2 * kRate}};
    Capture startTone{2 * kRate, 3 * kRate, {}};
    Capture startGap{input.gapStarts[0] - kRate / 2, input.gapStarts[0] + 3 * kRate / 2, {}};
    Capture endTone{endStart, endStart + kRate, {}};
    Capture endGap{input.gapStarts[1] - kRate / 2, input.gapStarts[1] + 3 * kRate / 2, {}};
    const int64_t bypassFrom = endStart + 4 * kRate;
    const int64_t dryCheckFrom = bypassFrom + kRate / 10;  // after the 25 ms cross-fade

    std::vector<float> in(static_cast<size_t>(kBlock * kChannels));
    std::vector<float> out(in.size());
    int64_t dryMismatches = 0;
    int64_t dryChecked = 0;
    for (int64_t at = 0; at < total; at += kBlock) {
        const auto frames = static_cast<int32_t>(std::min<int64_t>(kBlock, total - at));
        for (int32_t i = 0; i < frames; ++i)
            for (int32_t c = 0; c < kChannels; ++c)
                in[static_cast<size_t>(i * kChannels + c)] = input.sample(at + i, c);
        const int32_t bypass = at >= bypassFrom ? 1 : 0;
        if (pc_process(instance, in.data(), out.data(), frames, kSemitones, bypass, 1.0f) != 0) {
            std::fprintf(stderr, "pc_process failed at frame %lld\n", static_cast<long long>(at));
            return 1;
        }
        for (Capture* capture : {&startTone, &startGap, &endTone, &endGap})
            capture->take(at, out.data(), frames);
        if (at + frames > dryCheckFrom) {
            for (int32_t i = 0; i < frames; ++i) {
                const int64_t n = at + i;
                if (n < dryCheckFrom)
                    continue;
                for (int32_t c = 0; c < kChannels; ++c) {
                    ++dryChecked;
                    if (out[static_cast<size_t>(i * kChannels + c)] != input.sample(n - latency, c))
                        ++dryMismatches;
                }
            }
        }
    }

    std::printf("long run: %lld s of %d Hz stereo (%lld frames), %+g semitones, latency %d\n",
                static_cast<long long>(seconds), kRate, static_cast<long long>(total), kSemitones, latency);

    // Positions that advance with every frame, against the frame count.
    const sorvane::ShiftEngine& engine = instance->engine;
    const auto interval = static_cast<int64_t>(engine.stft.interval);
    const auto blockLength = static_cast<int64_t>(engine.stft.blockLength);
    const int64_t sinceStep = (total - 1) % interval + 1;
    check(instance->dryPos == total % latency, "dry delay slot = frames mod latency",
          instance->dryPos - total % latency, 0);
    check(static_cast<int64_t>(engine.step.framesSinceStep) == sinceStep, "frames since step on the 10 ms grid",
          static_cast<double>(static_cast<int64_t>(engine.step.framesSinceStep) - sinceStep), 0);
    check(engine.stepInputPos == -sinceStep, "step input position on the grid",
          static_cast<double>(engine.stepInputPos + sinceStep), 0);
    check(static_cast<int64_t>(engine.stft.outputPos) == (total + interval) % blockLength,
          "output ring position = frames mod block",
          static_cast<double>(static_cast<int64_t>(engine.stft.outputPos) - (total + interval) % blockLength), 0);
    check(static_cast<int64_t>(engine.stft.inputPos) ==
              (blockLength + total) % static_cast<int64_t>(engine.stft.inputRingLength),
          "input ring position = frames mod ring",
          static_cast<double>(static_cast<int64_t>(engine.stft.inputPos) -
                              (blockLength + total) % static_cast<int64_t>(engine.stft.inputRingLength)),
          0);
    check(engine.signalSeen == 1 && engine.silentSamples < 2 * engine.stft.blockLength,
          "never entered the silence bypass", static_cast<double>(engine.silentSamples),
          static_cast<double>(2 * engine.stft.blockLength));

    const double ratio = std::pow(2.0, kSemitones / 12.0);
    for (int32_t c = 0; c < kChannels; ++c) {
        const double expected = static_cast<double>(kFrequency[c]) * ratio;
        const ToneMeasure first = measureTone(startTone.channel[c], expected);
        const ToneMeasure last = measureTone(endTone.channel[c], expected);
        std::printf(" channel %d: start %.4f Hz, level %.5f, residual %.1f dB; end %.4f Hz, level %.5f, "
                    "residual %.1f dB\n",
                    c, first.frequency, first.level, first.residualDb, last.frequency, last.level, last.residualDb);
        check(std::fabs(sorvane::testing::cents(last.frequency, first.frequency)) < 0.05, "frequency change, cents",
              sorvane::testing::cents(last.frequency, first.frequency), 0.05);
        check(std::fabs(sorvane::testing::cents(last.frequency, expected)) < 3.0,
              "end frequency against the shifted input, cents", sorvane::testing::cents(last.frequency, expected), 3.0);
        check(std::fabs(sorvane::testing::decibels(last.level / first.level)) < 0.1, "level change, dB",
              sorvane::testing::decibels(last.level / first.level), 0.1);
        // Within 6 dB of the start, or anyway far below hearing: residuals
        // around -120 dB wander by a few dB with the output's phase.
        const double residualLimit = std::max(first.residualDb + 6.0, -90.0);
        check(last.residualDb < residualLimit, "end residual, dB", last.residualDb, residualLimit);
        const double delayStart = gapDelay(startGap, c, input.gapStarts[0], latency);
        const double delayEnd = gapDelay(endGap, c, input.gapStarts[1], latency);
        std::printf(" channel %d: gap delay %.2f frames at the start, %.2f at the end\n", c, delayStart, delayEnd);
        // The gap's shape in the output depends a little on the tone's phase
        // at the gap (about +-20 frames); a slipped step grid or ring moves
        // it by an interval (480 frames) or more.
        check(std::fabs(delayStart - latency) < 96.0, "processed delay at start minus latency, frames",
              delayStart - latency, 96.0);
        check(std::fabs(delayEnd - delayStart) < 96.0, "processed delay change, frames", delayEnd - delayStart, 96.0);
    }
    check(dryMismatches == 0 && dryChecked > 0, "bypassed samples differing from input delayed by latency",
          static_cast<double>(dryMismatches), 0);

    pc_destroy(instance);
    std::printf("%s\n", failures == 0 ? "long run passed" : "long run FAILED");
    return failures == 0 ? 0 : 1;
}
