// Resampler study: quality and cost of candidate resamplers for the mixer's pitch and rate change.
//
// Each candidate resamples a mono source by a playback-rate factor (source frames per output frame)
// that may change between blocks of 480 output frames, as a voice whose pitch is changed does.
//  - Quality: a sine of 1 kHz and of 5 kHz at 48 kHz, played at factor 1.25, against the exact sine
//    (SineFit.h), with a float source and with a 16-bit source.
//  - Cost: CPU time per output frame of one voice, at factor 1.3 set every block, and with the factor
//    sweeping between 1.2 and 1.4 (a new value every block); the best of three runs.
// Usage: resampler_study [seconds of output for the cost runs, default 20]

#include "SineFit.h"

#include <samplerate.h>
#include <soxr.h>
#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

constexpr double kRate = 48000.0;
constexpr std::size_t kBlock = 480;

// A candidate: produce `count` output frames from the source at `step` source frames per output
// frame. The source is the whole signal; the candidate keeps its own read position.
class Resampler {
public:
    virtual ~Resampler() = default;
    virtual void start(const std::vector<float>& source) = 0;
    virtual void produce(float* out, std::size_t count, double step) = 0;
};

// Our own kernels read the source directly through a 32.32 fixed-point position, the way a mixer
// reads a voice's buffer; `pad` zero frames before and after stand for the history. The kernel is
// a template parameter, so it is inlined into the loop as it would be in a mixer.
template <class Kernel> class PositionResampler final : public Resampler {
public:
    explicit PositionResampler(Kernel kernel) : mKernel(std::move(kernel)) {}
    void start(const std::vector<float>& source) override {
        const std::size_t pad = Kernel::kPad;
        mSource.assign(pad, 0.0f);
        mSource.insert(mSource.end(), source.begin(), source.end());
        mSource.insert(mSource.end(), pad + 64, 0.0f);
        mPosition = std::uint64_t(pad) << 32;
    }
    void produce(float* out, std::size_t count, double step) override {
        const auto increment = std::uint64_t(std::llround(step * 4294967296.0));
        const std::uint64_t limit = std::uint64_t(mSource.size() - Kernel::kPad - 8) << 32;
        std::size_t i = 0;
        // Frames that stay inside the source run without a bounds check.
        const std::uint64_t room = mPosition < limit ? (limit - mPosition) / increment : 0;
        const std::size_t fast = std::size_t(std::min<std::uint64_t>(room, count));
        const float* base = mSource.data();
        std::uint64_t position = mPosition;
        for (; i < fast; ++i) {
            out[i] = mKernel(base + (position >> 32), std::uint32_t(position));
            position += increment;
        }
        for (; i < count; ++i) {
            out[i] = 0.0f; // past the end: silence
        }
        mPosition = position;
    }

private:
    Kernel mKernel;
    std::vector<float> mSource;
    std::uint64_t mPosition = 0;
};

constexpr float kFractionScale = 1.0f / 4294967296.0f;

struct Linear {
    static constexpr std::size_t kPad = 4;
    float operator()(const float* at, std::uint32_t fraction) const {
        const float x = float(fraction) * kFractionScale;
        return at[0] + (at[1] - at[0]) * x;
    }
};

// 4-point cubic Hermite (Catmull-Rom tangents).
struct Cubic {
    static constexpr std::size_t kPad = 4;
    float operator()(const float* at, std::uint32_t fraction) const {
        const float x = float(fraction) * kFractionScale;
        const float ym1 = at[-1], y0 = at[0], y1 = at[1], y2 = at[2];
        const float c1 = 0.5f * (y1 - ym1);
        const float c2 = ym1 - 2.5f * y0 + 2.0f * y1 - 0.5f * y2;
        const float c3 = 0.5f * (y2 - ym1) + 1.5f * (y0 - y1);
        return ((c3 * x + c2) * x + c1) * x + y0;
    }
};

double besselI0(double x) {
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 64; ++k) {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
        if (term < sum * 1e-17) {
            break;
        }
    }
    return sum;
}

