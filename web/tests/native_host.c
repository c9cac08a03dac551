/*
 * The native library as the web tests' reference: streams raw 32-bit float
 * interleaved samples from stdin through one instance and writes the output
 * to stdout.
 *
 *   sorvane_web_native RATE CHANNELS SEMITONES BYPASS LEVEL BLOCK < in > out
 *   sorvane_web_native --latency RATE CHANNELS
 *
 * BLOCK is the block length in frames. Errors are one line on stderr and a
 * non-zero exit.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sorvane.h"

static int fail(const char* message)
{
    fprintf(stderr, "sorvane_web_native: %s\n", message);
    return 1;
}

int main(int argc, char** argv)
{
    if (argc == 4 && strcmp(argv[1], "--latency") == 0) {
        PcInstance* instance = pc_create((int32_t)atoi(argv[2]), (int32_t)atoi(argv[3]));
        if (!instance)
            return fail("pc_create failed");
        printf("%d\n", (int)pc_latency(instance));
        pc_destroy(instance);
        return 0;
    }
    if (argc != 7)
        return fail("usage: RATE CHANNELS SEMITONES BYPASS LEVEL BLOCK < in > out");
    const int32_t rate = (int32_t)atoi(argv[1]);
    const int32_t channels = (int32_t)atoi(argv[2]);
    const double semitones = strtod(argv[3], NULL);
    const int32_t bypass = (int32_t)atoi(argv[4]);
    const float level = strtof(argv[5], NULL);
    const int32_t block = (int32_t)atoi(argv[6]);
    if (block <= 0)
        return fail("BLOCK must be positive");
    PcInstance* instance = pc_create(rate, channels);
    if (!instance)
        return fail("pc_create failed");
    float* buffer = malloc(sizeof(float) * (size_t)block * (size_t)channels);
    if (!buffer)
        return fail("out of memory");
    int status = 0;
    for (;;) {
        const size_t got = fread(buffer, sizeof(float) * (size_t)channels, (size_t)block, stdin);
        if (got == 0)
            break;
        if (pc_process(instance, buffer, buffer, (int32_t)got, semitones, bypass, level) != 0) {
            status = fail("pc_process failed");
            break;
        }
        if (fwrite(buffer, sizeof(float) * (size_t)channels, got, stdout) != got) {
            status = fail("write failed");
            break;
        }
    }
    free(buffer);
    pc_destroy(instance);
    return status;
}
