// Per-call timing shared by the small-block and streams-per-machine
// benchmarks: one clock, one way of recording calls, one definition of the
// 99.9th percentile and the worst call, and a known-answer check that runs
// a workload of known duration through that same code; also the two
// programs' command line and JSON output.
//
// The known workload busy-waits on CLOCK_MONOTONIC_RAW while the calls are
// timed on std::chrono::steady_clock (CLOCK_MONOTONIC), so the check
// compares the timing code against a clock it does not use itself.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <time.h>
#include <vector>

namespace sorvane_bench {

using CallClock = std::chrono::steady_clock;

// The durations of a run of calls. Memory for `capacity` calls is reserved
// up front so that recording allocates nothing while calls are timed; calls
// beyond it still count towards the worst call and the total.
class CallLog {
public:
    explicit CallLog(size_t capacity) { calls_.reserve(capacity); }

    void add(double seconds)
    {
        worst_ = std::max(worst_, seconds);
        total_ += seconds;
        ++count_;
        if (calls_.size() < calls_.capacity())
            calls_.push_back(seconds);
    }

    // Times one call of `work` and records it.
    template <class F>
    void time(F&& work)
    {
        const auto start = CallClock::now();
        work();
        add(std::chrono::duration<double>(CallClock::now() - start).count());
    }

    int64_t count() const { return count_; }
    double total() const { return total_; }
    double worst() const { return worst_; }
    double mean() const { return count_ ? total_ / static_cast<double>(count_) : 0.0; }

    // The call at rank floor(n * q) of the n recorded calls in ascending
    // order (the 99.9th percentile for q = 0.999): with n >= 1000 at most
    // a thousandth of the calls are slower than it.
    double quantile(double q) const
    {
        if (calls_.empty())
            return 0.0;
        std::vector<double> sorted(calls_);
        const auto at = std::min(sorted.size() - 1, static_cast<size_t>(static_cast<double>(sorted.size()) * q));
        std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(at), sorted.end());
        return sorted[at];
    }
    double p999() const { return quantile(0.999); }

private:
    std::vector<double> calls_;
    double worst_ = 0.0;
    double total_ = 0.0;
    int64_t count_ = 0;
};

inline double rawSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Occupies the calling thread for `seconds` of CLOCK_MONOTONIC_RAW: at
// least that long, longer only when the thread is interrupted.
inline void busyWait(double seconds)
{
    const double until = rawSeconds() + seconds;
    while (rawSeconds() < until) {
    }
}

// Known-answer check of CallLog: 2000 calls of a 40 µs busy-wait, of which
// every 400th (5 calls, a quarter of a percent) waits 400 µs instead. Then
// the median call must read 40 µs, the 99.9th percentile and the worst call
// at least 400 µs, and the total at least the 81.8 ms waited. An
// interrupted call can only read longer, so the lower bounds hold on any
// machine; the upper bounds allow a loaded machine (the median at most
// 60 µs, the 99.9th percentile, the second-slowest of the 2000 calls, at
// most 1 ms: beyond that two calls were held up by the machine for more than
// 600 µs each). Returns an empty string when every figure is within its
// bounds, else what was wrong.
inline std::string checkCallTiming()
{
    constexpr double kShort = 40e-6;
    constexpr double kLong = 400e-6;
    constexpr int kCalls = 2000;
    constexpr int kEvery = 400;
    CallLog log(kCalls);
    for (int i = 0; i < kCalls; ++i)
        log.time([&] { busyWait(i % kEvery == kEvery - 1 ? kLong : kShort); });
    const double expectedTotal = kCalls * kShort + (kCalls / kEvery) * (kLong - kShort);
    const double median = log.quantile(0.5);
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "median %.1f us, p99.9 %.1f us, worst %.1f us, total %.2f ms (expected 40, 400, 400, %.2f)",
                  median * 1e6, log.p999() * 1e6, log.worst() * 1e6, log.total() * 1e3, expectedTotal * 1e3);
    const bool ok = log.count() == kCalls && median >= kShort && median <= 1.5 * kShort && log.p999() >= kLong &&
                    log.p999() <= 2.5 * kLong && log.worst() >= kLong && log.total() >= expectedTotal;
    return ok ? std::string() : std::string(buf);
}

// The command line of the timed benchmarks: `--quick` (a short run, for
// CTest) and where to write the JSON (stdout without it).
struct TimedBenchArgs {
    bool quick = false;
    const char* path = nullptr;
};

inline TimedBenchArgs parseTimedBenchArgs(int argc, char** argv)
{
    TimedBenchArgs args;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0)
            args.quick = true;
        else
            args.path = argv[i];
    }
    return args;
}

// Writes a program's JSON result to `path`, or to stdout when there is none.
// False, after a one-line message under the program's name, when the file
// cannot be written.
inline bool writeJsonResult(const char* program, const char* path, const std::string& json)
{
    if (!path) {
        std::fputs(json.c_str(), stdout);
        return true;
    }
    FILE* f = std::fopen(path, "w");
    if (!f || std::fputs(json.c_str(), f) < 0 || std::fclose(f) != 0) {
        std::fprintf(stderr, "%s: cannot write %s\n", program, path);
        return false;
    }
    return true;
}

// Runs checkCallTiming and, when it fails three times, says so in one line
// on stderr under the program's name. True when the timing can be trusted.
// A busy machine can hold the thread up for a whole scheduler slice (4 ms)
// twice within one check, which lifts the 99.9th percentile past its bound;
// a fault in the timing code fails every attempt, so three tell the two
// apart.
inline bool callTimingPasses(const char* program)
{
    constexpr int kAttempts = 3;
    std::string error;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        error = checkCallTiming();
        if (error.empty())
            return true;
    }
    std::fprintf(stderr, "%s: call timing failed its known-answer check %d times, the last: %s\n", program, kAttempts,
                 error.c_str());
    return false;
}

}  // namespace sorvane_bench
