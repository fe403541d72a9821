// Quality and speed of the phase vocoder, printed as a table.
//
// Quality: pitch error in cents of a 440 Hz sine and a 220 Hz band-limited
// sawtooth shifted by 0.8 and 1.25, measured by demodulating the steady
// output at the expected frequency and fitting the phase drift over a long
// window; signal-to-noise ratio of the shifted sine against the best-fitting
// sinusoid.
// Speed: CPU time per second of mono 44.1 kHz audio fed in 512-sample
// blocks, and the worst single block, for this vocoder and (when built
// with them) Rubber Band R3 and R2 in real-time mode with formants
// preserved, and SoundTouch; a hash of this vocoder's output, to compare
// two runs. Also the time vocoder_create takes.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vocoder.h"

#ifdef VOCODER_BENCH_RUBBERBAND
#include <rubberband/RubberBandStretcher.h>
#endif
#ifdef VOCODER_BENCH_SOUNDTOUCH
#include <SoundTouch.h>
#endif

namespace {

constexpr double kRate = 44100.0;
constexpr int kBlock = 512;

double thread_seconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

std::vector<float> make_sine(double f, std::size_t n, float amp = 0.5f) {
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = amp * float(std::sin(2.0 * M_PI * f * double(i) / kRate));
    return x;
}

// Band-limited sawtooth: harmonics below Nyquist with amplitudes 1/h.
std::vector<float> make_saw(double f, std::size_t n, float amp = 0.4f) {
    std::vector<double> acc(n, 0.0);
    for (int h = 1; h * f < kRate / 2; ++h) {
        const double w = 2.0 * M_PI * f * h / kRate;
        for (std::size_t i = 0; i < n; ++i) acc[i] += std::sin(w * double(i)) / h;
    }
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = amp * float(acc[i] * 2.0 / M_PI);
    return x;
}

std::vector<float> run_vocoder(const std::vector<float>& x, float ratio, int mode) {
    Vocoder* v = vocoder_create(kRate);
    vocoder_set_mode(v, mode);
    vocoder_set_ratio(v, ratio);
    std::vector<float> y(x.size());
    for (std::size_t i = 0; i < x.size(); i += kBlock) {
        const int n = int(std::min<std::size_t>(kBlock, x.size() - i));
        vocoder_process(v, x.data() + i, y.data() + i, n);
    }
    vocoder_destroy(v);
    return y;
}

// Frequency of the component near `expect` Hz in y[from, to): complex
// demodulation, Hann-weighted block sums, least-squares slope of the
// unwrapped phase.
double measure_frequency(const std::vector<float>& y, std::size_t from, std::size_t to, double expect) {
    const std::size_t L = 8192, step = 2048;
    std::vector<double> win(L);
    for (std::size_t i = 0; i < L; ++i) win[i] = 0.5 - 0.5 * std::cos(2.0 * M_PI * double(i) / double(L));
    std::vector<double> t, ph;
    double prev = 0.0, offset = 0.0;
    for (std::size_t b = from; b + L <= to; b += step) {
        std::complex<double> z = 0.0;
        for (std::size_t i = 0; i < L; ++i) {
            const double n = double(b + i);
            z += win[i] * double(y[b + i]) * std::polar(1.0, -2.0 * M_PI * expect * n / kRate);
        }
        double a = std::arg(z);
        if (!ph.empty()) {
            while (a + offset - prev > M_PI) offset -= 2.0 * M_PI;
            while (a + offset - prev < -M_PI) offset += 2.0 * M_PI;
        }
        prev = a + offset;
        ph.push_back(prev);
        t.push_back(double(b) + double(L) / 2.0);
    }
    const double n = double(t.size());
    double st = 0, sp = 0, stt = 0, stp = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        st += t[i];
        sp += ph[i];
        stt += t[i] * t[i];
        stp += t[i] * ph[i];
    }
    const double slope = (n * stp - st * sp) / (n * stt - st * st);  // radians per sample
    return expect + slope * kRate / (2.0 * M_PI);
}

