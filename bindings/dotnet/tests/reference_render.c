/*
 * Renders a script of pc_process calls through the C interface, so that the
 * C# binding's output for the same calls can be compared bit for bit.
 *
 *   reference_render OUT RATE CHANNELS SEED CALL...
 *
 * CALL is FRAMES:SEMITONES:BYPASS:LEVEL. The input is the generator that
 * the C# tests use: 32-bit linear congruential steps, each sample the top 24
 * bits as an exactly representable float in -0.5 .. 0.5. The output of every
 * call is appended to OUT as native 32-bit floats. Errors are reported in one
 * line with exit code 1.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sorvane.h"

static float next_sample(uint32_t* state)
{
    *state = *state * 1664525u + 1013904223u;
    return (float)((int32_t)(*state >> 8) - 8388608) / 16777216.0f;
}

static int fail(const char* what)
{
    fprintf(stderr, "reference_render: %s\n", what);
    return 1;
}

int main(int argc, char** argv)
{
    if (argc < 5) {
        return fail("usage: reference_render OUT RATE CHANNELS SEED FRAMES:SEMITONES:BYPASS:LEVEL...");
    }
    const int rate = atoi(argv[2]);
    const int channels = atoi(argv[3]);
    uint32_t state = (uint32_t)strtoul(argv[4], NULL, 10);
    PcInstance* instance = pc_create(rate, channels);
    if (instance == NULL) {
        return fail("pc_create refused the rate or channel count");
    }
    FILE* out = fopen(argv[1], "wb");
    if (out == NULL) {
        pc_destroy(instance);
        return fail("cannot open the output file");
    }
    int rc = 0;
    for (int i = 5; i < argc && rc == 0; ++i) {
        int frames = 0;
        double semitones = 0.0;
        int bypass = 0;
        float level = 0.0f;
        if (sscanf(argv[i], "%d:%lf:%d:%f", &frames, &semitones, &bypass, &level) != 4 || frames < 0) {
            rc = fail("a call is not FRAMES:SEMITONES:BYPASS:LEVEL");
            break;
        }
        const size_t count = (size_t)frames * (size_t)channels;
        float* buffer = malloc(count > 0 ? count * sizeof(float) : sizeof(float));
        if (buffer == NULL) {
            rc = fail("out of memory");
            break;
        }
        for (size_t k = 0; k < count; ++k) {
            buffer[k] = next_sample(&state);
        }
        if (pc_process(instance, buffer, buffer, frames, semitones, bypass, level) != 0) {
            rc = fail("pc_process failed");
        } else if (fwrite(buffer, sizeof(float), count, out) != count) {
            rc = fail("cannot write the output file");
        }
        free(buffer);
    }
    pc_destroy(instance);
    if (fclose(out) != 0 && rc == 0) {
        rc = fail("cannot write the output file");
    }
    return rc;
}
