// The cost of single pc_process calls at small host blocks, at every common
// rate. A whole 10 ms step runs inside the call where it falls, so whether a
// host keeps up is decided by its slowest calls against the block's
// duration, not by the average. For 44.1, 48, 96 and 192 kHz, mono and
// stereo, and blocks of 32 to 1024 frames, this measures the 99.9th
// percentile and the worst call, as a share of the block's duration, on the
// music-like material at +5 semitones after one second of warm-up.
//
// The first call of a new instance is measured apart: its step also
// analyses the block one interval back, and none of its work can have been
// done ahead in earlier calls. It is timed on fresh instances (the median of
// 9; 3 in the quick mode), apart from the warm-up and the timed calls.
//
// Each configuration runs for at least 6 s of audio and 2000 calls (the
// quick mode: 0.2 s and a few configurations), on whatever CPU the program
// is given (bench/run.sh pins it to one core). The call timing is first
// checked against a workload of known duration (call_timing.h); the program
// fails when that check does.
//
// Writes JSON to the file named by the first argument (stdout without one).
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "call_timing.h"
#include "shifters.h"

namespace {

constexpr double kSemitones = 5.0;

struct Result {
    int rate;
    int channels;
    int block;
    int64_t calls;
    double audioSeconds;
    double xRealtime;
    double p999Frac;
    double worstFrac;
    double meanUs;
    double p999Us;
    double worstUs;
    double firstUs;  // median first call of a new instance
    double firstFrac;
};

// The median time of the first pc_process call of 'count' new instances.
double firstCallSeconds(int rate, int channels, int block, const float* input, int count)
{
    std::vector<double> seconds;
    std::vector<float> out(static_cast<size_t>(block * channels));
    for (int i = 0; i < count; ++i) {
        PcInstance* pc = pc_create(rate, channels);
        if (!pc)
            return -1.0;
        sorvane_bench::CallLog log(1);
        log.time([&] { pc_process(pc, input, out.data(), block, kSemitones, 0, 1.0f); });
        pc_destroy(pc);
        seconds.push_back(log.worst());
    }
    std::sort(seconds.begin(), seconds.end());
    return seconds[seconds.size() / 2];
}

bool measure(int rate, int channels, int block, const std::vector<float>& input, bool quick, Result& r)
{
    PcInstance* pc = pc_create(rate, channels);
    if (!pc)
        return false;
    std::vector<float> out(static_cast<size_t>(block * channels));
    sorvane_bench::LoopedBlocks blocks(input, channels, block);
    const int64_t warm = (quick ? rate / 10 : rate) / block + 1;
    for (int64_t i = 0; i < warm; ++i)
        pc_process(pc, blocks.next(), out.data(), block, kSemitones, 0, 1.0f);

    const double seconds = quick ? 0.2 : 6.0;
    const int64_t calls = std::max<int64_t>(quick ? 200 : 2000, static_cast<int64_t>(seconds * rate / block) + 1);
    sorvane_bench::CallLog log(static_cast<size_t>(calls));
    int failures = 0;
    for (int64_t i = 0; i < calls; ++i) {
        const float* in = blocks.next();
        log.time([&] { failures += pc_process(pc, in, out.data(), block, kSemitones, 0, 1.0f) != 0; });
    }
    pc_destroy(pc);
    if (failures)
        return false;
    const double blockSeconds = static_cast<double>(block) / rate;
    const double first = firstCallSeconds(rate, channels, block, input.data(), quick ? 3 : 9);
    if (first < 0.0)
        return false;
    r = Result{rate,
               channels,
               block,
               log.count(),
               static_cast<double>(log.count()) * blockSeconds,
               static_cast<double>(log.count()) * blockSeconds / log.total(),
               log.p999() / blockSeconds,
               log.worst() / blockSeconds,
               log.mean() * 1e6,
               log.p999() * 1e6,
               log.worst() * 1e6,
               first * 1e6,
               first / blockSeconds};
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    const sorvane_bench::TimedBenchArgs args = sorvane_bench::parseTimedBenchArgs(argc, argv);
    const bool quick = args.quick;
    const char* const path = args.path;

    if (!sorvane_bench::callTimingPasses("sorvane_bench_small_blocks"))
        return 1;

    const int rates[] = {44100, 48000, 96000, 192000};
    const int blocks[] = {32, 64, 128, 256, 512, 1024};
    std::vector<Result> results;
    for (int rate : rates) {
        for (int channels : {1, 2}) {
            // The quick mode: 48 and 192 kHz stereo at 32 and 1024 frames.
            if (quick && (channels != 2 || (rate != 48000 && rate != 192000)))
                continue;
            const std::vector<float> input = sorvane_bench::musicLike(rate, channels, quick ? 1.0 : 4.0);
            for (int block : blocks) {
                if (quick && block != 32 && block != 1024)
                    continue;
                Result r{};
                if (!measure(rate, channels, block, input, quick, r)) {
                    std::fprintf(stderr,
                                 "sorvane_bench_small_blocks: pc_create or pc_process failed at %d Hz, %d "
                                 "channel(s), %d frames\n",
                                 rate, channels, block);
                    return 1;
                }
                std::fprintf(stderr,
                             "%6d Hz %d ch %4d frames: p99.9 %6.1f %%  worst %6.1f %%  first call %6.1f %%  (%.0f x "
                             "RT)\n",
                             rate, channels, block, 100 * r.p999Frac, 100 * r.worstFrac, 100 * r.firstFrac,
                             r.xRealtime);
                results.push_back(r);
            }
        }
    }

    char head[96];
    std::snprintf(head, sizeof head, "{\"semitones\": %g, \"timing_check\": \"passed\", \"results\": [\n", kSemitones);
    std::string json = head;
    for (size_t i = 0; i < results.size(); ++i) {
        const Result& r = results[i];
        char line[512];
        std::snprintf(line, sizeof line,
                      "  {\"rate\": %d, \"channels\": %d, \"block\": %d, \"calls\": %lld, \"audio_seconds\": %.3f, "
                      "\"x_realtime\": %.3f, \"p999_call_frac\": %.6f, \"worst_call_frac\": %.6f, "
                      "\"mean_call_us\": %.3f, \"p999_call_us\": %.3f, \"worst_call_us\": %.3f, "
                      "\"first_call_us\": %.3f, \"first_call_frac\": %.6f}%s\n",
                      r.rate, r.channels, r.block, static_cast<long long>(r.calls), r.audioSeconds, r.xRealtime,
                      r.p999Frac, r.worstFrac, r.meanUs, r.p999Us, r.worstUs, r.firstUs, r.firstFrac,
                      i + 1 < results.size() ? "," : "");
        json += line;
    }
    json += "]}\n";
    return sorvane_bench::writeJsonResult("sorvane_bench_small_blocks", path, json) ? 0 : 1;
}
