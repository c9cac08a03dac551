/* A Windows host in plain C that uses Sorvane.dll the way an application
 * does: it loads the DLL by name with LoadLibraryA, looks up the four
 * functions with GetProcAddress and calls everything through those
 * pointers. It never links the import library, so it also proves that the
 * export table alone is enough.
 *
 * Checks: the version resource, creation limits and latency at several
 * rates, argument codes, a bypassed stream equal to the input delayed by the
 * latency, a mono sine shifted by +7 semitones, a stereo pair shifted with
 * its channels kept apart, use from a second thread, and unloading and
 * reloading the DLL. Prints one "N passed, N failed" line and exits
 * non-zero when anything failed. */
#ifndef WIN32_LEAN_AND_MEAN
#  define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sorvane.h"

typedef PcInstance*(SORVANE_CALL* CreateFn)(int32_t, int32_t);
typedef void(SORVANE_CALL* DestroyFn)(PcInstance*);
typedef int32_t(SORVANE_CALL* LatencyFn)(const PcInstance*);
typedef int32_t(SORVANE_CALL* ProcessFn)(PcInstance*, const float*, float*, int32_t, double, int32_t, float);

static struct {
    HMODULE module;
    CreateFn create;
    DestroyFn destroy;
    LatencyFn latency;
    ProcessFn process;
} lib;

static int passed, failed;

static void check(int ok, const char* what)
{
    if (ok) {
        ++passed;
    } else {
        ++failed;
        printf("FAIL: %s\n", what);
    }
    fflush(stdout);
}

static const double kPi = 3.14159265358979323846;

/* Loads Sorvane.dll by name and resolves the four exports. Returns 0 and
 * reports every missing piece when something is absent. */
static int load_library(void)
{
    int ok = 1;
    memset(&lib, 0, sizeof lib);
    lib.module = LoadLibraryA("Sorvane.dll");
    if (!lib.module) {
        printf("FAIL: LoadLibraryA(\"Sorvane.dll\") failed, error %lu\n", (unsigned long)GetLastError());
        return 0;
    }
#define RESOLVE(field, name)                                                                                           \
  do {                                                                                                                 \
    FARPROC proc = GetProcAddress(lib.module, name);                                                                   \
    if (!proc) {                                                                                                       \
      printf("FAIL: GetProcAddress(\"%s\") found nothing\n", name);                                                    \
      ok = 0;                                                                                                          \
    }                                                                                                                  \
    memcpy(&lib.field, &proc, sizeof proc);                                                                            \
  } while (0)
    RESOLVE(create, "pc_create");
    RESOLVE(destroy, "pc_destroy");
    RESOLVE(latency, "pc_latency");
    RESOLVE(process, "pc_process");
#undef RESOLVE
    return ok;
}

/* ---- measurement -------------------------------------------------------- */

/* Magnitude of the Hann-windowed spectrum of x at one frequency. The
 * complex exponentials advance by rotation (exact enough in double over a
 * second of samples), which keeps the frequency search fast. */
static double magnitude_at(const float* x, int n, int stride, double rate, double hz)
{
    const double w = 2.0 * kPi * hz / rate, h = 2.0 * kPi / (n - 1);
    const double wc = cos(w), ws = sin(w), hc = cos(h), hs = sin(h);
    double er = 1.0, ei = 0.0; /* exp(-i w k) */
    double hr = 1.0, hi = 0.0; /* exp(+i h k), for the window */
    double re = 0.0, im = 0.0;
    for (int i = 0; i < n; ++i) {
        const double v = (0.5 - 0.5 * hr) * x[(size_t)i * (size_t)stride];
        re += v * er;
        im += v * ei;
        const double tr = er * wc + ei * ws;
        ei = ei * wc - er * ws;
        er = tr;
        const double ur = hr * hc - hi * hs;
        hi = hi * hc + hr * hs;
        hr = ur;
    }
    return sqrt(re * re + im * im) * 4.0 / n; /* a full-scale sine gives about 1 */
}