// Polyphase Kaiser-windowed sinc: `taps` points, `phases` rows of coefficients with the difference to
// the next row, so the kernel is interpolated linearly between rows. The cutoff (relative to the
// source's Nyquist frequency) is chosen for the factor the table is built for: below 1 for a factor
// above 1, so what the faster playback would fold back is removed first.
template <int Taps> class Sinc {
public:
    static constexpr std::size_t kPad = Taps;
    Sinc(int phaseBits, double beta, double cutoff) : mPhaseBits(phaseBits) {
        constexpr int taps = Taps;
        const int phases = 1 << phaseBits;
        std::vector<double> rows(std::size_t(phases + 1) * taps);
        for (int p = 0; p <= phases; ++p) {
            const double x = double(p) / phases;
            double sum = 0;
            for (int i = 0; i < taps; ++i) {
                const double t = double(i - (taps / 2 - 1)) - x; // distance from the output point
                const double u = t / (taps / 2.0);
                const double window = std::fabs(u) >= 1.0 ? 0.0 : besselI0(beta * std::sqrt(1.0 - u * u));
                const double arg = M_PI * cutoff * t;
                const double h = cutoff * (arg == 0.0 ? 1.0 : std::sin(arg) / arg) * window;
                rows[std::size_t(p) * taps + i] = h;
                sum += h;
            }
            for (int i = 0; i < taps; ++i) {
                rows[std::size_t(p) * taps + i] /= sum; // unity gain at DC for every phase
            }
        }
        mTable.resize(std::size_t(phases) * taps * 2);
        for (int p = 0; p < phases; ++p) {
            for (int i = 0; i < taps; ++i) {
                const double h = rows[std::size_t(p) * taps + i];
                const double next = rows[std::size_t(p + 1) * taps + i];
                mTable[(std::size_t(p) * 2) * taps + i] = float(h);
                mTable[(std::size_t(p) * 2 + 1) * taps + i] = float(next - h);
            }
        }
    }

    float operator()(const float* at, std::uint32_t fraction) const {
        const std::uint32_t phase = fraction >> (32 - mPhaseBits);
        const float within = float(fraction << mPhaseBits) * kFractionScale;
        const float* h = mTable.data() + std::size_t(phase) * 2 * Taps;
        const float* d = h + Taps;
        const float* s = at - (Taps / 2 - 1);
        // A fixed trip count and separate partial sums let the compiler vectorise the loop.
        float acc[Taps];
        for (int i = 0; i < Taps; ++i) {
            acc[i] = s[i] * (h[i] + within * d[i]);
        }
        float sum = 0.0f;
        for (int i = 0; i < Taps; ++i) {
            sum += acc[i];
        }
        return sum;
    }

private:
    int mPhaseBits;
    std::vector<float> mTable;
};

// Library candidates are fed from the source in chunks and keep their own buffers.
class Soxr final : public Resampler {
public:
    explicit Soxr(unsigned long recipe) : mRecipe(recipe) {}
    ~Soxr() override { soxr_delete(mState); }
    void start(const std::vector<float>& source) override {
        soxr_delete(mState);
        mSource = &source;
        mRead = 0;
        soxr_error_t error = nullptr;
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t quality = soxr_quality_spec(mRecipe, SOXR_VR);
        mState = soxr_create(4.0, 1.0, 1, &error, &io, &quality, nullptr); // factors up to 4
        if (error != nullptr) {
            std::fprintf(stderr, "soxr: %s\n", error);
            std::exit(1);
        }
        mFirst = true;
    }
    void produce(float* out, std::size_t count, double step) override {
        soxr_set_io_ratio(mState, step, mFirst ? 0 : count);
        mFirst = false;
        std::size_t done = 0;
        while (done < count) {
            const std::size_t available = std::min<std::size_t>(256, mSource->size() - mRead);
            std::size_t used = 0, produced = 0;
            soxr_process(mState, mSource->data() + mRead, available, &used, out + done, count - done,
                         &produced);
            mRead += used;
            done += produced;
            if (available == 0 && produced == 0) {
                std::fill(out + done, out + count, 0.0f);
                return;
            }
        }
    }

private:
    unsigned long mRecipe;
    soxr_t mState = nullptr;
    const std::vector<float>* mSource = nullptr;
    std::size_t mRead = 0;
    bool mFirst = true;
};