// Signal-to-noise ratio of y[from, to) against its best-fitting sinusoid at f.
double sine_snr_db(const std::vector<float>& y, std::size_t from, std::size_t to, double f) {
    // Least squares for a cos + b sin, with the normal equations solved exactly.
    double cc = 0, ss = 0, cs = 0, yc = 0, ys = 0;
    for (std::size_t i = from; i < to; ++i) {
        const double w = 2.0 * M_PI * f * double(i) / kRate;
        const double c = std::cos(w), s = std::sin(w);
        cc += c * c; ss += s * s; cs += c * s;
        yc += y[i] * c; ys += y[i] * s;
    }
    const double det = cc * ss - cs * cs;
    const double a = (yc * ss - ys * cs) / det, b = (ys * cc - yc * cs) / det;
    double sig = 0, err = 0;
    for (std::size_t i = from; i < to; ++i) {
        const double w = 2.0 * M_PI * f * double(i) / kRate;
        const double fit = a * std::cos(w) + b * std::sin(w);
        sig += fit * fit;
        err += (y[i] - fit) * (y[i] - fit);
    }
    return 10.0 * std::log10(sig / err);
}

void quality() {
    std::printf("Quality (44.1 kHz, N = 2048, output window 2 s .. 14 s)\n");
    std::printf("%-26s %6s %5s %10s %12s %12s %9s\n", "signal", "ratio", "mode", "target Hz", "measured Hz",
                "error cents", "SNR dB");
    const std::size_t n = std::size_t(14.0 * kRate);
    const std::size_t from = std::size_t(2.0 * kRate);
    struct Sig { const char* name; double f; bool saw; };
    const Sig sigs[] = {{"sine 440 Hz", 440.0, false}, {"band-limited saw 220 Hz", 220.0, true}};
    for (const auto& s : sigs) {
        const auto x = s.saw ? make_saw(s.f, n) : make_sine(s.f, n);
        for (float ratio : {0.8f, 1.25f}) {
            for (int mode : {1, 0}) {
                const auto y = run_vocoder(x, ratio, mode);
                const double target = s.f * double(ratio);
                const double measured = measure_frequency(y, from, n, target);
                const double cents = 1200.0 * std::log2(measured / target);
                char snr[32] = "-";
                if (!s.saw) std::snprintf(snr, sizeof snr, "%9.1f", sine_snr_db(y, from, n, measured));
                std::printf("%-26s %6.2f %5d %10.2f %12.5f %12.5f %9s\n", s.name, ratio, mode, target, measured,
                            cents, snr);
            }
        }
    }
}

struct Speed {
    double cpu_ms_per_second = 0;  // CPU milliseconds per second of audio, best pass
    double worst_block_us = 0;     // worst block of the per-block best over the passes
    double raw_worst_block_us = 0; // worst block of any pass
    std::uint64_t hash = 0;        // of the output samples of the first pass (0: not taken)
    bool same_every_pass = true;
};

// FNV-1a over the bits of the samples.
void hash_samples(std::uint64_t& h, const float* y, int n) {
    for (int i = 0; i < n; ++i) {
        std::uint32_t b;
        std::memcpy(&b, &y[i], sizeof b);
        for (int k = 0; k < 4; ++k) {
            h ^= (b >> (8 * k)) & 0xffu;
            h *= 1099511628211ull;
        }
    }
}

using Process = std::function<void(const float*, float*, int)>;

constexpr int kPasses = 3;