/* Frequency in [low, high] with the largest windowed magnitude: a 1 Hz grid,
 * then golden-section refinement around the best grid point. */
static double peak_frequency(const float* x, int n, int stride, double rate, double low, double high)
{
    double best = low, bestMag = -1.0;
    for (double f = low; f <= high; f += 1.0) {
        const double m = magnitude_at(x, n, stride, rate, f);
        if (m > bestMag) {
            bestMag = m;
            best = f;
        }
    }
    double a = best - 1.0, b = best + 1.0;
    const double g = 0.6180339887498949;
    double c = b - g * (b - a), d = a + g * (b - a);
    double mc = magnitude_at(x, n, stride, rate, c), md = magnitude_at(x, n, stride, rate, d);
    for (int it = 0; it < 40; ++it) {
        if (mc > md) {
            b = d;
            d = c;
            md = mc;
            c = b - g * (b - a);
            mc = magnitude_at(x, n, stride, rate, c);
        } else {
            a = c;
            c = d;
            mc = md;
            d = a + g * (b - a);
            md = magnitude_at(x, n, stride, rate, d);
        }
    }
    return 0.5 * (a + b);
}

static double rms_of(const float* x, int n, int stride)
{
    double s = 0.0;
    for (int i = 0; i < n; ++i)
        s += (double)x[(size_t)i * (size_t)stride] * x[(size_t)i * (size_t)stride];
    return sqrt(s / n);
}

static double cents(double measured, double expected) { return 1200.0 * log2(measured / expected); }

/* Streams `frames` frames of a per-channel sine (amplitude 0.5) through a new
 * instance in blocks of `block` frames and returns the interleaved output
 * (caller frees), or NULL when the library refused. */
static float* run_tones(int32_t rate, int32_t channels, const double* hz, int32_t frames, int32_t block,
                        double semitones)
{
    PcInstance* p = lib.create(rate, channels);
    if (!p)
        return NULL;
    const size_t samples = (size_t)frames * (size_t)channels;
    float* in = malloc(samples * sizeof *in);
    float* out = malloc(samples * sizeof *out);
    if (!in || !out) {
        free(in);
        free(out);
        lib.destroy(p);
        return NULL;
    }
    for (int32_t f = 0; f < frames; ++f)
        for (int32_t c = 0; c < channels; ++c)
            in[(size_t)f * channels + c] = (float)(0.5 * sin(2.0 * kPi * hz[c] * f / rate));
    int status = 0;
    for (int32_t done = 0; done < frames && status == 0; done += block) {
        const int32_t n = frames - done < block ? frames - done : block;
        status = lib.process(p, in + (size_t)done * channels, out + (size_t)done * channels, n, semitones, 0, 1.0f);
    }
    lib.destroy(p);
    free(in);
    if (status != 0) {
        free(out);
        return NULL;
    }
    return out;
}

/* ---- checks ------------------------------------------------------------- */

static void check_version_resource(void)
{
    char path[MAX_PATH];
    DWORD len = GetModuleFileNameA(lib.module, path, sizeof path);
    check(len > 0 && len < sizeof path, "GetModuleFileNameA on the loaded DLL");
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeA(path, &handle);
    check(size > 0, "Sorvane.dll has a version resource");
    if (size == 0)
        return;
    void* info = malloc(size);
    if (!info || !GetFileVersionInfoA(path, 0, size, info)) {
        check(0, "GetFileVersionInfoA reads the version resource");
        free(info);
        return;
    }
    VS_FIXEDFILEINFO* fixed = NULL;
    UINT fixedLen = 0;
    check(VerQueryValueA(info, "\\", (void**)&fixed, &fixedLen) && fixed &&
              fixed->dwFileVersionMS == (DWORD)((SORVANE_VERSION_MAJOR << 16) | SORVANE_VERSION_MINOR) &&
              fixed->dwFileVersionLS == (DWORD)(SORVANE_VERSION_PATCH << 16) && fixed->dwFileType == VFT_DLL,
          "fixed file version equals the header's version, file type DLL");
    char* text = NULL;
    UINT textLen = 0;
    check(VerQueryValueA(info, "\\StringFileInfo\\040904B0\\ProductName", (void**)&text, &textLen) && text &&
              strcmp(text, "Sorvane") == 0,
          "ProductName is Sorvane");
    text = NULL;
    check(VerQueryValueA(info, "\\StringFileInfo\\040904B0\\FileVersion", (void**)&text, &textLen) && text &&
              strcmp(text, SORVANE_VERSION_STRING) == 0,
          "FileVersion string equals SORVANE_VERSION_STRING");
    text = NULL;
    check(VerQueryValueA(info, "\\StringFileInfo\\040904B0\\LegalCopyright", (void**)&text, &textLen) && text &&
              strstr(text, "MIT") != NULL,
          "LegalCopyright names the MIT licence");
    free(info);
}

