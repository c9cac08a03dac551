/*
 * The native side of the WASM speed comparison (bench/web_bench.mjs): the
 * material, block lengths and timing loop of the WASM measurement, on the
 * native shared library. Prints one JSON object.
 *
 *   sorvane_bench_web_native [--quick]
 *   sorvane_bench_web_native --material [--quick]
 *
 * Each configuration streams 10 s of 48 kHz stereo music-like material
 * (+5 semitones; the benchmarks' own material, shifters.h) through one
 * instance, after one untimed warm-up pass, five times; the fastest pass
 * counts. A 100 ms sleep is timed first with the same clock as a check of
 * the clock itself. With --material it writes that material to stdout
 * instead, as raw interleaved 32-bit floats, for the WASM side to stream.
 */
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "shifters.h"

namespace {

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

}  // namespace

int main(int argc, char** argv)
{
    bool quick = false;
    bool material = false;
    for (int i = 1; i < argc; ++i) {
        quick = quick || std::strcmp(argv[i], "--quick") == 0;
        material = material || std::strcmp(argv[i], "--material") == 0;
    }
    const int rate = 48000;
    const double seconds = quick ? 0.5 : 10.0;
    const int passes = quick ? 1 : 5;
    const std::vector<float> input = sorvane_bench::musicLike(rate, 2, seconds);
    const long frames = static_cast<long>(input.size() / 2);
    if (material) {
        if (std::fwrite(input.data(), sizeof(float), input.size(), stdout) != input.size() ||
            std::fflush(stdout) != 0) {
            std::fprintf(stderr, "sorvane_bench_web_native: cannot write the material\n");
            return 1;
        }
        return 0;
    }
    std::vector<float> output(input.size());

    const double sleepStart = now();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double sleptMs = 1000.0 * (now() - sleepStart);

    std::printf("{\"clock_check_100ms\": %.3f, \"results\": [", sleptMs);
    const int blocks[2] = {128, 1024};
    for (int b = 0; b < 2; ++b) {
        const int block = blocks[b];
        PcInstance* instance = pc_create(rate, 2);
        if (!instance) {
            std::fprintf(stderr, "sorvane_bench_web_native: pc_create failed\n");
            return 1;
        }
        double best = 1e30;
        for (int pass = 0; pass <= passes; ++pass) {
            const double start = now();
            for (long i = 0; i < frames; i += block) {
                const int count = static_cast<int>(frames - i < block ? frames - i : block);
                if (pc_process(instance, input.data() + 2 * i, output.data() + 2 * i, count, 5.0, 0, 1.0f) != 0) {
                    std::fprintf(stderr, "sorvane_bench_web_native: pc_process failed\n");
                    return 1;
                }
            }
            const double took = now() - start;
            if (pass > 0 && took < best)
                best = took;
        }
        pc_destroy(instance);
        const double calls = static_cast<double>((frames + block - 1) / block);
        std::printf("%s{\"block\": %d, \"x_realtime\": %.2f, \"us_per_block\": %.2f}", b ? ", " : "", block,
                    seconds / best, 1e6 * best / calls);
    }
    std::printf("]}\n");
    return 0;
}