class SecretRabbit final : public Resampler {
public:
    explicit SecretRabbit(int type) : mType(type) {}
    ~SecretRabbit() override {
        if (mState != nullptr) {
            src_delete(mState);
        }
    }
    void start(const std::vector<float>& source) override {
        if (mState != nullptr) {
            src_delete(mState);
        }
        int error = 0;
        mState = src_new(mType, 1, &error);
        mSource = &source;
        mRead = 0;
    }
    void produce(float* out, std::size_t count, double step) override {
        std::size_t done = 0;
        while (done < count) {
            SRC_DATA data{};
            const std::size_t available = std::min<std::size_t>(256, mSource->size() - mRead);
            data.data_in = mSource->data() + mRead;
            data.input_frames = long(available);
            data.data_out = out + done;
            data.output_frames = long(count - done);
            data.src_ratio = 1.0 / step;
            data.end_of_input = 0;
            src_process(mState, &data);
            mRead += std::size_t(data.input_frames_used);
            done += std::size_t(data.output_frames_gen);
            if (available == 0 && data.output_frames_gen == 0) {
                std::fill(out + done, out + count, 0.0f);
                return;
            }
        }
    }

private:
    int mType;
    SRC_STATE* mState = nullptr;
    const std::vector<float>* mSource = nullptr;
    std::size_t mRead = 0;
};

class Speex final : public Resampler {
public:
    explicit Speex(int quality) : mQuality(quality) {}
    ~Speex() override {
        if (mState != nullptr) {
            speex_resampler_destroy(mState);
        }
    }
    void start(const std::vector<float>& source) override {
        if (mState != nullptr) {
            speex_resampler_destroy(mState);
        }
        int error = 0;
        mState = speex_resampler_init_frac(1, 1000, 1000, 48000, 48000, mQuality, &error);
        speex_resampler_skip_zeros(mState);
        mSource = &source;
        mRead = 0;
    }
    void produce(float* out, std::size_t count, double step) override {
        // The factor as a ratio of integers in thousandths (a finer ratio makes a longer table).
        const auto num = spx_uint32_t(std::lround(step * 1000.0));
        speex_resampler_set_rate_frac(mState, num, 1000, 48000, 48000);
        std::size_t done = 0;
        while (done < count) {
            const std::size_t available = std::min<std::size_t>(256, mSource->size() - mRead);
            spx_uint32_t in = spx_uint32_t(available);
            spx_uint32_t produced = spx_uint32_t(count - done);
            speex_resampler_process_float(mState, 0, mSource->data() + mRead, &in, out + done, &produced);
            mRead += in;
            done += produced;
            if (available == 0 && produced == 0) {
                std::fill(out + done, out + count, 0.0f);
                return;
            }
        }
    }

private:
    int mQuality;
    SpeexResamplerState* mState = nullptr;
    const std::vector<float>* mSource = nullptr;
    std::size_t mRead = 0;
};

struct Candidate {
    std::string name;
    std::function<std::unique_ptr<Resampler>(double step)> make; // built for the factor it will play at
};

std::vector<float> sine(double frequency, std::size_t frames, bool sixteenBit) {
    std::vector<float> s(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        const double v = 0.5 * std::sin(2.0 * M_PI * frequency * double(i) / kRate);
        s[i] = sixteenBit ? float(std::lround(v * 32767.0) / 32768.0) : float(v);
    }
    return s;
}

mixbench::SineFit play(const Candidate& c, double frequency, bool sixteenBit) {
    constexpr double step = 1.25;
    const auto source = sine(frequency, 96000, sixteenBit);
    auto r = c.make(step);
    r->start(source);
    const std::size_t frames = std::size_t(double(source.size()) / step) - 2048;
    std::vector<float> out(frames);
    for (std::size_t at = 0; at < frames; at += kBlock) {
        r->produce(out.data() + at, std::min(kBlock, frames - at), step);
    }
    return mixbench::fitSine(out, 1, frequency * step / kRate, 4096);
}

double snr(const Candidate& c, double frequency, bool sixteenBit) {
    return play(c, frequency, sixteenBit).snrDb;
}

// Level of a 12 kHz sine (15 kHz after the factor 1.25) relative to its source, in dB: how much of
// the top of the band a kernel gives up.
double treble(const Candidate& c) {
    return 20.0 * std::log10(play(c, 12000.0, false).amplitude / 0.5);
}

double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