static void check_creation_and_latency(void)
{
    static const struct {
        int32_t rate, latency;
    } rates[] = {
        {8000, 1280}, {22050, 3528}, {44100, 7056}, {48000, 7680}, {96000, 15360}, {192000, 30720},
    };
    for (size_t i = 0; i < sizeof rates / sizeof rates[0]; ++i) {
        for (int32_t channels = 1; channels <= 2; ++channels) {
            char what[96];
            PcInstance* p = lib.create(rates[i].rate, channels);
            snprintf(what, sizeof what, "latency at %d Hz, %d channel(s) is %d", (int)rates[i].rate, (int)channels,
                     (int)rates[i].latency);
            check(p != NULL && lib.latency(p) == rates[i].latency, what);
            lib.destroy(p);
        }
    }
    static const struct {
        int32_t rate, channels;
    } refused[] = {
        {7999, 1},   {192001, 1}, {44100, 0},     {44100, 3},     {-44100, 1},
        {44100, -1}, {0, 0},      {INT32_MIN, 1}, {INT32_MAX, 2},
    };
    for (size_t i = 0; i < sizeof refused / sizeof refused[0]; ++i) {
        char what[96];
        snprintf(what, sizeof what, "pc_create(%ld, %ld) is refused", (long)refused[i].rate, (long)refused[i].channels);
        PcInstance* p = lib.create(refused[i].rate, refused[i].channels);
        check(p == NULL, what);
        lib.destroy(p);
    }
    check(lib.latency(NULL) == 0, "pc_latency(NULL) is 0");
    lib.destroy(NULL); /* must simply return */
}

static void check_bad_arguments(void)
{
    PcInstance* p = lib.create(44100, 2);
    check(p != NULL, "stereo instance at 44100 Hz");
    if (!p)
        return;
    float in[16] = {0.25f, -0.25f}, out[16];
    const float sentinel = 123.0f;
    static const struct {
        const char* what;
        int nullHandle, nullIn, nullOut;
        int32_t frames;
        double semitones;
        float level;
    } cases[] = {
        {"null handle", 1, 0, 0, 8, 0.0, 1.0f},   {"null input", 0, 1, 0, 8, 0.0, 1.0f},
        {"null output", 0, 0, 1, 8, 0.0, 1.0f},   {"negative frames", 0, 0, 0, -1, 0.0, 1.0f},
        {"NaN semitones", 0, 0, 0, 8, NAN, 1.0f}, {"infinite semitones", 0, 0, 0, 8, INFINITY, 1.0f},
        {"NaN level", 0, 0, 0, 8, 0.0, NAN},      {"-infinite level", 0, 0, 0, 8, 0.0, -INFINITY},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        for (int k = 0; k < 16; ++k)
            out[k] = sentinel;
        int32_t r = lib.process(cases[i].nullHandle ? NULL : p, cases[i].nullIn ? NULL : in,
                                cases[i].nullOut ? NULL : out, cases[i].frames, cases[i].semitones, 0, cases[i].level);
        int untouched = 1;
        for (int k = 0; k < 16; ++k)
            untouched &= out[k] == sentinel;
        char what[96];
        snprintf(what, sizeof what, "%s returns -1 and writes nothing", cases[i].what);
        check(r == -1 && untouched, what);
    }
    for (int k = 0; k < 16; ++k)
        out[k] = sentinel;
    check(lib.process(p, in, out, 0, 7.0, 0, 1.0f) == 0 && out[0] == sentinel,
          "frames = 0 returns 0 and writes nothing");
    lib.destroy(p);
}

