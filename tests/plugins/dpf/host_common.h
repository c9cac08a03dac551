/*
 * What the minimal CLAP and VST3 hosts share: loading a module, checks that
 * count and report, test signals, and the reference the plugins' output is
 * compared with, pc_process on the same input with the parameter values the
 * plugin had for each block.
 *
 * The hosts are plain C and build for Linux and, with mingw-w64, Windows.
 */
#ifndef SORVANE_TEST_PLUGIN_HOST_COMMON_H
#define SORVANE_TEST_PLUGIN_HOST_COMMON_H

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#  include <windows.h>
#else
#  include <dlfcn.h>
#endif

#include "sorvane.h"

static int g_passed = 0;
static int g_failed = 0;

#define CHECK(cond, ...)                                                                                               \
  do {                                                                                                                 \
    if (cond) {                                                                                                        \
      ++g_passed;                                                                                                      \
    } else {                                                                                                           \
      ++g_failed;                                                                                                      \
      fprintf(stderr, "FAILED %s:%d: ", __FILE__, __LINE__);                                                           \
      fprintf(stderr, __VA_ARGS__);                                                                                    \
      fputc('\n', stderr);                                                                                             \
    }                                                                                                                  \
  } while (0)

/* Prints the summary line the CTest rule matches and returns the exit code. */
static int host_summary(const char* name)
{
    printf("%s: %d passed, %d failed\n", name, g_passed, g_failed);
    return g_failed == 0 && g_passed > 0 ? 0 : 1;
}

static void* host_open(const char* path)
{
#ifdef _WIN32
    return (void*)LoadLibraryA(path);
#else
    return dlopen(path, RTLD_NOW | RTLD_LOCAL);
#endif
}

static void* host_symbol(void* module, const char* name)
{
#ifdef _WIN32
    /* A function address as a data pointer, as dlsym gives it. */
    FARPROC f = GetProcAddress((HMODULE)module, name);
    void* p = NULL;
    memcpy(&p, &f, sizeof p < sizeof f ? sizeof p : sizeof f);
    return p;
#else
    return dlsym(module, name);
#endif
}

static void host_close(void* module)
{
#ifdef _WIN32
    FreeLibrary((HMODULE)module);
#else
    dlclose(module);
#endif
}

#define HOST_MAX_CHANNELS 2
#define HOST_PARAMS 3 /* semitones, level, bypass */

/* Planar audio of `frames` frames per channel. */
typedef struct {
    int channels;
    int32_t frames;
    float* data[HOST_MAX_CHANNELS];
} Audio;

static Audio audio_new(int channels, int32_t frames)
{
    Audio a;
    a.channels = channels;
    a.frames = frames;
    for (int c = 0; c < HOST_MAX_CHANNELS; ++c)
        a.data[c] = c < channels ? (float*)calloc((size_t)frames, sizeof(float)) : NULL;
    return a;
}

static void audio_free(Audio* a)
{
    for (int c = 0; c < HOST_MAX_CHANNELS; ++c) {
        free(a->data[c]);
        a->data[c] = NULL;
    }
}

/*
 * A tone per channel with a click every 0.1 s on top, so that a shift, a
 * swap of channels and a misplaced frame all show.
 */
static Audio audio_material(int channels, int32_t frames, int rate)
{
    const double pi = 3.14159265358979323846;
    const double freqs[2] = {440.0, 330.0};
    Audio a = audio_new(channels, frames);
    for (int c = 0; c < channels; ++c) {
        for (int32_t n = 0; n < frames; ++n) {
            float x = (float)(0.4 * sin(2.0 * pi * freqs[c] * n / rate));
            if (n % (rate / 10) == 0)
                x += 0.5f;
            a.data[c][n] = x;
        }
    }
    return a;
}