// Runs a fresh engine from make() over `x` in 512-sample blocks, kPasses
// times: one second of warm-up, then every block timed. A block's cost is
// the same in every pass, so the smallest of its passes' times leaves out
// what the machine added (other processes, a virtual machine's stolen
// time); the worst of those is the worst block. The raw worst block is the
// largest time seen at all. With hash_output, the output of every pass is
// hashed.
Speed time_engine(const std::function<Process()>& make, const std::vector<float>& x, bool hash_output) {
    std::vector<float> out(kBlock * 8);
    const std::size_t warm = std::size_t(kRate);
    const std::size_t blocks = (x.size() - warm) / kBlock;
    std::vector<double> best_block(blocks, 1e30);
    Speed s;
    s.cpu_ms_per_second = 1e30;
    for (int pass = 0; pass < kPasses; ++pass) {
        Process process = make();
        std::uint64_t h = 1469598103934665603ull;
        for (std::size_t i = 0; i + kBlock <= warm; i += kBlock) {
            process(x.data() + i, out.data(), kBlock);
            if (hash_output) hash_samples(h, out.data(), kBlock);
        }
        double total = 0.0;
        for (std::size_t b = 0; b < blocks; ++b) {
            const std::size_t i = warm + b * kBlock;
            const double t0 = thread_seconds();
            process(x.data() + i, out.data(), kBlock);
            const double dt = thread_seconds() - t0;
            if (hash_output) hash_samples(h, out.data(), kBlock);
            total += dt;
            best_block[b] = std::min(best_block[b], dt);
            s.raw_worst_block_us = std::max(s.raw_worst_block_us, dt * 1e6);
        }
        s.cpu_ms_per_second = std::min(s.cpu_ms_per_second, total * 1e3 / (double(blocks * kBlock) / kRate));
        if (hash_output) {
            if (pass == 0) s.hash = h;
            else if (h != s.hash) s.same_every_pass = false;
        }
    }
    for (double t : best_block) s.worst_block_us = std::max(s.worst_block_us, t * 1e6);
    return s;
}

struct Row {
    std::string name;
    float ratio;
    Speed speed;
};

void speed() {
    const std::size_t n = std::size_t(31.0 * kRate);
    // Music-like input: a sawtooth with a little noise.
    auto x = make_saw(220.0, n);
    unsigned state = 1;
    for (auto& v : x) {
        state = state * 1664525u + 1013904223u;
        v += 0.02f * (float(state >> 8) / float(1u << 24) - 0.5f);
    }
    std::vector<Row> rows;
    for (float ratio : {0.8f, 1.25f}) {
        for (int mode : {1, 0}) {
            std::shared_ptr<Vocoder> held;
            auto s = time_engine(
                [&]() -> Process {
                    held.reset(vocoder_create(kRate), vocoder_destroy);
                    vocoder_set_mode(held.get(), mode);
                    vocoder_set_ratio(held.get(), ratio);
                    Vocoder* v = held.get();
                    return [v](const float* in, float* out, int k) { vocoder_process(v, in, out, k); };
                },
                x, true);
            rows.push_back({std::string("vellora vocoder mode ") + std::to_string(mode), ratio, s});
        }
#ifdef VOCODER_BENCH_RUBBERBAND
        using RB = RubberBand::RubberBandStretcher;
        for (int engine : {3, 2}) {
            const RB::Options opts = RB::OptionProcessRealTime | RB::OptionFormantPreserved |
                                     RB::OptionPitchHighQuality |
                                     (engine == 3 ? RB::OptionEngineFiner : RB::OptionEngineFaster);
            std::shared_ptr<RB> rb;
            std::vector<float> sink(kBlock * 8);
            auto s = time_engine(
                [&]() -> Process {
                    rb = std::make_shared<RB>(size_t(kRate), 1, opts);
                    rb->setMaxProcessSize(kBlock);
                    rb->setPitchScale(ratio);
                    RB* r = rb.get();
                    return [r, &sink](const float* in, float*, int k) {
                        const float* ins[1] = {in};
                        r->process(ins, size_t(k), false);
                        int avail = r->available();
                        while (avail > 0) {
                            float* outs[1] = {sink.data()};
                            const size_t got = r->retrieve(outs, size_t(std::min<int>(avail, int(sink.size()))));
                            if (got == 0) break;
                            avail = r->available();
                        }
                    };
                },
                x, false);
            rows.push_back({"rubberband R" + std::to_string(rb->getEngineVersion()) + " formants", ratio, s});
        }
#endif
#ifdef VOCODER_BENCH_SOUNDTOUCH
        {
            std::shared_ptr<soundtouch::SoundTouch> st;
            std::vector<float> sink(kBlock * 8);
            auto s = time_engine(
                [&]() -> Process {
                    st = std::make_shared<soundtouch::SoundTouch>();
                    st->setSampleRate(unsigned(kRate));
                    st->setChannels(1);
                    st->setPitch(ratio);
                    soundtouch::SoundTouch* t = st.get();
                    return [t, &sink](const float* in, float*, int k) {
                        t->putSamples(in, unsigned(k));
                        while (t->receiveSamples(sink.data(), unsigned(sink.size())) > 0) {
                        }
                    };
                },
                x, false);
            rows.push_back({"soundtouch", ratio, s});
        }
#endif
    }

    std::printf("\nSpeed (mono 44.1 kHz, 512-sample blocks, 30 s timed after 1 s warm-up, %d passes, thread CPU time)\n",
                kPasses);
    std::printf("CPU ms per s: best pass. Worst block: the largest of each block's best time over the passes;\n"
                "raw worst: the largest time of any block in any pass, machine noise included.\n");
    std::printf("%-26s %6s %13s %14s %14s %15s %18s\n", "engine", "ratio", "CPU ms per s", "worst block us",
                "raw worst us", "R3 time / this", "output hash");
    for (const auto& r : rows) {
        double r3 = 0.0;
        for (const auto& o : rows)
            if (o.ratio == r.ratio && o.name.rfind("rubberband R3", 0) == 0) r3 = o.speed.cpu_ms_per_second;
        char rel[32] = "-";
        if (r3 > 0.0) std::snprintf(rel, sizeof rel, "%.2f", r3 / r.speed.cpu_ms_per_second);
        char hash[40] = "-";
        if (r.speed.hash != 0)
            std::snprintf(hash, sizeof hash, "%016llx%s", static_cast<unsigned long long>(r.speed.hash),
                          r.speed.same_every_pass ? "" : " (passes differ)");
        std::printf("%-26s %6.2f %13.3f %14.1f %14.1f %15s %18s\n", r.name.c_str(), r.ratio, r.speed.cpu_ms_per_second,
                    r.speed.worst_block_us, r.speed.raw_worst_block_us, rel, hash);
    }
}

