/*
 * sorvane.h - real-time pitch shifter, plain C interface.
 *
 * One instance serves one audio stream. The host creates it with the
 * stream's sample rate and channel count, hands it blocks of interleaved
 * 32-bit float samples of any length, and receives blocks of the same length
 * in which the pitch is moved by up to 12 semitones up or down while the
 * duration stays the same. The processed signal lags the input by a fixed
 * number of frames that pc_latency() reports.
 *
 * Units: counts are frames (one sample per channel), pitch is in semitones,
 * levels are linear gains.
 */
#ifndef SORVANE_H
#define SORVANE_H

#include <stdint.h>

#define SORVANE_VERSION_MAJOR 1
#define SORVANE_VERSION_MINOR 0
#define SORVANE_VERSION_PATCH 0
#define SORVANE_VERSION_STRING "1.0.0"

/* Limits of the interface: pc_create accepts sample rates from
 * SORVANE_MIN_SAMPLE_RATE to SORVANE_MAX_SAMPLE_RATE Hz and channel counts
 * from SORVANE_MIN_CHANNELS to SORVANE_MAX_CHANNELS, both inclusive;
 * pc_process clamps the pitch change to -SORVANE_MAX_SEMITONES ..
 * SORVANE_MAX_SEMITONES semitones. */
#define SORVANE_MIN_SAMPLE_RATE 8000
#define SORVANE_MAX_SAMPLE_RATE 192000
#define SORVANE_MIN_CHANNELS 1
#define SORVANE_MAX_CHANNELS 2
#define SORVANE_MAX_SEMITONES 12.0

/* Input magnitude: samples are expected within -1 .. 1, and every finite
 * sample up to SORVANE_INPUT_LIMIT in magnitude is processed as it is (the
 * output is clamped to -1 .. 1 as always). Beyond it the engine's spectral
 * sums can overflow single precision; a 10 ms analysis step whose sums
 * overflow is output as silence. (Measured: a constant input, the worst
 * case, first silences output at 1.6e9, at 192 kHz; no signal within a
 * given magnitude has a spectral peak more than 1.05 times a constant's.) */
#define SORVANE_INPUT_LIMIT 1.0e9

/* Results of pc_process: SORVANE_OK when the block was processed,
 * SORVANE_ERROR_ARGUMENT when an argument was refused (nothing was done),
 * SORVANE_ERROR_ENGINE when the engine failed inside. */
#define SORVANE_OK 0
#define SORVANE_ERROR_ARGUMENT (-1)
#define SORVANE_ERROR_ENGINE (-2)

/* SORVANE_API marks the four exported functions. Define SORVANE_STATIC when
 * linking the library statically. */
#if defined(SORVANE_STATIC)
#  define SORVANE_API
#elif defined(_WIN32) || defined(__CYGWIN__)
#  if defined(SORVANE_BUILDING)
#    define SORVANE_API __declspec(dllexport)
#  else
#    define SORVANE_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__) && __GNUC__ >= 4
#  define SORVANE_API __attribute__((visibility("default")))
#else
#  define SORVANE_API
#endif

/* The C calling convention of the platform, spelled out for 32-bit Windows. */
#if defined(_WIN32) && !defined(_WIN64)
#  define SORVANE_CALL __cdecl
#else
#  define SORVANE_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque handle of one pitch-shifter instance. */
typedef struct PcInstance PcInstance;

/*
 * Creates an instance for one stream.
 *
 * sampleRate: 8000 to 192000 Hz inclusive (SORVANE_MIN_SAMPLE_RATE ..
 * SORVANE_MAX_SAMPLE_RATE). channels: 1 (mono) or 2 (stereo, interleaved
 * left, right), SORVANE_MIN_CHANNELS .. SORVANE_MAX_CHANNELS.
 *
 * Returns a new instance, or NULL when an argument is out of range or memory
 * runs out (nothing is leaked then). All memory the instance will ever use is
 * allocated here; processing never allocates.
 *
 * Thread safety: may be called from any thread.
 */
SORVANE_API PcInstance* SORVANE_CALL pc_create(int32_t sampleRate, int32_t channels);

/*
 * Destroys an instance and frees its memory. NULL is ignored. The handle must
 * not be used afterwards, nor concurrently with this call.
 */
SORVANE_API void SORVANE_CALL pc_destroy(PcInstance* instance);

/*
 * Returns the instance's latency in frames: the delay from an input frame to
 * the output frame that carries it, on both the processed and the dry path.
 * It is floor(0.16 * sampleRate): 7056 at 44100 Hz, 7680 at 48000 Hz. The
 * value never changes for an instance. Returns 0 for NULL.
 *
 * A host that wants processed output aligned with its input discards the
 * first pc_latency() output frames and flushes the end with as many frames
 * of silence.
 */
SORVANE_API int32_t SORVANE_CALL pc_latency(const PcInstance* instance);

/*
 * Processes one block of frames * channels interleaved samples.
 *
 * input:     frames * channels samples, read only. Infinite and NaN samples
 *            are treated as 0; samples beyond SORVANE_INPUT_LIMIT in
 *            magnitude can silence stretches of the output (see there).
 * output:    frames * channels samples, written. May be the same buffer as
 *            input (in-place processing); any other overlap is not allowed.
 * frames:    block length in frames, 0 or more; any length is accepted.
 * semitones: pitch change, positive is up; clamped to -12 .. 12
 *            (-SORVANE_MAX_SEMITONES .. SORVANE_MAX_SEMITONES). A value
 *            whose magnitude is below 1e-5 switches the effect off like
 *            bypass does.
 * bypass:    non-zero switches the effect off: the output becomes the input
 *            delayed by pc_latency() frames.
 * level:     output gain, clamped to 0 .. 1 (1 is unity).
 *
 * Switching the effect on or off cross-fades between processed and delayed
 * dry signal over 25 ms; a new level is reached by a linear ramp of at most
 * 25 ms for the full range. Both start from 0 on a new instance, so its first
 * 25 ms fade in from silence. A new pitch takes effect at once, for the
 * blocks analysed from this call on; since each block is heard centred half
 * a latency after its analysis, the change is heard in the output
 * pc_latency() / 2 frames after the call.
 *
 * Every output sample is finite and within -1 .. 1.
 *
 * Returns SORVANE_OK (0) on success; SORVANE_ERROR_ARGUMENT (-1) when
 * instance, input or output is NULL, frames is negative, or semitones or
 * level is infinite or NaN (the instance is then unchanged and nothing is
 * written); SORVANE_ERROR_ENGINE (-2) when the engine failed inside. A call
 * is processed in chunks of at most 2048 frames cut from its start; on
 * SORVANE_ERROR_ENGINE the output of the chunks before the failing one is
 * written, that of the failing chunk and of later ones is not.
 *
 * Does not allocate, lock, start threads or do I/O, and returns with the
 * calling thread's floating-point modes as it found them. Thread safety: one
 * instance must not be used from two threads at once; different instances
 * may be used from different threads concurrently.
 */
SORVANE_API int32_t SORVANE_CALL pc_process(PcInstance* instance, const float* input, float* output, int32_t frames,
                                            double semitones, int32_t bypass, float level);

#ifdef __cplusplus
}
#endif

#endif /* SORVANE_H */