/* Bypassed at unity level, the output is the input delayed by exactly the
 * latency, sample for sample, whatever the host's block sizes. */
static void check_bypass_delay(void)
{
    const int32_t rate = 44100, channels = 2, frames = 20000;
    static const int32_t blocks[] = {1, 777, 2048, 2049, 5000, 64};
    PcInstance* p = lib.create(rate, channels);
    check(p != NULL, "instance for the bypass check");
    if (!p)
        return;
    const int32_t latency = lib.latency(p);
    float* in = malloc(sizeof(float) * frames * channels);
    float* out = malloc(sizeof(float) * frames * channels);
    uint32_t seed = 12345u;
    for (int32_t i = 0; i < frames * channels; ++i) {
        seed = seed * 1664525u + 1013904223u;
        in[i] = (float)((double)(seed >> 8) / 16777216.0 - 0.5) * 1.6f; /* -0.8 .. 0.8 */
    }
    int status = 0;
    for (int32_t done = 0, b = 0; done < frames && status == 0; ++b) {
        int32_t n = blocks[b % (int32_t)(sizeof blocks / sizeof blocks[0])];
        if (n > frames - done)
            n = frames - done;
        status = lib.process(p, in + (size_t)done * channels, out + (size_t)done * channels, n, 7.0, 1, 1.0f);
        done += n;
    }
    check(status == 0, "bypassed processing returns 0");
    int32_t firstWrong = -1;
    for (int32_t f = 0; f < frames && firstWrong < 0; ++f)
        for (int32_t c = 0; c < channels; ++c) {
            const float expected = f < latency ? 0.0f : in[(size_t)(f - latency) * channels + c];
            if (out[(size_t)f * channels + c] != expected) {
                firstWrong = f;
                break;
            }
        }
    if (firstWrong >= 0)
        printf("  bypass: first mismatch at frame %d (latency %d)\n", (int)firstWrong, (int)latency);
    check(firstWrong < 0, "bypassed output equals the input delayed by the latency");
    lib.destroy(p);
    free(in);
    free(out);
}

/* A 440 Hz sine shifted by +7 semitones comes out at 440 * 2^(7/12) Hz at
 * about the input level, with the original frequency gone. */
static void check_mono_shift(void)
{
    const int32_t rate = 48000, frames = 2 * 48000;
    const double hz[1] = {440.0};
    const double expected = 440.0 * pow(2.0, 7.0 / 12.0);
    float* out = run_tones(rate, 1, hz, frames, 1000, 7.0);
    check(out != NULL, "mono +7 semitones runs");
    if (!out)
        return;
    const int n = rate / 2; /* the last half second */
    const float* tail = out + (frames - n);
    const double f = peak_frequency(tail, n, 1, rate, 100.0, 2000.0);
    const double level = rms_of(tail, n, 1) / (0.5 / sqrt(2.0));
    const double residue = magnitude_at(tail, n, 1, rate, 440.0) / magnitude_at(tail, n, 1, rate, f);
    printf("  mono +7: %.3f Hz (expected %.3f, %+.2f cents), level %.2f dB, 440 Hz at %.1f dB\n", f, expected,
           cents(f, expected), 20.0 * log10(level), 20.0 * log10(residue));
    check(fabs(cents(f, expected)) < 5.0, "mono +7 semitones: output at 440 * 2^(7/12) Hz");
    check(level > 0.7 && level < 1.4, "mono +7 semitones: output level within 3 dB of input");
    check(residue < 0.01, "mono +7 semitones: 440 Hz at least 40 dB below the shifted tone");
    int bounded = 1;
    for (int32_t i = 0; i < frames; ++i)
        bounded &= isfinite(out[i]) && fabsf(out[i]) <= 1.0f;
    check(bounded, "mono output finite and within -1 .. 1");
    free(out);
}

