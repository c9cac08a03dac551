// Cost of pitch shifting on the audio thread: Sorvane's pc_process beside
// Rubber Band (real-time mode, R3 and R2 engines) and SoundTouch, on the same
// music-like input, +5 semitones, in the same host block sizes; plus the
// cost and memory of pc_create.
//
// Counters per run:
//   x_realtime       seconds of audio processed per second of wall time
//   worst_call_frac  the slowest single call divided by its block's duration
//   p999_call_frac   the 99.9th percentile call, likewise
//   worst_call_us    the slowest single call in microseconds
//
// `--quick` (used under ctest) runs a small subset for a few iterations, so
// that the benchmarks keep building and running; the full run is `make bench`.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "call_timing.h"
#include "shifters.h"
#include "bench_main.h"

namespace {

using sorvane_bench::Kind;

bool gQuick = false;

// Allocation counting for the creation benchmark: every operator new of the
// process goes through here; only the bytes allocated while `gCounting` is
// set are added up (and those freed then are subtracted).
std::atomic<bool> gCounting{false};
std::atomic<int64_t> gLiveBytes{0};
std::atomic<int64_t> gAllocations{0};

constexpr size_t kHeader = 16;  // keeps the caller's block 16-byte aligned

void* countedAlloc(size_t size)
{
    void* raw = std::malloc(size + kHeader);
    if (!raw)
        throw std::bad_alloc();
    std::memcpy(raw, &size, sizeof size);
    if (gCounting.load(std::memory_order_relaxed)) {
        gLiveBytes += static_cast<int64_t>(size);
        ++gAllocations;
    }
    return static_cast<char*>(raw) + kHeader;
}

void countedFree(void* p)
{
    if (!p)
        return;
    char* raw = static_cast<char*>(p) - kHeader;
    size_t size;
    std::memcpy(&size, raw, sizeof size);
    if (gCounting.load(std::memory_order_relaxed))
        gLiveBytes -= static_cast<int64_t>(size);
    std::free(raw);
}

// Shared state of one timed stream: the looped input, the output sink, and
// the per-call durations.
struct Stream {
    int32_t rate;
    int32_t channels;
    int32_t block;
    std::vector<float> input;
    sorvane_bench::LoopedBlocks blocks;
    std::vector<float> output;

    Stream(int32_t r, int32_t c, int32_t b)
        : rate(r), channels(c), block(b), input(sorvane_bench::musicLike(r, c, 4.0)), blocks(input, c, b)
    {
        output.reserve(static_cast<size_t>(8 * (b + 16384) * c));
    }
    const float* next() { return blocks.next(); }
};

void BM_Shift(benchmark::State& state)
{
    const auto kind = static_cast<Kind>(state.range(0));
    const auto rate = static_cast<int32_t>(state.range(1));
    const auto channels = static_cast<int32_t>(state.range(2));
    const auto block = static_cast<int32_t>(state.range(3));
    constexpr double kSemitones = 5.0;

    auto shifter = sorvane_bench::makeShifter(kind, rate, channels, kSemitones, block);
    if (!shifter) {
        state.SkipWithError("shifter not available in this build");
        return;
    }
    Stream stream(rate, channels, block);
    auto* sorvane = kind == Kind::Sorvane ? static_cast<sorvane_bench::SorvaneShifter*>(shifter.get()) : nullptr;
    if (sorvane)
        stream.output.resize(static_cast<size_t>(block * channels));

    // Warm-up past start-up buffering: one second of audio (a tenth in the
    // quick mode), untimed.
    const int64_t warmCalls = (gQuick ? rate / 10 : rate) / block + 1;
    for (int64_t k = 0; k < warmCalls; ++k) {
        if (sorvane) {
            sorvane->processInto(stream.next(), stream.output.data(), block);
        } else {
            stream.output.clear();
            shifter->process(stream.next(), block, stream.output);
        }
    }

    sorvane_bench::CallLog log(1 << 20);
    for (auto _ : state) {
        const float* in = stream.next();
        log.time([&] {
            if (sorvane) {
                sorvane->processInto(in, stream.output.data(), block);
            } else {
                stream.output.clear();
                shifter->process(in, block, stream.output);
            }
        });
        benchmark::DoNotOptimize(stream.output.data());
        benchmark::ClobberMemory();
    }

    const double blockSeconds = static_cast<double>(block) / rate;
    const double audioSeconds = static_cast<double>(state.iterations()) * blockSeconds;
    state.counters["x_realtime"] = benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate);
    state.counters["worst_call_frac"] = log.worst() / blockSeconds;
    state.counters["worst_call_us"] = log.worst() * 1e6;
    if (log.count() > 0)
        state.counters["p999_call_frac"] = log.p999() / blockSeconds;
    state.SetLabel(sorvane_bench::kindName(kind));
}