/* Index of the first sample where a and b differ, -1 when bit-identical. */
static int64_t audio_first_difference(const Audio* a, const Audio* b, int* channel)
{
    for (int32_t n = 0; n < a->frames; ++n) {
        for (int c = 0; c < a->channels; ++c) {
            if (memcmp(&a->data[c][n], &b->data[c][n], sizeof(float)) != 0) {
                *channel = c;
                return n;
            }
        }
    }
    return -1;
}

static double audio_rms(const Audio* a, int channel, int32_t from)
{
    double e = 0.0;
    for (int32_t n = from; n < a->frames; ++n)
        e += (double)a->data[channel][n] * a->data[channel][n];
    return sqrt(e / (double)(a->frames - from));
}

/*
 * The parameter values the plugin had while it processed block k: what
 * pc_process must be given for that block. Values are as the host sent
 * them; the reference clamps and replaces NaN as the plugin promises.
 */
typedef struct {
    int32_t start;  /* first frame of the block */
    int32_t frames; /* its length */
    float values[HOST_PARAMS];
} BlockValues;

static float reference_value(int index, float v)
{
    static const float lo[HOST_PARAMS] = {-12.0f, 0.0f, 0.0f};
    static const float def[HOST_PARAMS] = {0.0f, 1.0f, 0.0f};
    static const float hi[HOST_PARAMS] = {12.0f, 1.0f, 1.0f};
    if (isnan(v))
        return def[index];
    return v < lo[index] ? lo[index] : (v > hi[index] ? hi[index] : v);
}

/* pc_process over the input, block by block with the recorded values. */
static Audio reference_render(const Audio* input, int rate, const BlockValues* blocks, int blockCount)
{
    Audio out = audio_new(input->channels, input->frames);
    PcInstance* pc = pc_create(rate, input->channels);
    if (!pc) {
        CHECK(0, "pc_create(%d, %d) failed", rate, input->channels);
        return out;
    }
    int32_t longest = 1;
    for (int b = 0; b < blockCount; ++b)
        longest = blocks[b].frames > longest ? blocks[b].frames : longest;
    float* buffer = (float*)malloc((size_t)longest * (size_t)input->channels * sizeof(float));
    int failures = 0;
    for (int b = 0; b < blockCount; ++b) {
        const BlockValues* k = &blocks[b];
        for (int32_t i = 0; i < k->frames; ++i) {
            for (int c = 0; c < input->channels; ++c)
                buffer[i * input->channels + c] = input->data[c][k->start + i];
        }
        const double semitones = reference_value(0, k->values[0]);
        const float level = reference_value(1, k->values[1]);
        const int32_t bypass = reference_value(2, k->values[2]) > 0.5f ? 1 : 0;
        const int32_t rc = pc_process(pc, buffer, buffer, k->frames, semitones, bypass, level);
        failures += rc != 0;
        for (int32_t i = 0; i < k->frames; ++i) {
            for (int c = 0; c < input->channels; ++c)
                out.data[c][k->start + i] = buffer[i * input->channels + c];
        }
    }
    CHECK(failures == 0, "reference pc_process failed in %d blocks", failures);
    free(buffer);
    pc_destroy(pc);
    return out;
}

/* pc_latency() of a fresh instance at the rate: what the plugin must report. */
static int32_t reference_latency(int rate, int channels)
{
    PcInstance* pc = pc_create(rate, channels);
    const int32_t latency = pc_latency(pc);
    pc_destroy(pc);
    return latency;
}

/* Block-size sequences the hosts drive the plugins with. */
static int32_t block_length(int pattern, int b)
{
    static const int32_t varying[] = {1, 511, 512, 513, 4096, 3, 2049, 17, 64, 1000};
    switch (pattern) {
    case 0:
        return 1;
    case 1:
        return 31;
    case 2:
        return 4096;
    default:
        return varying[b % (int)(sizeof varying / sizeof varying[0])];
    }
}

static const char* const kPatternNames[] = {"1", "31", "4096", "varying"};
#define HOST_PATTERNS 4

#endif /* SORVANE_TEST_PLUGIN_HOST_COMMON_H */