/* Stereo with a different tone per channel: each channel is shifted on its
 * own, and the channels are neither swapped nor mixed. */
static void check_stereo_shift(void)
{
    const int32_t rate = 44100, frames = 2 * 44100;
    const double hz[2] = {440.0, 554.365};
    float* out = run_tones(rate, 2, hz, frames, 512, 7.0);
    check(out != NULL, "stereo +7 semitones runs");
    if (!out)
        return;
    const int n = rate / 2;
    const double ratio = pow(2.0, 7.0 / 12.0);
    for (int c = 0; c < 2; ++c) {
        const float* tail = out + (size_t)(frames - n) * 2 + c;
        const double expected = hz[c] * ratio;
        const double other = hz[1 - c] * ratio;
        const double f = peak_frequency(tail, n, 2, rate, 100.0, 2000.0);
        const double leak = magnitude_at(tail, n, 2, rate, other) / magnitude_at(tail, n, 2, rate, f);
        printf("  stereo +7, channel %d: %.3f Hz (expected %.3f, %+.2f cents), other channel's "
               "tone at %.1f dB\n",
               c, f, expected, cents(f, expected), 20.0 * log10(leak));
        char what[96];
        snprintf(what, sizeof what, "stereo channel %d shifted to %.2f Hz", c, expected);
        check(fabs(cents(f, expected)) < 5.0, what);
        snprintf(what, sizeof what, "stereo channel %d free of the other channel's tone", c);
        check(leak < 0.01, what);
    }
    free(out);
}

/* The library must work from a thread the host creates after loading it
 * (thread attach and detach reach DllMain). */
static DWORD WINAPI thread_body(LPVOID arg)
{
    int32_t* result = (int32_t*)arg;
    const double hz[1] = {1000.0};
    float* out = run_tones(16000, 1, hz, 16000, 256, -12.0);
    if (!out) {
        *result = -100;
        return 0;
    }
    const double f = peak_frequency(out + 8000, 8000, 1, 16000, 100.0, 2000.0);
    *result = fabs(cents(f, 500.0)) < 5.0 ? 1 : 0;
    free(out);
    return 0;
}

static void check_second_thread(void)
{
    int32_t result = 0;
    HANDLE thread = CreateThread(NULL, 0, thread_body, &result, 0, NULL);
    check(thread != NULL, "CreateThread");
    if (!thread)
        return;
    const DWORD wait = WaitForSingleObject(thread, 60000);
    CloseHandle(thread);
    check(wait == WAIT_OBJECT_0 && result == 1, "a second thread shifts 1000 Hz down an octave to 500 Hz");
}

static void check_unload_and_reload(void)
{
    check(FreeLibrary(lib.module) != 0, "FreeLibrary");
    check(GetModuleHandleA("Sorvane.dll") == NULL, "Sorvane.dll is unloaded after FreeLibrary");
    check(load_library(), "Sorvane.dll loads again");
    if (!lib.module)
        return;
    PcInstance* p = lib.create(48000, 1);
    check(p != NULL && lib.latency(p) == 7680, "reloaded DLL creates working instances");
    lib.destroy(p);
}

int main(void)
{
    /* No error dialogs: a failed load must report here, not wait for a click. */
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    if (!load_library()) {
        printf("0 passed, 1 failed\n");
        return 1;
    }
    check_version_resource();
    check_creation_and_latency();
    check_bad_arguments();
    check_bypass_delay();
    check_mono_shift();
    check_stereo_shift();
    check_second_thread();
    check_unload_and_reload();
    if (lib.module)
        FreeLibrary(lib.module);
    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
