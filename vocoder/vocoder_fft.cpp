#include "vocoder_fft.h"

#include <fftw3.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

namespace {

// FFTW's planner (plan creation and destruction) is not thread-safe; every
// vocoder in the process plans under this one mutex. Executing a plan is
// thread-safe and needs no lock.
std::mutex& planner_mutex() {
    static std::mutex m;
    return m;
}

// Plans for the transform lengths the vocoder uses, measured once and shipped
// with the source. With them loaded, FFTW answers an estimate request with
// these plans wherever the processor runs their code (and with its own
// estimate elsewhere): the plans, and with them the output, never depend on
// timing at run time.
const char kFftWisdom[] =
#include "fft_wisdom.inc"
    ;

// Loads the shipped plans once per process; called under planner_mutex().
void load_fft_wisdom() {
    static bool loaded = false;
    if (loaded) return;
    loaded = true;
    fftwf_import_wisdom_from_string(kFftWisdom);
}

// Plans come from the shipped wisdom or FFTW's estimate, never from timing:
// the same build on the same kind of processor always gets the same plans and
// so the same output, and planning is quick.
constexpr unsigned kPlanFlags = FFTW_ESTIMATE;

fftwf_plan checked(fftwf_plan plan) {
    if (plan == nullptr) std::abort();
    return plan;
}

}  // namespace

FftPlan FftPlan::forward(std::uint64_t F, float* in, VocoderComplex* out) {
    std::lock_guard<std::mutex> lock(planner_mutex());
    load_fft_wisdom();
    return FftPlan(checked(
        fftwf_plan_dft_r2c_1d(static_cast<int>(F), in, reinterpret_cast<fftwf_complex*>(out), kPlanFlags)));
}

FftPlan FftPlan::inverse(std::uint64_t F, VocoderComplex* in, float* out) {
    std::lock_guard<std::mutex> lock(planner_mutex());
    load_fft_wisdom();
    return FftPlan(checked(
        fftwf_plan_dft_c2r_1d(static_cast<int>(F), reinterpret_cast<fftwf_complex*>(in), out, kPlanFlags)));
}

FftPlan::~FftPlan() {
    if (plan_ == nullptr) return;
    std::lock_guard<std::mutex> lock(planner_mutex());
    fftwf_destroy_plan(plan_);
}

FftPlan::FftPlan(FftPlan&& other) noexcept : plan_(std::exchange(other.plan_, nullptr)) {}

FftPlan& FftPlan::operator=(FftPlan&& other) noexcept {
    std::swap(plan_, other.plan_);
    return *this;
}

void FftPlan::execute(float* in, VocoderComplex* out) const {
    fftwf_execute_dft_r2c(plan_, in, reinterpret_cast<fftwf_complex*>(out));
}

void FftPlan::execute(VocoderComplex* in, float* out) const {
    fftwf_execute_dft_c2r(plan_, reinterpret_cast<fftwf_complex*>(in), out);
}
