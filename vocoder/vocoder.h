/*
 * Vellora phase vocoder: a streaming pitch shifter for one mono channel.
 *
 * The engine reaches it only through these functions on an opaque handle.
 * No function throws; every function accepts a null handle and then does
 * nothing harmful (see each function).
 *
 * vocoder_process, vocoder_reset, vocoder_set_stagger, vocoder_set_ratio,
 * vocoder_set_mode and vocoder_latency allocate, free and lock nothing and
 * may run on the audio thread. vocoder_create and vocoder_destroy allocate
 * and free and belong on the message thread. One handle is used by one
 * thread at a time; different handles are independent.
 */
#ifndef VELLORA_VOCODER_H
#define VELLORA_VOCODER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque vocoder object. */
typedef struct Vocoder Vocoder;

/* Builds a vocoder for the sample rate, with ratio 1, mode 0, stagger 0.
   The window length is the smallest power of two of at least 2048 samples
   covering 42 ms at this rate. A rate of 0, negative or not a number gives
   2048. Never returns null (out of memory ends the process). */
Vocoder* vocoder_create(double sample_rate);

/* Frees the vocoder with its buffers and transform plans. Null: nothing. */
void vocoder_destroy(Vocoder* handle);

/* Returns the stream to its start; ratio, mode and stagger are kept. */
void vocoder_reset(Vocoder* handle);

/* Latency in samples: window length - 1. Null: 0. */
int32_t vocoder_latency(const Vocoder* handle);

/* Streams n samples from input to output (separate arrays). n <= 0 or a
   null output: nothing happens. Null handle or null input: n zeros. */
void vocoder_process(Vocoder* handle, const float* input, float* output, int32_t n);

/* Spreads the spectral frames of `count` voices over the hop: voice
   `index` is offset by (index mod count) / count of a hop. Resets. */
void vocoder_set_stagger(Vocoder* handle, int32_t index, int32_t count);

/* The pitch ratios a vocoder takes. */
#define VOCODER_MIN_RATIO 0.25f
#define VOCODER_MAX_RATIO 4.0f

/* Pitch ratio, clamped to VOCODER_MIN_RATIO .. VOCODER_MAX_RATIO; infinite or
   NaN ratios are ignored. Takes effect from the next spectral frame. */
void vocoder_set_ratio(Vocoder* handle, float ratio);

/* Non-zero: envelope lifter of 0.2 ms quefrency; 0: half a 250 Hz period.
   Survives resets. */
void vocoder_set_mode(Vocoder* handle, int32_t on);

#ifdef __cplusplus
}
#endif

#endif /* VELLORA_VOCODER_H */
