// The vocoder object behind the opaque handle of vocoder.h.
//
// A plain structure holding one streaming pitch shifter: input and output
// rings, the window, the transform buffers and plans, the per-bin memory of
// the previous frame, the settings and the counters. Everything is allocated
// in the constructor; process, reset and the frame allocate nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vocoder.h"

// FFTW plan handle, kept opaque here so that users of this header do not
// need fftw3.h.
struct fftwf_plan_s;

struct VocoderComplex {
    float re;
    float im;
};

struct Vocoder {
    // Largest window the object builds; requests beyond it are limited to it.
    static constexpr std::uint64_t max_window_length = std::uint64_t(1) << 20;
    static constexpr std::uint64_t min_window_length = 256;

    Vocoder(double sample_rate, std::size_t requested_window_length);
    ~Vocoder();
    Vocoder(const Vocoder&) = delete;
    Vocoder& operator=(const Vocoder&) = delete;

    // Streams min(input_length, output_length) samples.
    void process(const float* input, std::size_t input_length, float* output,
                 std::size_t output_length);
    // Back to the start of a stream; the counter restarts at stagger_offset.
    void reset();
    // One spectral frame over the last N inputs, oldest at ring position s.
    void process_frame(std::uint64_t s);

    // Lifter cutoff in quefrency samples for the current mode and rate.
    std::int64_t lifter_cutoff() const;

    // Window length chosen for a sample rate (power of two, at least 2048).
    static std::uint64_t window_length_for_rate(double sample_rate);
    // Window length the constructor builds for a request.
    static std::uint64_t window_length_for_request(std::size_t requested);
    // Lifter gain g at quefrency q (0 .. F/2) for cutoff c.
    static float lifter_gain(std::int64_t q, std::int64_t c);
    // Gain of a region whose peak at f bins moves to ratio x f bins.
    static float envelope_gain(const float* envelope, std::uint64_t bins, float ratio, float f);
    // Phase brought into [-pi, pi).
    static float wrap(float a);
    // roundf: the nearest integer, halves away from zero.
    static float round_half_away(float x);

    // Sizes.
    std::uint64_t window_length = 0;  // N
    std::uint64_t fft_length = 0;     // F = 2N
    std::uint64_t hop = 0;            // H = N/4
    std::uint64_t bins = 0;           // B = N + 1

    // Streaming state.
    float* input_ring = nullptr;   // N
    float* output_ring = nullptr;  // N
    std::uint64_t sample_counter = 0;
    std::uint64_t stagger_offset = 0;

    float* window = nullptr;                     // N
    float* time_buffer = nullptr;                // F
    VocoderComplex* spectrum = nullptr;           // B
    // Spectrum of the previous frame. Phases are taken (atan2f) only at the
    // bins where a frame reads them, its peaks, from these two spectra; the
    // two arrays are exchanged after every frame.
    VocoderComplex* previous_spectrum = nullptr;  // B
    // Phases taken in this frame and the previous one, each valid only where
    // its stamp holds that frame's number, so that a peak that stays on its
    // bin reads its previous phase instead of taking it again. Exchanged
    // after every frame like the spectra.
    float* phase = nullptr;                       // B
    float* previous_phase = nullptr;              // B
    std::uint64_t* phase_stamp = nullptr;         // B
    std::uint64_t* previous_phase_stamp = nullptr;  // B
    // Frames run since construction, numbering them for the stamps; starts
    // at 1 so that the zeroed stamps match no frame.
    std::uint64_t frame_number = 1;
    VocoderComplex* shifted_spectrum = nullptr;   // B
    VocoderComplex* cepstrum = nullptr;           // B
    float* magnitude = nullptr;                   // B
    float* rotation = nullptr;                   // B (+ 3 of padding)
    float* previous_rotation = nullptr;          // B (+ 3 of padding)
    float* envelope = nullptr;                   // B
    float* log_magnitude = nullptr;              // B
    std::uint64_t* peaks = nullptr;              // B
    // Per-peak values of one frame, indexed like peaks: the frame works
    // through its peaks in passes (regions, phases, arithmetic four peaks at
    // a time, library calls, shifting) instead of one peak at a time.
    std::uint64_t* peak_end = nullptr;           // B: last bin of the region
    float* peak_bin = nullptr;                   // B: the peak's bin as a float
    float* peak_now = nullptr;                   // B: phase in this frame
    float* peak_before = nullptr;                // B: phase in the previous frame
    float* peak_rotation_before = nullptr;       // B: previous rotation at the peak
    float* peak_rotation = nullptr;              // B: r
    float* peak_gain_exponent = nullptr;         // B: natural log of the gain
    std::int32_t* peak_shift = nullptr;          // B
    std::uint32_t* peak_miss = nullptr;          // B: peaks without a kept phase

    fftwf_plan_s* forward_fft = nullptr;  // real to complex, length F
    fftwf_plan_s* inverse_fft = nullptr;  // complex to real, length F
    // FFTW's execute functions need no work space: both stay empty.
    VocoderComplex* forward_scratch = nullptr;
    VocoderComplex* inverse_scratch = nullptr;
    std::size_t forward_scratch_length = 0;
    std::size_t inverse_scratch_length = 0;

    // The processor runs AVX code: loops that have an AVX version use it
    // (with identical results).
    bool use_avx = false;

    double sample_rate = 0.0;
    float ratio = 1.0f;
    bool fixed_lifter = false;
    float previous_hfc = 0.0f;
    bool has_previous = false;

    // Unnormalised transforms of length F on the object's plans.
    void forward_transform(float* in, VocoderComplex* out);
    void inverse_transform(VocoderComplex* in, float* out);
};
