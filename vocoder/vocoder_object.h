// The vocoder object behind the opaque handle of vocoder.h.
//
// A plain structure holding one streaming pitch shifter: input and output
// rings, the window, the transform buffers and plans, the per-bin memory of
// the previous frame, the settings and the counters. Everything is allocated
// in the constructor (message thread); process, reset and the frame allocate
// nothing and run on the thread that streams (the audio thread).
//
// vocoder_object.cpp holds construction and streaming, vocoder_frame.cpp the
// spectral frame.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vocoder.h"
#include "vocoder_arrays.h"
#include "vocoder_fft.h"

struct Vocoder {
    // Largest window the object builds; requests beyond it are limited to it.
    static constexpr std::uint64_t max_window_length = std::uint64_t(1) << 20;
    static constexpr std::uint64_t min_window_length = 256;

    Vocoder(double sample_rate, std::size_t requested_window_length);
    Vocoder(const Vocoder&) = delete;
    Vocoder& operator=(const Vocoder&) = delete;

    // Streams min(input_length, output_length) samples.
    void process(const float* input, std::size_t input_length, float* output,
                 std::size_t output_length);
    // Back to the start of a stream; the counter restarts at stagger_offset.
    void reset();
    // One spectral frame over the last N inputs, oldest at ring position s:
    // the stages below, in their order.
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

    // Owner of every array below (declared first: made first, freed last).
    AlignedArrays arrays;

    // Streaming state.
    float* input_ring = nullptr;   // N
    float* output_ring = nullptr;  // N
    std::uint64_t sample_counter = 0;
    std::uint64_t stagger_offset = 0;

    float* window = nullptr;                    // N
    float* time_buffer = nullptr;               // F
    VocoderComplex* spectrum = nullptr;         // B
    // Spectrum of the previous frame. Phases are taken (atan2f) only at the
    // bins where a frame reads them, its peaks, from these two spectra; the
    // two arrays are exchanged after every frame.
    VocoderComplex* previous_spectrum = nullptr;  // B
    // Phases taken in this frame and the previous one, each valid only where
    // its stamp holds that frame's number, so that a peak that stays on its
    // bin reads its previous phase instead of taking it again. Exchanged
    // after every frame like the spectra.
    float* phase = nullptr;                          // B
    float* previous_phase = nullptr;                 // B
    std::uint64_t* phase_stamp = nullptr;            // B
    std::uint64_t* previous_phase_stamp = nullptr;   // B
    // Frames run since construction, numbering them for the stamps; starts
    // at 1 so that the zeroed stamps match no frame.
    std::uint64_t frame_number = 1;
    VocoderComplex* shifted_spectrum = nullptr;  // B
    VocoderComplex* cepstrum = nullptr;          // B
    float* magnitude = nullptr;                  // B
    float* rotation = nullptr;                   // B (+ 3 of padding)
    float* previous_rotation = nullptr;          // B (+ 3 of padding)
    float* envelope = nullptr;                   // B
    float* log_magnitude = nullptr;              // B
    std::uint64_t* peaks = nullptr;              // B
    // Per-peak values of one frame, indexed like peaks: the frame works
    // through its peaks in passes (regions, phases, arithmetic four peaks at
    // a time, library calls, shifting) instead of one peak at a time.
    std::uint64_t* peak_end = nullptr;        // B: last bin of the region
    float* peak_bin = nullptr;                // B: the peak's bin as a float
    float* peak_now = nullptr;                // B: phase in this frame
    float* peak_before = nullptr;             // B: phase in the previous frame
    float* peak_rotation_before = nullptr;    // B: previous rotation at the peak
    float* peak_rotation = nullptr;           // B: the region's rotation
    float* peak_gain_exponent = nullptr;      // B: natural log of the gain
    std::int32_t* peak_shift = nullptr;       // B
    std::uint32_t* peak_miss = nullptr;       // B: peaks without a kept phase

    FftPlan forward_fft;  // real to complex, length F
    FftPlan inverse_fft;  // complex to real, length F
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

    // Stages of process_frame (vocoder_frame.cpp).

    // What the analysis finds in a frame.
    struct FrameSummary {
        float energy = 0.0f;         // sum of the squared input samples
        float max_magnitude = 0.0f;  // largest magnitude (a NaN never wins)
        float hfc = 0.0f;            // high-frequency content: sum of k x m^2
    };
    // Windows the frame at ring position s into time_buffer (centre sample
    // at index 0, zeros between) and returns its energy.
    float window_frame(std::uint64_t s);
    // window_frame, the forward transform into spectrum, and the magnitudes.
    FrameSummary analyse(std::uint64_t s);
    // Fills magnitude from spectrum, and the summary's largest magnitude and hfc.
    void measure_magnitudes(FrameSummary& summary);
    // The onset test: a loud frame whose hfc jumps over the previous frame's.
    // Remembers the hfc for the next frame.
    bool detect_onset(const FrameSummary& summary);
    // Smoothed log envelope of magnitude into envelope: three cepstral
    // passes, each raising log_magnitude toward the previous pass's envelope.
    void estimate_envelope(float max_magnitude);
    void take_log_magnitudes();
    void lift_cepstrum(std::uint64_t cutoff, const float* taper, bool finite_logs);
    void raise_log_magnitudes();
    void keep_envelope();
    // Writes the peaks of magnitude (above a threshold relative to the
    // largest magnitude) into peaks and returns their count.
    std::uint64_t find_peaks(float max_magnitude);
    // peak_end of each peak: the lowest bin before the next peak.
    void find_regions(std::uint64_t count);
    // The peaks' bins, previous rotations and phases now and before.
    void take_peak_phases(std::uint64_t count);
    // True frequency of each peak, and from it its region's rotation, gain
    // and shift.
    void advance_peaks(std::uint64_t count, bool transient);
    // Every region's rotation into rotation, and its bins rotated, scaled and
    // shifted into shifted_spectrum.
    void shift_regions(std::uint64_t count);
    void fill_rotation(std::uint64_t start, std::uint64_t end, float r);
    void add_region(std::int64_t lo, std::int64_t hi, std::int64_t shift, float cg, float sg);
    // This frame's spectrum, phases and rotations become the previous ones.
    void end_frame();
    // The inverse transform of shifted_spectrum, windowed and added into the
    // output ring at position s.
    void synthesise(std::uint64_t s);
};
