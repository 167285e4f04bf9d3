// Tracker modules (MOD, XM, S3M, IT and the other formats libopenmpt plays) through libopenmpt,
// from a copy of the whole file in memory.
#include "DecoderSource.h"

#include <cmath>
#include <libopenmpt/libopenmpt.h>

using namespace audiere;

namespace adr {
namespace {

constexpr std::int32_t kModuleRate = 48000;
// Modules are small; a larger file is not loaded whole into memory.
constexpr std::int64_t kMaxModuleBytes = 256 << 20;

// The module, loaded from a copy of the whole file.
openmpt_module* loadModule(File* file, std::int64_t size) {
    if (!file->seek(0, FROM_BEGIN))
        return nullptr;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    if (readFully(file, bytes.data(), std::int32_t(size)) != size)
        return nullptr;
    // At the song's end, stop (rather than fade out), so the length is the song's own and a
    // repeat starts again at once. A seek restores the position inside each playing sample too,
    // not just the notes. No dither on the 16-bit output: its noise runs on from wherever
    // rendering started, so two renders of one frame would never agree.
    const openmpt_module_initial_ctl ctls[] = {
        {"play.at_end", "stop"}, {"seek.sync_samples", "1"}, {"dither", "0"}, {nullptr, nullptr}};
    return openmpt_module_create_from_memory2(bytes.data(), bytes.size(), openmpt_log_func_silent, nullptr,
                                              openmpt_error_func_ignore, nullptr, nullptr, nullptr, ctls);
}

class ModuleSource final : public DecoderSource {
public:
    ModuleSource(File* file, openmpt_module* module, std::int64_t size)
        : DecoderSource(file, 2, kModuleRate), m_module(module), m_size(size) {
        const double seconds = openmpt_module_get_duration_seconds(m_module);
        if (std::isfinite(seconds) && seconds > 0)
            setLength(std::llround(std::min(seconds, 1e6) * kModuleRate));
        setSeekable(getLength() > 0);
    }
    ~ModuleSource() override { openmpt_module_destroy(m_module); }
    const char* decoderName() const override { return "openmpt"; }

protected:
    std::int32_t decode(std::int32_t frameCount, std::int16_t* out) override {
        std::int32_t done = 0;
        while (done < frameCount) {
            const size_t n = openmpt_module_read_interleaved_stereo(
                m_module, kModuleRate, size_t(frameCount - done), out + std::int64_t(done) * 2);
            if (n == 0)
                break;
            done += std::int32_t(n);
        }
        return done;
    }

    // A player carries state from row to row that no seek restores in full (ramps, filters, the
    // resampler's history, effects' memories), so the one exact way to reach a frame is to render
    // up to it from the song's start on a freshly loaded module. Targets within the first
    // kMaxSkipSeconds are reached so, the first frame (a rewind, a repeat) included, and give the
    // frames a continuous render gives. Later targets go to a row a little before them and render
    // from there: the position is exact and the sound settles within a few milliseconds, but it may
    // differ from a continuous render in the last bits.
    bool seekTo(std::int32_t& position) override {
        if (position <= std::int64_t(kMaxSkipSeconds) * kModuleRate) {
            openmpt_module* fresh = loadModule(file(), m_size);
            if (!fresh)
                return false;
            openmpt_module_destroy(m_module);
            m_module = fresh;
            position = std::int32_t(skipFrames(position));
            return true;
        }
        // libopenmpt seeks to the start of a row near the time, which may lie after it, and ramps
        // the channels in from there. So we ask for ever earlier times until the row starts a
        // little before the target, then render and drop the frames up to it.
        constexpr std::int32_t kSettleFrames = kModuleRate / 50;
        const double target = double(position - kSettleFrames) / kModuleRate;
        double back = 0;
        double landed = -1;
        for (int attempt = 0; attempt < 24; ++attempt) {
            const double request = attempt == 23 ? 0 : std::max(0.0, target - back);
            landed = openmpt_module_set_position_seconds(m_module, request);
            if (!std::isfinite(landed) || landed < 0)
                return false;
            const std::int64_t landedFrame = std::llround(landed * kModuleRate);
            if (landedFrame <= position - kSettleFrames || (landedFrame == 0 && request == 0))
                break;
            back = back == 0 ? 0.05 : back * 2;
        }
        const std::int64_t start = std::min<std::int64_t>(std::llround(landed * kModuleRate), position);
        position = std::int32_t(start + skipFrames(position - start));
        return true;
    }

private:
    openmpt_module* m_module;
    std::int64_t m_size;
};

} // namespace

SampleSource* openModuleDecoder(File* file, bool probing) {
    const std::int64_t size = fileSize(file);
    if (size <= 0 || size > kMaxModuleBytes || !file->seek(0, FROM_BEGIN))
        return nullptr;
    if (probing) {
        const std::int32_t headSize = std::int32_t(
            std::min<std::int64_t>(size, std::int64_t(openmpt_probe_file_header_get_recommended_size())));
        const std::vector<std::uint8_t> head = readHead(file, headSize);
        if (openmpt_probe_file_header(OPENMPT_PROBE_FILE_HEADER_FLAGS_DEFAULT, head.data(), head.size(),
                                      std::uint64_t(size), openmpt_log_func_silent, nullptr,
                                      openmpt_error_func_ignore, nullptr, nullptr,
                                      nullptr) != OPENMPT_PROBE_FILE_HEADER_RESULT_SUCCESS)
            return nullptr;
        if (!file->seek(0, FROM_BEGIN))
            return nullptr;
    }
    openmpt_module* module = loadModule(file, size);
    if (!module)
        return nullptr;
    try {
        return new ModuleSource(file, module, size);
    } catch (...) {
        openmpt_module_destroy(module);
        return nullptr;
    }
}

} // namespace adr
