/* A minimal host: creates instances, reports their latency, and streams a
 * generated tone through one of them in host-sized blocks. Uses only the
 * public header. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include "sorvane.h"

enum { BLOCK = 512 };

static int run(int32_t rate, double semitones, int32_t bypass)
{
    PcInstance* shifter = pc_create(rate, 2);
    if (!shifter) {
        fprintf(stderr, "could not create a stereo instance at %d Hz\n", (int)rate);
        return 1;
    }
    const int32_t latency = pc_latency(shifter);
    printf("%6d Hz stereo: latency %d frames (%.1f ms)\n", (int)rate, (int)latency, 1000.0 * latency / rate);

    /* Two seconds of a 440 Hz tone, left and right. */
    static float in[BLOCK * 2], out[BLOCK * 2];
    const int32_t total = 2 * rate;
    double peak = 0.0, phase = 0.0;
    for (int32_t done = 0; done < total; done += BLOCK) {
        for (int f = 0; f < BLOCK; ++f) {
            const float s = (float)(0.5 * sin(phase));
            phase += 2.0 * 3.14159265358979323846 * 440.0 / rate;
            in[2 * f] = s;
            in[2 * f + 1] = s;
        }
        if (pc_process(shifter, in, out, BLOCK, semitones, bypass, 1.0f) != SORVANE_OK) {
            fprintf(stderr, "pc_process failed\n");
            pc_destroy(shifter);
            return 1;
        }
        for (int i = 0; i < 2 * BLOCK; ++i)
            if (fabs(out[i]) > peak)
                peak = fabs(out[i]);
    }
    printf("        %s, %+.1f semitones: output peak %.3f after %.1f s\n", bypass ? "bypassed" : "processed", semitones,
           peak, (double)total / rate);
    pc_destroy(shifter);
    return 0;
}

int main(void)
{
    int failures = 0;
    failures += run(44100, 0.0, 1);
    failures += run(48000, 0.0, 1);
    failures += run(48000, 7.0, 0);
    return failures ? EXIT_FAILURE : EXIT_SUCCESS;
}
