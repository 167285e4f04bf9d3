// Tracker modules (MOD, XM, S3M, IT and the other formats libopenmpt plays) through libopenmpt,
// from a copy of the whole file in memory.
#include "DecoderSource.h"

#include <algorithm>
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

// A seek renders from the song's start, or on from where the render is, up to this much audio to
// reach its target exactly; a target further away than that is approached from a row before it.
constexpr std::int64_t kMaxExactRenderFrames = std::int64_t(20) * 60 * kModuleRate;
// The render is asked for in blocks of this many frames, counted from the song's start, whatever
// the reader asks for (see ModuleSource).
constexpr std::int32_t kRenderBlock = 1024;
// A pending seek renders this much audio per step (see continueSeek).
constexpr std::int64_t kSeekStepFrames = std::int64_t(4) * kModuleRate;

// The player renders a block in parts that end where its ticks do and where the block does, and
// the frames it gives depend in their last bit on where those parts end. So a module is always
// asked for the same blocks, counted from the song's start, and the reader's frames are taken from
// them: the frames are then those of one continuous render however they are read, and a render up
// to a target gives the frames a continuous render gives there.
//
// A player also carries state from row to row that its own seek does not restore in full (ramps,
// filters, the resampler's history and position, effects' memories, oscillators' phases), so the
// one exact way to reach a frame is to render up to it: from where the render is when the target
// lies ahead, else from the song's start on a freshly loaded module. Such a seek only notes its
// target; the render that reaches it runs in steps (continueSeek), on the thread that reads.
class ModuleSource final : public DecoderSource {
public:
    ModuleSource(File* file, openmpt_module* module, std::int64_t size)
        : DecoderSource(file, 2, kModuleRate), m_module(module), m_size(size),
          m_block(std::size_t(kRenderBlock) * 2) {
        const double seconds = openmpt_module_get_duration_seconds(m_module);
        if (std::isfinite(seconds) && seconds > 0)
            setLength(std::llround(std::min(seconds, 1e6) * kModuleRate));
        setSeekable(getLength() > 0);
    }
    ~ModuleSource() override { openmpt_module_destroy(m_module); }
    const char* decoderName() const override { return "openmpt"; }

    bool seekPending() const override { return m_target >= 0; }
    bool continueSeek() override {
        if (m_target < 0)
            return false;
        const std::int64_t step = std::min(m_target - m_frame, kSeekStepFrames);
        if (dropFrames(step) < step) {
            m_target = -1; // the song ended first: the read gives nothing, as at the end
            return false;
        }
        if (m_frame >= m_target)
            m_target = -1;
        return m_target >= 0;
    }

protected:
    std::int32_t decode(std::int32_t frameCount, std::int16_t* out) override {
        while (continueSeek()) {
        }
        std::int32_t done = 0;
        while (done < frameCount && fillBlock()) {
            const std::int32_t n = std::min(frameCount - done, m_blockFrames - m_blockAt);
            std::copy_n(m_block.data() + std::size_t(m_blockAt) * 2, std::size_t(n) * 2,
                        out + std::int64_t(done) * 2);
            m_blockAt += n;
            m_frame += n;
            done += n;
        }
        return done;
    }

    bool seekTo(std::int32_t& position) override {
        const std::int64_t target = position;
        if (m_exact && target >= m_frame && target - m_frame <= kMaxExactRenderFrames) {
            m_target = target > m_frame ? target : -1;
            return true;
        }
        if (target <= kMaxExactRenderFrames) {
            if (!restart())
                return false;
            m_target = target > 0 ? target : -1;
            return true;
        }
        return seekNear(position);
    }

private:
    // A freshly loaded module at the song's start.
    bool restart() {
        openmpt_module* fresh = loadModule(file(), m_size);
        if (!fresh)
            return false;
        openmpt_module_destroy(m_module);
        m_module = fresh;
        m_frame = 0;
        m_blockAt = m_blockFrames = 0;
        m_exact = true;
        m_ended = false;
        m_target = -1;
        return true;
    }

    // The next block, unless the one in hand has frames left; false at the song's end.
    bool fillBlock() {
        if (m_blockAt < m_blockFrames)
            return true;
        m_blockAt = m_blockFrames = 0;
        while (!m_ended && m_blockFrames < kRenderBlock) {
            const size_t n = openmpt_module_read_interleaved_stereo(m_module, kModuleRate,
                                                                    size_t(kRenderBlock - m_blockFrames),
                                                                    m_block.data() + m_blockFrames * 2);
            if (n == 0)
                m_ended = true;
            m_blockFrames += std::int32_t(n);
        }
        return m_blockFrames > 0;
    }

    // Renders and drops frames; returns those dropped (fewer at the song's end).
    std::int64_t dropFrames(std::int64_t frames) {
        std::int64_t done = 0;
        while (done < frames && fillBlock()) {
            const std::int32_t n =
                std::int32_t(std::min<std::int64_t>(frames - done, m_blockFrames - m_blockAt));
            m_blockAt += n;
            m_frame += n;
            done += n;
        }
        return done;
    }

    // A target too far to render to: libopenmpt seeks to the start of a row near the time, which
    // may lie after it, and ramps the channels in from there. So we ask for ever earlier times
    // until the row starts a little before the target, then render and drop the frames up to it.
    // The position is exact and the sound settles within a few milliseconds of the row, but it may
    // differ from a continuous render for a while.
    bool seekNear(std::int32_t& position) {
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
        m_frame = start;
        m_blockAt = m_blockFrames = 0;
        m_exact = false;
        m_ended = false;
        m_target = -1;
        position =
            std::int32_t(start + dropFrames(std::min<std::int64_t>(position - start, kMaxExactRenderFrames)));
        return true;
    }

    openmpt_module* m_module;
    std::int64_t m_size;
    std::vector<std::int16_t> m_block; // the block in hand
    std::int32_t m_blockFrames = 0;    // frames in it
    std::int32_t m_blockAt = 0;        // frames of it read
    std::int64_t m_frame = 0;          // the song's frame the next read gives
    bool m_exact = true;               // the module was rendered from the song's start in blocks
    bool m_ended = false;              // the player gave its last frame
    std::int64_t m_target = -1;        // a seek's target not reached yet, or -1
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
