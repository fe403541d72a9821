// The vocoder's transforms: FFTW plans owned one by one, made under one
// process-wide planner lock from the wisdom shipped with the source.
#pragma once

#include <cstdint>

// FFTW plan handle, kept opaque here so that users of this header do not
// need fftw3.h.
struct fftwf_plan_s;

struct VocoderComplex {
    float re;
    float im;
};

// One real transform plan of length F. Made and destroyed on the thread that
// constructs and destroys the vocoder (planning takes the planner lock);
// executed on the thread that streams, without a lock.
class FftPlan {
public:
    // Real to complex: F samples of in to the F/2 + 1 bins of out.
    static FftPlan forward(std::uint64_t F, float* in, VocoderComplex* out);
    // Complex to real: F/2 + 1 bins of in to F samples of out.
    static FftPlan inverse(std::uint64_t F, VocoderComplex* in, float* out);

    FftPlan() = default;
    ~FftPlan();
    FftPlan(const FftPlan&) = delete;
    FftPlan& operator=(const FftPlan&) = delete;
    FftPlan(FftPlan&& other) noexcept;
    FftPlan& operator=(FftPlan&& other) noexcept;

    // Unnormalised transforms on arrays aligned like the planned ones; the
    // plan's direction decides which of the two applies.
    void execute(float* in, VocoderComplex* out) const;
    void execute(VocoderComplex* in, float* out) const;

private:
    explicit FftPlan(fftwf_plan_s* plan) : plan_(plan) {}
    fftwf_plan_s* plan_ = nullptr;
};
