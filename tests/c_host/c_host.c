/* A plain C host that sees only the public header and links the shared
 * library: creation limits, latency, argument codes and the dry path. */
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "sorvane.h"

static int failures;

/* The do/while wrapper makes the macro one statement, so it stays intact under an unbraced for or
   if. A failed check only counts and the run goes on. */
#define CHECK(cond)                                                                                                    \
  do {                                                                                                                 \
    if (!(cond)) {                                                                                                     \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);                                         \
      ++failures;                                                                                                      \
    }                                                                                                                  \
  } while (0)

int main(void)
{
    enum { FRAMES = 3000 };
    static float in[FRAMES * 2], out[FRAMES * 2];
    PcInstance* p;
    int i;

    CHECK(pc_create(7999, 1) == NULL);
    CHECK(pc_create(44100, 3) == NULL);
    CHECK(pc_latency(NULL) == 0);
    pc_destroy(NULL);

    p = pc_create(8000, 2);
    CHECK(p != NULL);
    /* The remaining checks need an instance, so a failed creation ends the run here. */
    if (!p)
        return 1;
    /* 1280 frames at 8000 Hz is 0.16 s. */
    CHECK(pc_latency(p) == 1280);
    CHECK(pc_process(p, NULL, out, 1, 0.0, 0, 1.0f) == -1);
    CHECK(pc_process(p, in, out, -1, 0.0, 0, 1.0f) == -1);
    CHECK(pc_process(p, in, out, 1, NAN, 0, 1.0f) == -1);

    for (i = 0; i < FRAMES; ++i) {
        /* The channels differ in waveform and level, so swapped or mixed channels would fail the
           comparison below. */
        in[2 * i] = (float)(0.5 * sin(0.05 * i));
        in[2 * i + 1] = (float)(0.25 * cos(0.03 * i));
    }
    CHECK(pc_process(p, in, out, FRAMES, 0.0, 1, 1.0f) == 0);
    /* The dry path must return the input exactly, delayed by the latency: output frame 1280 holds
       input frame 0, and frame 2999 holds frame 1719. */
    for (i = 1280; i < FRAMES; ++i) {
        CHECK(out[2 * i] == in[2 * (i - 1280)]);
        CHECK(out[2 * i + 1] == in[2 * (i - 1280) + 1]);
        /* Caps the log, since a wrong delay could otherwise print up to 3440 messages. */
        if (failures > 10)
            break;
    }
    CHECK(pc_process(p, in, out, FRAMES, 7.0, 0, 1.0f) == 0);
    /* Covers both interleaved channels. A NaN sample fails too, because its comparison is false. */
    for (i = 0; i < 2 * FRAMES; ++i)
        CHECK(fabsf(out[i]) <= 1.0f);
    pc_destroy(p);

    printf("%s\n", failures ? "c host: FAILED" : "c host: all checks passed");
    return failures ? 1 : 0;
}
