// Tracker modules (MOD, XM, S3M, IT and the other formats libopenmpt plays) through libopenmpt,
// from a copy of the whole file in memory.
#include "DecoderSource.h"

#include <algorithm>
#include <cmath>
#include <libopenmpt/libopenmpt.h>
#include <memory>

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

// A seek renders from the song's start, or on from where a render is, up to this much audio to
// reach its target exactly; a target further away than that is approached from a row before it.
constexpr std::int64_t kMaxExactRenderFrames = std::int64_t(20) * 60 * kModuleRate;
// The render is asked for in blocks of this many frames, counted from the song's start, whatever
// the reader asks for (see ModuleSource).
constexpr std::int32_t kRenderBlock = 1024;
// A pending seek renders this much audio per step (see continueSeek): a few milliseconds of work
// for most songs, so that a host waiting for the step waits little.
constexpr std::int64_t kSeekStepFrames = kModuleRate;
// A module of at most this many bytes keeps a second render where a seek back left it (see
// ModuleSource): it costs a second copy of the module's samples.
constexpr std::int64_t kMaxParkedBytes = 16 << 20;

// A module being rendered, in blocks counted from the song's start: where the render is, and the
// block in hand.
class Render {
public:
    explicit Render(openmpt_module* module) : m_module(module), m_block(std::size_t(kRenderBlock) * 2) {}
    ~Render() { openmpt_module_destroy(m_module); }
    Render(const Render&) = delete;
    Render& operator=(const Render&) = delete;

    openmpt_module* module() const { return m_module; }
    // The song's frame the next frame given is.
    std::int64_t frame() const { return m_frame; }
    // True while the render went on from the song's start with no seek of the player's own.
    bool exact() const { return m_exact; }
    // True once every frame of the song was given.
    bool atEnd() const { return m_ended && m_blockAt >= m_blockFrames; }

    // Up to frameCount frames into out (or dropped, out null); fewer only at the song's end.
    std::int64_t take(std::int64_t frameCount, std::int16_t* out) {
        std::int64_t done = 0;
        while (done < frameCount && fillBlock()) {
            const std::int32_t n =
                std::int32_t(std::min<std::int64_t>(frameCount - done, m_blockFrames - m_blockAt));
            if (out)
                std::copy_n(m_block.data() + std::size_t(m_blockAt) * 2, std::size_t(n) * 2, out + done * 2);
            m_blockAt += n;
            m_frame += n;
            done += n;
        }
        return done;
    }
    // The player was moved by its own seek to frame.
    void movedTo(std::int64_t frame) {
        m_frame = frame;
        m_blockAt = m_blockFrames = 0;
        m_exact = false;
        m_ended = false;
    }

private:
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

    openmpt_module* m_module;
    std::vector<std::int16_t> m_block;
    std::int32_t m_blockFrames = 0; // frames in the block in hand
    std::int32_t m_blockAt = 0;     // frames of it given
    std::int64_t m_frame = 0;
    bool m_exact = true;
    bool m_ended = false;
};

// The player renders a block in parts that end where its ticks do and where the block does, and
// the frames it gives depend in their last bit on where those parts end. So a module is always
// asked for the same blocks, counted from the song's start, and the reader's frames are taken from
// them: the frames are then those of one continuous render however they are read, and a render up
// to a target gives the frames a continuous render gives there.
//
// A player also carries state from row to row that its own seek does not restore in full (ramps,
// filters, the resampler's history and position, effects' memories, oscillators' phases), so the
// one exact way to reach a frame is to render up to it: on from where a render is when the target
// lies ahead of it, else from the song's start on a freshly loaded module. A seek back keeps the
// render it leaves (parked), so that a later seek beyond that point goes on from there. Such a
// seek only notes its target; the render that reaches it runs in steps (continueSeek), on the
// thread that reads.
class ModuleSource final : public DecoderSource {
public:
    ModuleSource(File* file, openmpt_module* module, std::int64_t size)
        : DecoderSource(file, 2, kModuleRate), m_render(std::make_unique<Render>(module)), m_size(size) {
        const double seconds = openmpt_module_get_duration_seconds(module);
        if (std::isfinite(seconds) && seconds > 0)
            setLength(std::llround(std::min(seconds, 1e6) * kModuleRate));
        setSeekable(getLength() > 0);
    }
    const char* decoderName() const override { return "openmpt"; }

