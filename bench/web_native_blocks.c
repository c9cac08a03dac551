/*
 * The native side of the WASM speed comparison (bench/web_bench.mjs): the
 * same material, block lengths and timing loop as the WASM measurement, on
 * the native shared library. Prints one JSON object.
 *
 *   sorvane_bench_web_native [--quick]
 *
 * Each configuration streams 10 s of 48 kHz stereo music-like material
 * (+5 semitones) through one instance, after one untimed warm-up pass, five
 * times; the fastest pass counts. A 100 ms sleep is timed first with the
 * same clock as a check of the clock itself.
 */
#define _POSIX_C_SOURCE 199309L
#define PI 3.141592653589793
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "sorvane.h"

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

/* The material of web_bench.mjs, computed the same way. */
static void material(float *out, long frames, int rate)
{
    const double roots[3] = {196.0, 246.94, 293.66};
    for (long i = 0; i < frames; ++i) {
        const double t = (double)i / rate;
        for (int c = 0; c < 2; ++c) {
            double v = 0.0;
            for (int n = 0; n < 3; ++n)
                for (int h = 1; h <= 6; ++h)
                    v += (0.08 / h) * sin(2.0 * PI * roots[n] * h * (1.0 + 0.001 * c) * t + n + 0.5 * h * c);
            out[2 * i + c] = (float)(v * (0.6 + 0.4 * sin(2.0 * PI * 0.7 * t)));
        }
    }
}

int main(int argc, char **argv)
{
    const int quick = argc > 1 && strcmp(argv[1], "--quick") == 0;
    const int rate = 48000;
    const double seconds = quick ? 0.5 : 10.0;
    const int passes = quick ? 1 : 5;
    const long frames = (long)(seconds * rate);
    float *input = malloc(sizeof(float) * 2 * (size_t)frames);
    float *output = malloc(sizeof(float) * 2 * (size_t)frames);
    if (!input || !output) {
        fprintf(stderr, "sorvane_bench_web_native: out of memory\n");
        return 1;
    }
    material(input, frames, rate);

    const double sleepStart = now();
    const struct timespec pause = {0, 100000000L};
    nanosleep(&pause, NULL);
    const double sleptMs = 1000.0 * (now() - sleepStart);

    printf("{\"clock_check_100ms\": %.3f, \"results\": [", sleptMs);
    const int blocks[2] = {128, 1024};
    for (int b = 0; b < 2; ++b) {
        const int block = blocks[b];
        PcInstance *instance = pc_create(rate, 2);
        if (!instance) {
            fprintf(stderr, "sorvane_bench_web_native: pc_create failed\n");
            return 1;
        }
        double best = 1e30;
        for (int pass = 0; pass <= passes; ++pass) {
            const double start = now();
            for (long i = 0; i < frames; i += block) {
                const int count = (int)(frames - i < block ? frames - i : block);
                if (pc_process(instance, input + 2 * i, output + 2 * i, count, 5.0, 0, 1.0f) != 0) {
                    fprintf(stderr, "sorvane_bench_web_native: pc_process failed\n");
                    return 1;
                }
            }
            const double took = now() - start;
            if (pass > 0 && took < best)
                best = took;
        }
        pc_destroy(instance);
        const double calls = (double)frames / block;
        printf("%s{\"block\": %d, \"x_realtime\": %.2f, \"us_per_block\": %.2f}", b ? ", " : "", block,
               seconds / best, 1e6 * best / calls);
    }
    printf("]}\n");
    free(input);
    free(output);
    return 0;
}
