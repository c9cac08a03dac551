/* Cross-platform agreement of the library: the same program, built once for
 * Windows against Sorvane.dll and once natively against the Linux shared
 * library, renders the same deterministic material and the native build
 * compares both renderings.
 *
 *   agreement render FILE     render every case and write the result
 *   agreement compare FILE    render here, read FILE, compare, report
 *
 * Sample-exact agreement is not required: the two C runtimes' float sine and
 * cosine may differ in the last bit, and the engine carries phases from step
 * to step, so such differences grow into slow phase drift. What must agree is
 * the sound: the same latency, the same level (within 0.1 dB) and magnitude
 * spectrograms that differ by less than -40 dB of the signal. The comparison
 * also reports whether the renderings happen to be bit-identical.
 *
 * Measured between this machine's Linux build and the Windows build under
 * Wine, the distance is -60 dB or lower. For scale: a pitch ratio 10 cents
 * off gives about -15 dB, swapped stereo channels about +1.5 dB, and an
 * output 1 % louder -40 dB. */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sorvane.h"

static const double kPi = 3.14159265358979323846;

typedef struct {
    const char* name;
    int32_t rate, channels, seconds, block;
    double semitones;
} Case;

/* Harmonic tones with vibrato and a chirp, pitch up and down, mono and
 * stereo, at three rates, in host block sizes that do not match the chunk.
 *
 * The material is tonal on purpose. For noise the engine's output is not
 * determined by magnitudes alone: once the phases have drifted apart, the
 * noise bins of the two renderings interfere differently, and their fine
 * magnitude structure differs by about the noise's own level. Adding noise
 * 26 dB below the tones moves the spectrogram distance from -60 dB or lower
 * to -37 .. -42 dB, with both builds working the same way. */
static const Case kCases[] = {
    {"stereo 44100 Hz, +7 semitones", 44100, 2, 4, 1000, 7.0},
    {"mono 48000 Hz, -5 semitones", 48000, 1, 4, 333, -5.0},
    {"stereo 32000 Hz, +12 semitones", 32000, 2, 3, 4096, 12.0},
};
enum { kCaseCount = sizeof kCases / sizeof kCases[0] };

/* sin(x) from range reduction and a Taylor series: nothing but IEEE double
 * additions, multiplications and a floor, so both builds compute the same
 * bits (the C runtimes' own sin() may differ in the last bit). */
static double exact_sin(double x)
{
    x -= 2.0 * kPi * floor(x / (2.0 * kPi) + 0.5); /* -pi .. pi */
    const double x2 = x * x;
    double term = x, sum = x;
    for (int k = 1; k < 16; ++k) {
        term *= -x2 / ((2.0 * k) * (2.0 * k + 1.0));
        sum += term;
    }
    return sum;
}

/* A deterministic test signal, rounded once to float, so that both builds
 * feed the library identical samples. */
static void make_input(const Case* c, float* x, int32_t frames)
{
    for (int32_t f = 0; f < frames; ++f) {
        const double t = (double)f / c->rate;
        for (int32_t ch = 0; ch < c->channels; ++ch) {
            const double f0 = ch == 0 ? 196.0 : 261.63;
            /* 1 % vibrato at 5 Hz: phase of f0 * (1 + 0.01 sin(2 pi 5 t)). */
            const double phase = 2.0 * kPi * f0 * t - 0.002 * f0 * exact_sin(2.0 * kPi * 5.0 * t + 0.5 * kPi);
            double v = 0.0;
            for (int k = 1; k <= 6; ++k)
                v += 0.12 / k * exact_sin(k * phase + k);
            const double chirp = 300.0 + 450.0 * t / c->seconds; /* sweeps 300 .. 1200 Hz */
            v += 0.08 * exact_sin(2.0 * kPi * chirp * t);
            x[(size_t)f * c->channels + ch] = (float)v;
        }
    }
}