// pc_create at 48 kHz stereo, with the bytes the instance keeps allocated.
void BM_Create(benchmark::State& state)
{
    const auto rate = static_cast<int32_t>(state.range(0));
    const auto channels = static_cast<int32_t>(state.range(1));
    int64_t bytes = 0;
    int64_t allocations = 0;
    for (auto _ : state) {
        gLiveBytes = 0;
        gAllocations = 0;
        gCounting = true;
        PcInstance* instance = pc_create(rate, channels);
        gCounting = false;
        bytes = gLiveBytes.load();
        allocations = gAllocations.load();
        benchmark::DoNotOptimize(instance);
        state.PauseTiming();
        pc_destroy(instance);
        state.ResumeTiming();
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    state.counters["allocations"] = static_cast<double>(allocations);
}

void registerAll()
{
    const std::vector<Kind> kinds = sorvane_bench::availableKinds();
    // Each configuration runs every shifter back to back, so that the ratios
    // compare measurements made close together in time; five repetitions
    // each (one in the quick mode), of which bench/report.py shows the
    // fastest.
    const double minTime = gQuick ? 0.005 : 0.3;
    const int repetitions = gQuick ? 1 : 5;
    // 8 and 16 kHz (telephony, voice chat) are measured in mono only.
    const int rates[] = {8000, 16000, 44100, 48000, 96000};
    const int blocksFull[] = {64, 256, 512, 1024};
    for (int rate : rates) {
        for (int channels : {1, 2}) {
            if (rate < 44100 && channels != 1)
                continue;
            for (int block : blocksFull) {
                // 512 is measured at 48 kHz stereo only, beside 1024.
                if (block == 512 && !(rate == 48000 && channels == 2))
                    continue;
                for (Kind kind : kinds) {
                    if (gQuick) {
                        // Every shifter once at 48 kHz stereo; Sorvane also at
                        // every rate and channel count with 64-frame blocks.
                        const bool peerCase = rate == 48000 && channels == 2 && block == 256;
                        const bool sorvaneCase = kind == Kind::Sorvane && block == 64;
                        if (!peerCase && !sorvaneCase)
                            continue;
                    }
                    const std::string name = std::string("Shift/") + sorvane_bench::kindName(kind);
                    benchmark::RegisterBenchmark(name.c_str(), BM_Shift)
                        ->Args({static_cast<int64_t>(kind), rate, channels, block})
                        ->ArgNames({"kind", "rate", "channels", "block"})
                        ->MinTime(minTime)
                        ->Repetitions(repetitions)
                        ->UseRealTime()
                        ->Unit(benchmark::kMicrosecond);
                }
            }
        }
    }
    benchmark::RegisterBenchmark("Create/Sorvane", BM_Create)
        ->Args({48000, 2})
        ->ArgNames({"rate", "channels"})
        ->MinTime(gQuick ? 0.005 : 1.0)
        ->Unit(benchmark::kMillisecond);
}

}  // namespace

void* operator new(size_t size) { return countedAlloc(size); }
void* operator new[](size_t size) { return countedAlloc(size); }
void operator delete(void* p) noexcept { countedFree(p); }
void operator delete[](void* p) noexcept { countedFree(p); }
void operator delete(void* p, size_t) noexcept { countedFree(p); }
void operator delete[](void* p, size_t) noexcept { countedFree(p); }

int main(int argc, char** argv) { return runBenchmarks(argc, argv, gQuick, registerAll); }