double nsPerFrame(const Candidate& c, double seconds, bool sweep) {
    const auto frames = std::size_t(seconds * kRate);
    const auto source = sine(440.0, std::size_t(double(frames) * 1.45) + 4096, true);
    std::vector<float> out(kBlock);
    double best = 1e30;
    volatile float sink = 0.0f;
    for (int run = 0; run < 3; ++run) {
        auto r = c.make(1.3);
        r->start(source);
        const double t0 = cpuSeconds();
        for (std::size_t at = 0; at < frames; at += kBlock) {
            const double step = sweep ? 1.3 + 0.1 * std::sin(2.0 * M_PI * double(at) / (2.0 * kRate)) : 1.3;
            r->produce(out.data(), kBlock, step);
            sink = sink + out[kBlock / 2];
        }
        best = std::min(best, cpuSeconds() - t0);
    }
    return best * 1e9 / double(frames);
}

// A whole voice as a mixer runs it: resample a block into a scratch buffer, then add it to the
// stereo mix with left and right gains ramped linearly across the block (constant-power pan), for
// `voices` voices reading one shared float sound at their own offsets. The figure is CPU time per
// voice and output frame, to compare with a mixer's own per-voice cost.
template <class Kernel> double voiceLoopNs(Kernel kernel, int voices, double seconds) {
    const auto frames = std::size_t(seconds * kRate);
    const double step = 1.3 * 44100.0 / kRate;
    const std::size_t pad = Kernel::kPad;
    const auto sound =
        sine(440.0, std::size_t(double(frames) * step) + std::size_t(voices) * 997 + 4 * pad + 64, true);
    std::vector<float> source(pad, 0.0f);
    source.insert(source.end(), sound.begin(), sound.end());
    const auto increment = std::uint64_t(std::llround(step * 4294967296.0));
    std::vector<float> scratch(kBlock), mix(2 * kBlock);
    double best = 1e30;
    volatile float sink = 0.0f;
    for (int run = 0; run < 3; ++run) {
        std::vector<std::uint64_t> position(static_cast<std::size_t>(voices));
        std::vector<float> gainL(std::size_t(voices), 0.0f), gainR(std::size_t(voices), 0.0f);
        for (int v = 0; v < voices; ++v) {
            position[std::size_t(v)] = std::uint64_t(pad + std::size_t(v) * 997) << 32;
        }
        const double t0 = cpuSeconds();
        for (std::size_t at = 0; at < frames; at += kBlock) {
            std::fill(mix.begin(), mix.end(), 0.0f);
            for (int v = 0; v < voices; ++v) {
                const auto i = std::size_t(v);
                std::uint64_t p = position[i];
                for (std::size_t f = 0; f < kBlock; ++f) {
                    scratch[f] = kernel(source.data() + (p >> 32), std::uint32_t(p));
                    p += increment;
                }
                position[i] = p;
                const double t = double(at) / kRate;
                const double volume = 0.55 + 0.45 * std::sin(2.0 * M_PI * (0.3 * t + double(v) / voices));
                const double angle = (std::sin(2.0 * M_PI * (0.2 * t + 0.618 * v)) + 1.0) * M_PI / 4.0;
                const auto targetL = float(volume * std::cos(angle)),
                           targetR = float(volume * std::sin(angle));
                const float dL = (targetL - gainL[i]) / float(kBlock),
                            dR = (targetR - gainR[i]) / float(kBlock);
                // The gain at each frame is computed from the frame's index rather than accumulated,
                // so the loop has no carried dependency and the compiler vectorises it.
                const float gl = gainL[i], gr = gainR[i];
                for (std::size_t f = 0; f < kBlock; ++f) {
                    const float n = float(f + 1);
                    mix[2 * f] += scratch[f] * (gl + dL * n);
                    mix[2 * f + 1] += scratch[f] * (gr + dR * n);
                }
                gainL[i] = targetL;
                gainR[i] = targetR;
            }
            sink = sink + mix[kBlock];
        }
        best = std::min(best, cpuSeconds() - t0);
    }
    return best * 1e9 / (double(frames) * voices);
}

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
    auto sinc = []<int Taps>(std::integral_constant<int, Taps>, int phaseBits, double beta) {
        return [=](double step) -> std::unique_ptr<Resampler> {
            const double cutoff = std::min(1.0, 1.0 / step) * 0.92;
            return std::make_unique<PositionResampler<Sinc<Taps>>>(Sinc<Taps>(phaseBits, beta, cutoff));
        };
    };
    const std::vector<Candidate> candidates = {
        {"linear (ours)", [](double) { return std::make_unique<PositionResampler<Linear>>(Linear{}); }},
        {"cubic Hermite, 4 points (ours)",
         [](double) { return std::make_unique<PositionResampler<Cubic>>(Cubic{}); }},
        {"sinc 8 taps, 256 phases, Kaiser 6 (ours)", sinc(std::integral_constant<int, 8>{}, 8, 6.0)},
        {"sinc 16 taps, 256 phases, Kaiser 9 (ours)", sinc(std::integral_constant<int, 16>{}, 8, 9.0)},
        {"sinc 16 taps, 1024 phases, Kaiser 9 (ours)", sinc(std::integral_constant<int, 16>{}, 10, 9.0)},
        {"sinc 32 taps, 1024 phases, Kaiser 12 (ours)", sinc(std::integral_constant<int, 32>{}, 10, 12.0)},
        {"soxr VR, SOXR_LQ", [](double) { return std::make_unique<Soxr>(SOXR_LQ); }},
        {"soxr VR, SOXR_HQ", [](double) { return std::make_unique<Soxr>(SOXR_HQ); }},
        {"libsamplerate SRC_LINEAR", [](double) { return std::make_unique<SecretRabbit>(SRC_LINEAR); }},
        {"libsamplerate SRC_SINC_FASTEST",
         [](double) { return std::make_unique<SecretRabbit>(SRC_SINC_FASTEST); }},
        {"libsamplerate SRC_SINC_MEDIUM_QUALITY",
         [](double) { return std::make_unique<SecretRabbit>(SRC_SINC_MEDIUM_QUALITY); }},
        {"speexdsp quality 3", [](double) { return std::make_unique<Speex>(3); }},
        {"speexdsp quality 5", [](double) { return std::make_unique<Speex>(5); }},
        {"speexdsp quality 10", [](double) { return std::make_unique<Speex>(10); }},
    };
    std::printf("| resampler | SNR 1 kHz | SNR 5 kHz | SNR 1 kHz, 16-bit source | ns/frame at 1.3 | "
                "ns/frame, factor changing | level at 15 kHz |\n|---|---|---|---|---|---|---|\n");
    for (const auto& c : candidates) {
        const double s1 = snr(c, 1000.0, false);
        const double s5 = snr(c, 5000.0, false);
        const double s16 = snr(c, 1000.0, true);
        const double fixed = nsPerFrame(c, seconds, false);
        const double sweep = nsPerFrame(c, seconds, true);
        std::printf("| %s | %.1f dB | %.1f dB | %.1f dB | %.1f | %.1f | %.1f dB |\n", c.name.c_str(), s1, s5,
                    s16, fixed, sweep, treble(c));
        std::fflush(stdout);
    }
    std::printf(
        "\nWhole voice (resample, ramped constant-power gains, stereo accumulate), 44.1 kHz sound at pitch "
        "1.3 into 48 kHz, ns per voice and output frame:\n\n| kernel | 1 voice | 64 voices | 256 voices |\n"
        "|---|---|---|---|\n");
    const double loopSeconds = seconds / 2;
    std::printf("| linear | %.1f | %.1f | %.1f |\n", voiceLoopNs(Linear{}, 1, loopSeconds),
                voiceLoopNs(Linear{}, 64, loopSeconds / 8), voiceLoopNs(Linear{}, 256, loopSeconds / 16));
    std::printf("| cubic Hermite | %.1f | %.1f | %.1f |\n", voiceLoopNs(Cubic{}, 1, loopSeconds),
                voiceLoopNs(Cubic{}, 64, loopSeconds / 8), voiceLoopNs(Cubic{}, 256, loopSeconds / 16));
    const Sinc<16> sinc16(8, 9.0, 0.92 / (1.3 * 44100.0 / kRate));
    std::printf("| sinc 16 taps | %.1f | %.1f | %.1f |\n", voiceLoopNs(sinc16, 1, loopSeconds),
                voiceLoopNs(sinc16, 64, loopSeconds / 8), voiceLoopNs(sinc16, 256, loopSeconds / 16));
    return 0;
}
