// Streams per machine: k Sorvane instances (48 kHz stereo, 256-frame blocks,
// +5 semitones, different material per instance) on k threads, each thread
// pinned to its own CPU, for k = 1, 2, 4 ... up to the number of CPUs the
// program may run on (its affinity mask: `taskset -c 12-14` gives it three).
// Every stream processes as fast as it can for the same stretch of wall
// time, so all k compete for the shared parts of the machine throughout.
// Per run: each stream's times real time, mean, 99.9th-percentile and worst
// call; the aggregate is the sum of the streams' times real time.
//
// What limits the scaling is read off two synthetic workloads driven by the
// same threads, timing and pinning, each calibrated so that one call costs
// what the engine's single-stream call costs on average:
//   compute  a register-only arithmetic loop: it shares nothing, so its
//            scaling is what the machine itself gives (clock changes under
//            load, the hypervisor's scheduling of virtual CPUs);
//   memory   a sequential read through a private 4 MiB buffer per stream,
//            beyond one core's L2: it leans on the shared L3 and on memory
//            bandwidth, the shared resources a stream can run short of.
// An engine scaling like `compute` is limited by the machine, one falling
// towards `memory` by the shared cache and memory.
//
// Before any of it, the per-call timing is checked against a workload of
// known duration (call_timing.h), and the threads, pinning and aggregate
// against streams that each busy-wait a known 100 us per 256-frame block:
// each must run on the CPU it was pinned to, at no more than 5333 / 100 =
// 53.3 times real time, nearly all of its time inside its timed calls, and
// all of them at the same time. The program fails when either check does.
//
// `--quick` (ctest): k = 1 and 2 for a tenth of a second each. Writes JSON to
// the file named by the first argument (stdout without one).
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "call_timing.h"
#include "shifters.h"