// Time of vocoder_create at each rate, the first call in the process and
// again.
void creation() {
    std::printf("\nvocoder_create (thread CPU time, ms)\n%-10s %8s %8s\n", "rate", "first", "again");
    for (double rate : {22050.0, 44100.0, 48000.0, 96000.0, 192000.0}) {
        double t[2];
        for (double& ti : t) {
            const double t0 = thread_seconds();
            Vocoder* v = vocoder_create(rate);
            ti = (thread_seconds() - t0) * 1e3;
            vocoder_destroy(v);
        }
        std::printf("%-10.0f %8.3f %8.3f\n", rate, t[0], t[1]);
    }
}

}  // namespace

int main() {
#ifdef VOCODER_BENCH_RUBBERBAND
    std::printf("Rubber Band %s (API %d.%d): R3 engine (OptionEngineFiner) %s\n", RUBBERBAND_VERSION,
                RUBBERBAND_API_MAJOR_VERSION, RUBBERBAND_API_MINOR_VERSION,
                (RUBBERBAND_API_MAJOR_VERSION > 2 || RUBBERBAND_API_MINOR_VERSION >= 7) ? "available" : "not available");
#else
    std::printf("Rubber Band: not built in (pkg-config did not find rubberband)\n");
#endif
#ifdef VOCODER_BENCH_SOUNDTOUCH
    std::printf("SoundTouch %s\n", soundtouch::SoundTouch::getVersionString());
#else
    std::printf("SoundTouch: not built in (pkg-config did not find soundtouch)\n");
#endif
#ifndef __OPTIMIZE__
    std::printf("warning: the benchmark itself is not optimised\n");
#endif
    creation();
    quality();
    speed();
    return 0;
}