    bool seekPending() const override { return m_target >= 0; }
    bool continueSeek() override {
        if (m_target < 0)
            return false;
        const std::int64_t step = std::min(m_target - m_render->frame(), kSeekStepFrames);
        if (m_render->take(step, nullptr) < step || m_render->frame() >= m_target)
            m_target = -1; // reached, or the song ended first: the read gives nothing, as at the end
        return m_target >= 0;
    }

protected:
    std::int32_t decode(std::int32_t frameCount, std::int16_t* out) override {
        while (continueSeek()) {
        }
        return std::int32_t(m_render->take(frameCount, out));
    }

    bool seekTo(std::int32_t& position) override {
        const std::int64_t target = position;
        m_target = -1;
        const auto reaches = [target](const std::unique_ptr<Render>& render) {
            return render && render->exact() && render->frame() <= target &&
                   target - render->frame() <= kMaxExactRenderFrames;
        };
        // The render that is furthest on without passing the target, else a fresh one.
        if (reaches(m_parked) && (!reaches(m_render) || m_parked->frame() > m_render->frame()))
            std::swap(m_parked, m_render);
        if (!reaches(m_render)) {
            if (target > kMaxExactRenderFrames)
                return seekNear(position);
            openmpt_module* fresh = loadModule(file(), m_size);
            if (!fresh)
                return false;
            std::unique_ptr<Render> start = std::make_unique<Render>(fresh);
            // The render left behind is kept when it is exact and worth a module's memory, and not
            // at the song's end (where a repeat leaves it), beyond which no seek goes.
            if (m_render->exact() && m_render->frame() > 0 && !m_render->atEnd() &&
                m_size <= kMaxParkedBytes && (!m_parked || m_render->frame() > m_parked->frame()))
                m_parked = std::move(m_render);
            m_render = std::move(start);
        }
        m_target = target > m_render->frame() ? target : -1;
        return true;
    }

private:
    // A target too far to render to: libopenmpt seeks to the start of a row near the time, which
    // may lie after it, and ramps the channels in from there. So we ask for ever earlier times
    // until the row starts a little before the target, then render and drop the frames up to it.
    // The position is exact and the sound settles within a few milliseconds of the row, but it may
    // differ from a continuous render for a while.
    bool seekNear(std::int32_t& position) {
        openmpt_module* module = m_render->module();
        constexpr std::int32_t kSettleFrames = kModuleRate / 50;
        const double target = double(position - kSettleFrames) / kModuleRate;
        double back = 0;
        double landed = -1;
        for (int attempt = 0; attempt < 24; ++attempt) {
            const double request = attempt == 23 ? 0 : std::max(0.0, target - back);
            landed = openmpt_module_set_position_seconds(module, request);
            if (!std::isfinite(landed) || landed < 0)
                return false;
            const std::int64_t landedFrame = std::llround(landed * kModuleRate);
            if (landedFrame <= position - kSettleFrames || (landedFrame == 0 && request == 0))
                break;
            back = back == 0 ? 0.05 : back * 2;
        }
        const std::int64_t start = std::min<std::int64_t>(std::llround(landed * kModuleRate), position);
        m_render->movedTo(start);
        const std::int64_t rest =
            std::min<std::int64_t>(position - start, std::int64_t(kMaxSkipSeconds) * kModuleRate);
        position = std::int32_t(start + m_render->take(rest, nullptr));
        return true;
    }

    std::unique_ptr<Render> m_render; // the render the reads take their frames from
    std::unique_ptr<Render> m_parked; // one a seek back left, exact where it stands, or none
    std::int64_t m_size;
    std::int64_t m_target = -1; // a seek's target not reached yet, or -1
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
    return makeSource<ModuleSource>([module] { openmpt_module_destroy(module); }, file, module, size);
}

} // namespace adr
