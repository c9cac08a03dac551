// Cost of quiet signals against a normal one. Subnormal floats take a slow
// path on many processors (tens to hundreds of cycles per operation), and a
// spectral engine multiplies small magnitudes together: a signal that fades
// out, or a stream of very quiet noise, could make processing much slower
// than for a normal signal exactly when nothing is heard.
//
// Each benchmark streams the same length of 48 kHz stereo audio through one
// instance at +7 semitones, in host blocks of 512 frames:
//   Normal        a harmonic tone at -12 dBFS;
//   FadeOut       cycles of a tone at -12 dBFS for 0.16 s, then a fade
//                 from 1e-20 down through the subnormal range to zero over
//                 0.32 s, all of it on the processing path (the silence
//                 bypass starts only after two block lengths of silence);
//   Noise140dB    white noise around -140 dBFS;
//   Noise180dB    white noise around -180 dBFS, just above the level that
//                 counts as silence.
// The counter cost_vs_normal is the time per frame relative to Normal (run
// first); a value near 1 means quiet signals cost no more than loud ones.
// On x86 each case also runs with the host thread's flush-to-zero and
// denormals-are-zero modes set (the ftz:1 variants): subnormal_cost is the
// time without them over the time with them, the price of subnormal
// arithmetic that is left. pc_process runs the engine with both modes set
// itself, so it should stay near 1; without that, it measured about 1.1 for
// the normal signal and 1.2 for the fade-out on an AMD EPYC.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "simd/float_modes.h"
#include "sorvane.h"

namespace {

constexpr int32_t kRate = 48000;
constexpr int32_t kChannels = 2;
constexpr int32_t kBlock = 512;
constexpr double kSemitones = 7.0;
constexpr int64_t kCycleFrames = kRate * 48 / 100;  // 0.48 s: 0.16 s of tone + 0.32 s of fade

enum class Kind { normal, fadeOut, noise140, noise180 };

double tone(int64_t n, int32_t c)
{
    const double t = static_cast<double>(n) / kRate;
    const double f = c == 0 ? 220.0 : 330.0;
    double x = 0.0;
    for (int k = 1; k <= 6; ++k)
        x += std::sin(2.0 * M_PI * f * k * t + 0.7 * k) / k;
    return 0.25 * x / 2.45;  // about -12 dBFS
}

std::vector<float> makeInput(Kind kind)
{
    std::vector<float> input(static_cast<size_t>(kCycleFrames * kChannels));
    uint32_t state = 12345;
    const auto noise = [&state] {
        state = state * 1664525u + 1013904223u;
        return static_cast<double>(state >> 8) / 8388608.0 - 1.0;  // uniform in -1 .. 1
    };
    const int64_t toneFrames = kRate * 16 / 100;
    for (int64_t n = 0; n < kCycleFrames; ++n) {
        for (int32_t c = 0; c < kChannels; ++c) {
            double x = 0.0;
            switch (kind) {
            case Kind::normal:
                x = tone(n, c);
                break;
            case Kind::fadeOut:
                if (n < toneFrames) {
                    x = tone(n, c);
                } else {
                    // 1e-20 down to 1e-46 (below the smallest subnormal).
                    const double progress =
                        static_cast<double>(n - toneFrames) / static_cast<double>(kCycleFrames - toneFrames);
                    x = tone(n, c) * 4.0e-20 * std::pow(10.0, -26.0 * progress);
                }
                break;
            case Kind::noise140:
                x = 1.7e-7 * noise();  // RMS 1e-7
                break;
            case Kind::noise180:
                x = 1.7e-9 * noise();  // RMS 1e-9
                break;
            }
            input[static_cast<size_t>(n * kChannels + c)] = static_cast<float>(x);
        }
    }
    return input;
}

// Time per frame of each kind without the modes, for the ratios.
double plainNanosecondsPerFrame[4] = {0.0, 0.0, 0.0, 0.0};

// Sets the modes the library runs its engine in (flush-to-zero and
// denormals-are-zero, where the target has them) for its lifetime.
class FlushToZero {
public:
    explicit FlushToZero(bool on)
    {
        if (on)
            modes_.emplace();
    }

private:
    std::optional<sorvane::simd::EngineModes> modes_;
};

void streamCycle(PcInstance* instance, const std::vector<float>& input, std::vector<float>& output)
{
    for (int64_t at = 0; at < kCycleFrames; at += kBlock) {
        const auto frames = static_cast<int32_t>(std::min<int64_t>(kBlock, kCycleFrames - at));
        pc_process(instance, input.data() + at * kChannels, output.data() + at * kChannels, frames, kSemitones, 0,
                   1.0f);
    }
}

void runKind(benchmark::State& state, Kind kind)
{
    const bool flush = state.range(0) != 0;
    const FlushToZero modes(flush);
    PcInstance* instance = pc_create(kRate, kChannels);
    const std::vector<float> input = makeInput(kind);
    std::vector<float> output(input.size());
    // One cycle first, so that the fade-in and the first steps are not timed.
    streamCycle(instance, input, output);

    std::chrono::nanoseconds elapsed{0};
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        streamCycle(instance, input, output);
        elapsed += std::chrono::steady_clock::now() - start;
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
    pc_destroy(instance);

    const double frames = static_cast<double>(state.iterations()) * static_cast<double>(kCycleFrames);
    const double nsPerFrame = static_cast<double>(elapsed.count()) / frames;
    state.SetItemsProcessed(static_cast<int64_t>(frames));
    state.counters["ns_per_frame"] = nsPerFrame;
    state.counters["realtime_x"] = 1e9 / (nsPerFrame * kRate);
    const auto index = static_cast<size_t>(kind);
    if (!flush) {
        plainNanosecondsPerFrame[index] = nsPerFrame;
        if (kind != Kind::normal && plainNanosecondsPerFrame[0] > 0.0)
            state.counters["cost_vs_normal"] = nsPerFrame / plainNanosecondsPerFrame[0];
    } else if (plainNanosecondsPerFrame[index] > 0.0) {
        state.counters["subnormal_cost"] = plainNanosecondsPerFrame[index] / nsPerFrame;
    }
}

void flushArguments(benchmark::internal::Benchmark* b)
{
    b->ArgName("ftz")->Arg(0);
#if defined(SORVANE_BENCH_HAVE_MXCSR)
    b->Arg(1);
#endif
    b->Unit(benchmark::kMillisecond);
}

void Normal(benchmark::State& state) { runKind(state, Kind::normal); }
void FadeOut(benchmark::State& state) { runKind(state, Kind::fadeOut); }
void Noise140dB(benchmark::State& state) { runKind(state, Kind::noise140); }
void Noise180dB(benchmark::State& state) { runKind(state, Kind::noise180); }

BENCHMARK(Normal)->Apply(flushArguments);
BENCHMARK(FadeOut)->Apply(flushArguments);
BENCHMARK(Noise140dB)->Apply(flushArguments);
BENCHMARK(Noise180dB)->Apply(flushArguments);

}  // namespace

BENCHMARK_MAIN();