/* Renders one case; returns the latency, or -1 on failure. */
static int32_t render_case(const Case* c, float* out)
{
    const int32_t frames = c->rate * c->seconds;
    float* in = malloc(sizeof(float) * (size_t)frames * c->channels);
    PcInstance* p = pc_create(c->rate, c->channels);
    int32_t latency = -1;
    if (in && p) {
        make_input(c, in, frames);
        int status = 0;
        for (int32_t done = 0; done < frames && status == 0; done += c->block) {
            const int32_t n = frames - done < c->block ? frames - done : c->block;
            status = pc_process(p, in + (size_t)done * c->channels, out + (size_t)done * c->channels, n, c->semitones,
                                0, 1.0f);
        }
        if (status == 0)
            latency = pc_latency(p);
    }
    pc_destroy(p);
    free(in);
    return latency;
}

/* ---- spectrogram ---------------------------------------------------------- */

enum { kFftSize = 2048, kHop = 512 };

/* In-place iterative radix-2 FFT of kFftSize points. */
static void fft(double* re, double* im)
{
    static double cosTable[kFftSize / 2], sinTable[kFftSize / 2];
    static int tablesReady;
    if (!tablesReady) {
        for (int k = 0; k < kFftSize / 2; ++k) {
            cosTable[k] = cos(2.0 * kPi * k / kFftSize);
            sinTable[k] = -sin(2.0 * kPi * k / kFftSize);
        }
        tablesReady = 1;
    }
    const int n = kFftSize;
    for (int i = 1, j = 0; i < n; ++i) {
        int bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j) {
            double t = re[i];
            re[i] = re[j];
            re[j] = t;
            t = im[i];
            im[i] = im[j];
            im[j] = t;
        }
    }
    for (int len = 2; len <= n; len <<= 1) {
        const int stride = n / len;
        for (int i = 0; i < n; i += len)
            for (int k = 0; k < len / 2; ++k) {
                const double wr = cosTable[k * stride], wi = sinTable[k * stride];
                double *ur = &re[i + k], *ui = &im[i + k];
                double *vr = &re[i + k + len / 2], *vi = &im[i + k + len / 2];
                const double tr = *vr * wr - *vi * wi, ti = *vr * wi + *vi * wr;
                *vr = *ur - tr;
                *vi = *ui - ti;
                *ur += tr;
                *ui += ti;
            }
    }
}

/* Distance between the Hann-windowed magnitude spectrograms of two
 * channels: sum of squared magnitude differences over the energy of a, in
 * dB. Frames start at `first`. */
static double spectrogram_distance_db(const float* a, const float* b, int32_t frames, int32_t channels, int32_t ch,
                                      int32_t first)
{
    static double ar[kFftSize], ai[kFftSize], br[kFftSize], bi[kFftSize];
    double diff = 0.0, energy = 0.0;
    for (int32_t start = first; start + kFftSize <= frames; start += kHop) {
        for (int i = 0; i < kFftSize; ++i) {
            const double w = 0.5 - 0.5 * cos(2.0 * kPi * i / kFftSize);
            const size_t k = (size_t)(start + i) * channels + ch;
            ar[i] = w * a[k];
            ai[i] = 0.0;
            br[i] = w * b[k];
            bi[i] = 0.0;
        }
        fft(ar, ai);
        fft(br, bi);
        for (int i = 0; i <= kFftSize / 2; ++i) {
            const double ma = hypot(ar[i], ai[i]), mb = hypot(br[i], bi[i]);
            diff += (ma - mb) * (ma - mb);
            energy += ma * ma;
        }
    }
    return 10.0 * log10(diff / (energy > 0.0 ? energy : 1e-300) + 1e-300);
}

static double rms_db(const float* x, int32_t frames, int32_t channels, int32_t ch, int32_t first)
{
    double s = 0.0;
    for (int32_t f = first; f < frames; ++f) {
        const double v = x[(size_t)f * channels + ch];
        s += v * v;
    }
    return 10.0 * log10(s / (frames - first) + 1e-300);
}

