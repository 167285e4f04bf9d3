#pragma once
// The common ground of the engine's decoders: a SampleSource that keeps the position and the
// gapless repeat, over a decoder that only knows how to decode forward, rewind and seek; the
// factories Decoders.cpp probes; and helpers for reading a File.

#include <soundsystem/audio/AudiereApi.h>
#include "RefImpl.h"
#include "SampleFormat.h" // the bounds on what a decoder accepts from a header

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace adr {

// A decoded stream of signed 16-bit interleaved frames.
class DecoderSource : public RefImpl<audiere::SampleSource> {
public:
    void ADR_CALL getFormat(std::int32_t& channelCount, std::int32_t& sampleRate,
                   audiere::SampleFormat& sampleFormat) override;
    std::int32_t ADR_CALL read(std::int32_t frameCount, void* buffer) override;
    void ADR_CALL reset() override;
    bool ADR_CALL isSeekable() override;
    std::int32_t ADR_CALL getLength() override;
    void ADR_CALL setPosition(std::int32_t position) override;
    std::int32_t ADR_CALL getPosition() override;
    bool ADR_CALL getRepeat() override;
    void ADR_CALL setRepeat(audiere::AdrBool repeat) override;

    // Which decoder this is ("sndfile", "flac", "vorbis", "mpg123", "openmpt", "speex"), for
    // diagnostics and tests.
    virtual const char* decoderName() const = 0;
    // The file the decoder reads.
    audiere::File* file() const { return m_file.get(); }

    // A decoder over bytes in memory may read its header only when first asked for a fact that
    // needs it (the length, seeking, frames): true until then. The format is known at once.
    virtual bool headerPending() const { return false; }
    // The length is at most this (0: not known) without reading the header; exact once read.
    virtual std::int32_t lengthAtMost() { return getLength(); }
    // What another decoder of the same bytes found, taken as this one's own so that it need not
    // read its header for them. Any thread.
    virtual void adoptFacts(std::int32_t /*length*/, bool /*seekable*/) {}

    // A seek may leave the work of reaching its target for later (a decoder that has to render up
    // to it): the position is the target at once, and the work is done in bounded steps by
    // continueSeek, or all at once by the next read. True while some is left.
    virtual bool seekPending() const { return false; }
    // Does one step of a pending seek's work (a few milliseconds); true while some is left.
    virtual bool continueSeek() { return false; }

protected:
    DecoderSource(audiere::File* file, std::int32_t channelCount, std::int32_t sampleRate);

    // Decodes up to frameCount frames into out; fewer only at the end of the stream (or when the
    // stream is damaged beyond that point).
    virtual std::int32_t decode(std::int32_t frameCount, std::int16_t* out) = 0;
    // Moves to frame position (0 to the length); false when that failed, the position unknown. A
    // decoder that gets only so far (see skipFrames) lowers position to the frame it reached.
    virtual bool seekTo(std::int32_t& position) = 0;

    // Decodes and drops up to frames frames, at most kMaxSkipSeconds of them, so that no seek in a
    // hostile stream decodes for long; returns the frames dropped.
    std::int64_t skipFrames(std::int64_t frames);

    void setLength(std::int64_t frames);
    void setSeekable(bool seekable) { m_seekable = seekable; }

private:
    RefPtr<audiere::File> m_file;
    std::int32_t m_channelCount;
    std::int32_t m_sampleRate;
    std::int32_t m_length = 0;
    std::int32_t m_position = 0;
    bool m_seekable = false;
    bool m_repeat = false;
    bool m_broken = false; // a failed rewind: the stream has ended for good
};

// A decoder that, over bytes in memory, reads its header only when first asked for a fact that
// needs it (the length, seeking, frames), on whichever thread asks first; or one over a decoder
// opened already. Until then the length is at most lengthAtMost, and facts another decoder of the
// same bytes found may be adopted instead of read.
class LazyHeaderSource : public DecoderSource {
public:
    bool headerPending() const override;
    std::int32_t lengthAtMost() override;
    void adoptFacts(std::int32_t length, bool seekable) override;
    std::int32_t ADR_CALL getLength() override;
    bool ADR_CALL isSeekable() override;
    void ADR_CALL setPosition(std::int32_t position) override;

protected:
    // opened: the decoder exists and has set the facts; otherwise openDecoder makes it later.
    LazyHeaderSource(audiere::File* file, std::int32_t channelCount, std::int32_t sampleRate, bool opened,
                     std::int32_t lengthAtMost = 0);

    // The decoder, opened now if it is not yet; false when the bytes do not open after all (a
    // damaged header behind a valid first one): the source is then empty.
    bool needDecoder();
    // Opens the decoder over file() for the format told already, and unless factsKnown (adopted)
    // sets the length and seeking; false, holding nothing, when it does not open. Called once, under
    // a lock.
    virtual bool openDecoder(bool factsKnown) = 0;

private:
    enum State { kPending, kFacts, kOpen, kBroken };
    // The length and seeking: read from the header unless known already.
    void needFacts();

    std::int32_t m_lengthAtMost;
    std::mutex m_openMutex;
    std::atomic<State> m_state;
};

// A seek decodes up to this much audio to reach its target exactly, and stops short beyond it.
constexpr std::int32_t kMaxSkipSeconds = 30;

// The size of file in bytes, or -1; the position is left where it was.
std::int64_t fileSize(audiere::File* file);
// Reads exactly size bytes (fewer only at the end); returns the number read.
std::int32_t readFully(audiere::File* file, void* buffer, std::int32_t size);
// Rewinds file and reads up to size bytes of its beginning.
std::vector<std::uint8_t> readHead(audiere::File* file, std::int32_t size);

// The decoders. Each reads file from its current position (the caller rewinds it first) and
// returns a source with no reference, holding one on file, or nullptr when the bytes are not its
// format. With probing set, a decoder whose format has no exact signature is stricter about what it
// accepts, since it is asked about bytes that may belong to another format.
enum class SndfileKind { Any, Wav, Aiff, Flac, Ogg };
audiere::SampleSource* openSndfileDecoder(audiere::File* file, SndfileKind kind);
audiere::SampleSource* openMpegDecoder(audiere::File* file, bool probing);
audiere::SampleSource* openModuleDecoder(audiere::File* file, bool probing);
audiere::SampleSource* openSpeexDecoder(audiere::File* file);
audiere::SampleSource* openFlacDecoder(audiere::File* file);
audiere::SampleSource* openVorbisDecoder(audiere::File* file);

// True when the bytes begin an Ogg stream whose first packet is a Speex header.
bool looksLikeOggSpeex(const std::vector<std::uint8_t>& head);
// True when the bytes begin an Ogg stream whose first packet is a Vorbis header.
bool looksLikeOggVorbis(const std::vector<std::uint8_t>& head);
// True when the bytes begin a native FLAC stream.
bool looksLikeFlac(const std::vector<std::uint8_t>& head);
// True when the bytes begin with a signature of a format libsndfile reads for us.
bool looksLikeSndfile(const std::vector<std::uint8_t>& head);

// How every decoder's factory ends: a new Source made from arguments (a library's handle among
// them, which the source owns once made), and started where it has a start (start is a member
// returning false on failure). nullptr when it cannot be made, with undo called to free what the
// source would have owned, or when it does not start, deleted again (no reference to it exists yet).
template <class Source, class Undo, class... Arguments>
audiere::SampleSource* makeSource(Undo undo, Arguments&&... arguments) noexcept {
    try {
        return new Source(std::forward<Arguments>(arguments)...);
    } catch (...) {
        undo();
        return nullptr;
    }
}

template <class Source> audiere::SampleSource* started(audiere::SampleSource* made, bool (Source::*start)()) {
    auto* source = static_cast<Source*>(made);
    if (source && !(source->*start)()) {
        delete source;
        return nullptr;
    }
    return source;
}

// For makeSource where nothing is left to free.
inline void nothingToUndo() {}

} // namespace adr