namespace {

constexpr int32_t kRate = 48000;
constexpr int32_t kChannels = 2;
constexpr int32_t kBlock = 256;
constexpr double kSemitones = 5.0;
constexpr double kBlockSeconds = static_cast<double>(kBlock) / kRate;
constexpr double kKnownCallSeconds = 100e-6;
constexpr size_t kMemoryWords = (4u << 20) / sizeof(uint32_t);

enum class Workload { Engine, Compute, Memory, Known };

const char* workloadName(Workload w)
{
    switch (w) {
    case Workload::Engine:
        return "engine";
    case Workload::Compute:
        return "compute";
    case Workload::Memory:
        return "memory";
    case Workload::Known:
        return "known";
    }
    return "?";
}

// Music-like material that differs per stream: the other benchmarks'
// material transposed by 5 * seed semitones (mod 12), with a tempo and
// noise of its own.
std::vector<float> streamMaterial(double seconds, int seed)
{
    sorvane_bench::MusicVariant variant;
    variant.transpose = std::pow(2.0, ((5 * seed) % 12) / 12.0);
    variant.note = 0.35 + 0.05 * (seed % 5);
    variant.barOffset = seed;
    variant.hatStream = 100 + static_cast<uint64_t>(seed);
    variant.floorStream = 2 * static_cast<uint64_t>(seed);
    return sorvane_bench::musicLike(kRate, kChannels, seconds, variant);
}

// Register-only work: four independent multiply-add chains.
double computeWork(int64_t iterations)
{
    double x0 = 1.0, x1 = 2.0, x2 = 3.0, x3 = 4.0;
    for (int64_t i = 0; i < iterations; ++i) {
        x0 = x0 * 0.9999999 + 1e-7;
        x1 = x1 * 0.9999998 + 2e-7;
        x2 = x2 * 0.9999997 + 3e-7;
        x3 = x3 * 0.9999996 + 4e-7;
    }
    return x0 + x1 + x2 + x3;
}

// A sequential read of `words` words of the buffer, from *pos on, cyclically.
uint32_t memoryWork(const std::vector<uint32_t>& buf, size_t& pos, size_t words)
{
    uint32_t sum = 0;
    while (words > 0) {
        const size_t n = std::min(words, buf.size() - pos);
        const uint32_t* p = buf.data() + pos;
        for (size_t i = 0; i < n; ++i)
            sum += p[i];
        pos = (pos + n) % buf.size();
        words -= n;
    }
    return sum;
}

// Pins the calling thread to `cpu`; false when the system refuses.
bool pinThisThread(int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

struct Calibration {
    int64_t computeIterations = 1000;
    size_t memoryWords = 1000;
};

struct StreamResult {
    int cpu = -1;    // the CPU the stream was pinned to
    int ranOn = -1;  // the CPU it reported running on
    int64_t calls = 0;
    double xRealtime = 0.0;
    double meanUs = 0.0;
    double p999Frac = 0.0;
    double worstFrac = 0.0;
    double callSeconds = 0.0;  // the timed calls' durations added up
    double wallSeconds = 0.0;  // the stream's timed stretch
    double startedAt = 0.0;    // its start and end on CallClock, in seconds
    double endedAt = 0.0;
    bool failed = false;
};

struct Shared {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
};

void runStream(Workload w, int index, int cpu, double seconds, const Calibration& cal, Shared& shared, StreamResult& r,
               bool quick)
{
    r.cpu = cpu;
    if (!pinThisThread(cpu))
        r.failed = true;
    r.ranOn = sched_getcpu();

    PcInstance* pc = nullptr;
    std::vector<float> input;
    std::vector<float> out(static_cast<size_t>(kBlock * kChannels));
    std::vector<uint32_t> memory;
    size_t memPos = 0;
    volatile double computeSink = 0.0;
    volatile uint32_t memorySink = 0;
    if (w == Workload::Engine) {
        pc = pc_create(kRate, kChannels);
        if (!pc)
            r.failed = true;
        input = streamMaterial(quick ? 1.0 : 4.0, index);
    } else if (w == Workload::Memory) {
        memory.resize(kMemoryWords);
        for (size_t i = 0; i < memory.size(); ++i)
            memory[i] = static_cast<uint32_t>(i * 2654435761u + static_cast<uint32_t>(index));
    }
    sorvane_bench::LoopedBlocks blocks(input, kChannels, kBlock);
    int failures = 0;
    auto call = [&]() {
        switch (w) {
        case Workload::Engine:
            failures += pc ? pc_process(pc, blocks.next(), out.data(), kBlock, kSemitones, 0, 1.0f) != 0 : 1;
            break;
        case Workload::Compute:
            computeSink = computeWork(cal.computeIterations);
            break;
        case Workload::Memory:
            memorySink = memoryWork(memory, memPos, cal.memoryWords);
            break;
        case Workload::Known:
            sorvane_bench::busyWait(kKnownCallSeconds);
            break;
        }
    };
    // Warm-up, untimed: one second of audio for the engine (past its start-up
    // buffering), a few calls for the rest.
    const int64_t warm = w == Workload::Engine ? (quick ? kRate / 10 : kRate) / kBlock + 1 : 20;
    for (int64_t i = 0; i < warm; ++i)
        call();

    sorvane_bench::CallLog log(static_cast<size_t>(seconds / kBlockSeconds * 120.0) + 1000);
    shared.ready.fetch_add(1);
    while (!shared.go.load(std::memory_order_acquire)) {
    }
    const auto start = sorvane_bench::CallClock::now();
    while (!shared.stop.load(std::memory_order_relaxed))
        log.time(call);
    const auto end = sorvane_bench::CallClock::now();
    const double wall = std::chrono::duration<double>(end - start).count();
    r.startedAt = std::chrono::duration<double>(start.time_since_epoch()).count();
    r.endedAt = std::chrono::duration<double>(end.time_since_epoch()).count();
    if (pc)
        pc_destroy(pc);
    r.failed = r.failed || failures != 0 || log.count() == 0;
    r.calls = log.count();
    r.xRealtime = static_cast<double>(log.count()) * kBlockSeconds / wall;
    r.meanUs = log.mean() * 1e6;
    r.p999Frac = log.p999() / kBlockSeconds;
    r.worstFrac = log.worst() / kBlockSeconds;
    r.callSeconds = log.total();
    r.wallSeconds = wall;
}

std::vector<StreamResult> runStreams(Workload w, const std::vector<int>& cpus, int k, double seconds,
                                     const Calibration& cal, bool quick)
{
    Shared shared;
    std::vector<StreamResult> results(static_cast<size_t>(k));
    std::vector<std::thread> threads;
    for (int i = 0; i < k; ++i)
        threads.emplace_back(runStream, w, i, cpus[static_cast<size_t>(i)], seconds, std::cref(cal), std::ref(shared),
                             std::ref(results[static_cast<size_t>(i)]), quick);
    while (shared.ready.load() < k)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    shared.go.store(true, std::memory_order_release);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    shared.stop.store(true);
    for (auto& t : threads)
        t.join();
    return results;
}

double aggregate(const std::vector<StreamResult>& streams)
{
    double sum = 0.0;
    for (const auto& s : streams)
        sum += s.xRealtime;
    return sum;
}

// Known-answer check of the threads, pinning and aggregate (see the top).
// Interruptions by the rest of the machine only lengthen the calls, so the
// bounds hold on a loaded machine too: each stream runs on its CPU, at no
// more than the known rate, spends nearly all of its stretch inside the timed
// calls, none of which is shorter than the known wait, and every stream
// starts before any other ends.
std::string checkStreams(const std::vector<int>& cpus)
{
    const int k = std::min<int>(2, static_cast<int>(cpus.size()));
    const auto streams = runStreams(Workload::Known, cpus, k, 0.1, Calibration{}, true);
    const double expected = kBlockSeconds / kKnownCallSeconds;
    double lastStart = streams[0].startedAt;
    double firstEnd = streams[0].endedAt;
    for (const auto& s : streams) {
        lastStart = std::max(lastStart, s.startedAt);
        firstEnd = std::min(firstEnd, s.endedAt);
    }
    if (lastStart >= firstEnd)
        return "the streams did not run at the same time";
    for (const auto& s : streams) {
        char buf[320];
        std::snprintf(buf, sizeof buf,
                      "stream pinned to CPU %d ran on %d at %.2f x RT (expected %.2f at most), "
                      "%lld calls taking %.1f ms in a window of %.1f ms",
                      s.cpu, s.ranOn, s.xRealtime, expected, static_cast<long long>(s.calls), s.callSeconds * 1e3,
                      s.wallSeconds * 1e3);
        const double perCall = s.calls ? s.callSeconds / static_cast<double>(s.calls) : 0.0;
        if (s.failed || s.ranOn != s.cpu || s.xRealtime > expected * 1.001 || perCall < kKnownCallSeconds ||
            s.callSeconds < 0.9 * s.wallSeconds)
            return buf;
    }
    return std::string();
}

// Sets the synthetic workloads' sizes so that one call costs `target` seconds
// on average, from a few timed calls on the first CPU.
Calibration calibrate(double target, int cpu)
{
    Calibration cal;
    std::thread t([&] {
        pinThisThread(cpu);
        volatile double sink = 0.0;
        std::vector<uint32_t> memory(kMemoryWords, 1u);
        size_t pos = 0;
        for (int round = 0; round < 3; ++round) {
            sorvane_bench::CallLog c(200), m(200);
            for (int i = 0; i < 200; ++i) {
                c.time([&] { sink = computeWork(cal.computeIterations); });
                m.time([&] { sink = memoryWork(memory, pos, cal.memoryWords); });
            }
            cal.computeIterations = std::max<int64_t>(
                1, static_cast<int64_t>(static_cast<double>(cal.computeIterations) * target / c.quantile(0.5)));
            cal.memoryWords = std::max<size_t>(
                1, static_cast<size_t>(static_cast<double>(cal.memoryWords) * target / m.quantile(0.5)));
        }
    });
    t.join();
    return cal;
}

}  // namespace

int main(int argc, char** argv)
{
    const sorvane_bench::TimedBenchArgs args = sorvane_bench::parseTimedBenchArgs(argc, argv);
    const bool quick = args.quick;
    const char* const path = args.path;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        std::fprintf(stderr, "sorvane_bench_streams: cannot read the CPU affinity mask\n");
        return 1;
    }
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &allowed))
            cpus.push_back(c);

    if (!sorvane_bench::callTimingPasses("sorvane_bench_streams"))
        return 1;
    const std::string streamsError = checkStreams(cpus);
    if (!streamsError.empty()) {
        std::fprintf(stderr, "sorvane_bench_streams: the streams harness failed its known-answer check: %s\n",
                     streamsError.c_str());
        return 1;
    }

    const int n = static_cast<int>(cpus.size());
    std::vector<int> ks;
    for (int k = 1; k < n && (!quick || k <= 2); k *= 2)
        ks.push_back(k);
    if (!quick || n <= 2)
        ks.push_back(n);

    struct Run {
        Workload workload;
        int k;
        int repetition;
        std::vector<StreamResult> streams;
    };
    std::vector<Run> runs;
    Calibration cal;
    // Two repetitions of each run (one in the quick mode), back to back;
    // bench/report_speed.py shows the one with the higher aggregate.
    const int repetitions = quick ? 1 : 2;
    for (Workload w : {Workload::Engine, Workload::Compute, Workload::Memory}) {
        const double seconds = quick ? 0.1 : (w == Workload::Engine ? 3.0 : 2.0);
        for (int k : ks) {
            for (int rep = 0; rep < repetitions; ++rep) {
                auto streams = runStreams(w, cpus, k, seconds, cal, quick);
                double worstP999 = 0.0;
                for (const auto& s : streams) {
                    if (s.failed) {
                        std::fprintf(stderr, "sorvane_bench_streams: a %s stream failed at k = %d (CPU %d)\n",
                                     workloadName(w), k, s.cpu);
                        return 1;
                    }
                    worstP999 = std::max(worstP999, s.p999Frac);
                }
                std::fprintf(stderr,
                             "%-7s k = %2d (run %d): aggregate %7.1f x RT, slowest stream's p99.9 %5.1f %% "
                             "of the block\n",
                             workloadName(w), k, rep + 1, aggregate(streams), 100 * worstP999);
                runs.push_back(Run{w, k, rep, std::move(streams)});
            }
            if (w == Workload::Engine && k == 1) {
                // Calibrated to the faster repetition's mean call.
                double mean = runs.back().streams[0].meanUs;
                for (const Run& r : runs)
                    if (r.workload == Workload::Engine && r.k == 1)
                        mean = std::min(mean, r.streams[0].meanUs);
                cal = calibrate(mean * 1e-6, cpus[0]);
            }
        }
    }

    char header[128];
    std::snprintf(header, sizeof header,
                  "{\"rate\": %d, \"channels\": %d, \"block\": %d, \"semitones\": %g, \"cpus\": [", kRate, kChannels,
                  kBlock, kSemitones);
    std::string json = header;
    for (size_t i = 0; i < cpus.size(); ++i)
        json += std::to_string(cpus[i]) + (i + 1 < cpus.size() ? ", " : "");
    json += "], \"timing_check\": \"passed\", \"streams_check\": \"passed\", \"compute_iterations\": " +
            std::to_string(cal.computeIterations) +
            ", \"memory_bytes_per_call\": " + std::to_string(cal.memoryWords * sizeof(uint32_t)) +
            ", \"memory_buffer_bytes\": " + std::to_string(kMemoryWords * sizeof(uint32_t)) + ", \"runs\": [\n";
    for (size_t i = 0; i < runs.size(); ++i) {
        const Run& run = runs[i];
        char head[160];
        std::snprintf(
            head, sizeof head,
            "  {\"workload\": \"%s\", \"k\": %d, \"repetition\": %d, \"aggregate_x_realtime\": %.3f, \"streams\": [",
            workloadName(run.workload), run.k, run.repetition, aggregate(run.streams));
        json += head;
        for (size_t j = 0; j < run.streams.size(); ++j) {
            const StreamResult& s = run.streams[j];
            char line[320];
            std::snprintf(line, sizeof line,
                          "%s{\"cpu\": %d, \"calls\": %lld, \"x_realtime\": %.3f, \"mean_call_us\": %.3f, "
                          "\"p999_call_frac\": %.6f, \"worst_call_frac\": %.6f}",
                          j ? ", " : "", s.cpu, static_cast<long long>(s.calls), s.xRealtime, s.meanUs, s.p999Frac,
                          s.worstFrac);
            json += line;
        }
        json += i + 1 < runs.size() ? "]},\n" : "]}\n";
    }
    json += "]}\n";
    return sorvane_bench::writeJsonResult("sorvane_bench_streams", path, json) ? 0 : 1;
}