/* ---- file format: per case, int32 latency then the interleaved floats ---- */

static int render_all(const char* path)
{
    FILE* file = fopen(path, "wb");
    if (!file) {
        fprintf(stderr, "cannot write %s\n", path);
        return 1;
    }
    int ok = 1;
    for (int i = 0; i < kCaseCount && ok; ++i) {
        const Case* c = &kCases[i];
        const size_t samples = (size_t)c->rate * c->seconds * c->channels;
        float* out = malloc(sizeof(float) * samples);
        const int32_t latency = out ? render_case(c, out) : -1;
        ok = latency > 0 && fwrite(&latency, sizeof latency, 1, file) == 1 &&
             fwrite(out, sizeof(float), samples, file) == samples;
        free(out);
    }
    ok = fclose(file) == 0 && ok;
    printf(ok ? "rendered %d cases\n" : "rendering failed\n", kCaseCount);
    return ok ? 0 : 1;
}

static int compare_all(const char* path)
{
    FILE* file = fopen(path, "rb");
    if (!file) {
        fprintf(stderr, "cannot read %s\n", path);
        return 1;
    }
    int failures = 0;
    for (int i = 0; i < kCaseCount; ++i) {
        const Case* c = &kCases[i];
        const int32_t frames = c->rate * c->seconds;
        const size_t samples = (size_t)frames * c->channels;
        float* here = malloc(sizeof(float) * samples);
        float* there = malloc(sizeof(float) * samples);
        int32_t theirLatency = 0;
        if (!here || !there || fread(&theirLatency, sizeof theirLatency, 1, file) != 1 ||
            fread(there, sizeof(float), samples, file) != samples) {
            printf("FAIL %s: the other rendering is missing or short\n", c->name);
            free(here);
            free(there);
            fclose(file);
            return 1;
        }
        const int32_t latency = render_case(c, here);
        size_t differing = 0;
        double maxDiff = 0.0;
        for (size_t k = 0; k < samples; ++k) {
            const double d = fabs((double)here[k] - there[k]);
            differing += here[k] != there[k] || memcmp(&here[k], &there[k], sizeof(float)) != 0;
            if (d > maxDiff)
                maxDiff = d;
        }
        printf("%s: latency %d / %d, %s", c->name, (int)latency, (int)theirLatency,
               differing == 0 ? "bit-identical" : "not bit-identical");
        if (differing)
            printf(" (%zu of %zu samples differ, largest difference %.3g)", differing, samples, maxDiff);
        printf("\n");
        int ok = latency > 0 && latency == theirLatency;
        /* Measured after the latency and the 25 ms fade-in, where both
         * renderings carry processed signal. */
        const int32_t first = latency > 0 ? latency + c->rate / 40 : 0;
        for (int32_t ch = 0; ch < c->channels && first < frames; ++ch) {
            const double levelHere = rms_db(here, frames, c->channels, ch, first);
            const double levelThere = rms_db(there, frames, c->channels, ch, first);
            const double distance = spectrogram_distance_db(here, there, frames, c->channels, ch, first);
            printf("  channel %d: level %.3f dB / %.3f dB, spectrogram distance %.1f dB\n", (int)ch, levelHere,
                   levelThere, distance);
            ok = ok && levelHere > -40.0 && fabs(levelHere - levelThere) < 0.1 && distance < -40.0;
        }
        if (!ok) {
            printf("FAIL %s\n", c->name);
            ++failures;
        }
        free(here);
        free(there);
    }
    fclose(file);
    printf("%d passed, %d failed\n", kCaseCount - failures, failures);
    return failures ? 1 : 0;
}

int main(int argc, char** argv)
{
    if (argc == 3 && strcmp(argv[1], "render") == 0)
        return render_all(argv[2]);
    if (argc == 3 && strcmp(argv[1], "compare") == 0)
        return compare_all(argv[2]);
    fprintf(stderr, "usage: %s render|compare FILE\n", argv[0]);
    return 2;
}
