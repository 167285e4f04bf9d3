// The worker's side of a streaming stream. See StreamFeeder.h.
#include "StreamFeeder.h"
#include "Pcm16.h"
#include "RateConverter.h"
#include "Stream.h"
#include "decoders/DecoderSource.h"

#include <climits>
#include <numeric>
#include <utility>

using namespace audiere;

namespace adr {

namespace {

// The room a restart needs in the ring: the kernel's history before the new position and a first
// chunk after it. The feeder keeps it free beyond a restart's first chunk, so that a seek made
// before the mixer lets go of the frames of the last (the ring is then nearly full: the frames it
// still plays, and the last seek's) still goes in at once.
constexpr std::int64_t kRestartRoom = Mixer::kSeekHistory + kDecodeChunkFrames;

} // namespace

StreamFeeder::StreamFeeder(SampleSource* source, std::shared_ptr<RingFeed> feed, int channels, SampleFormat format,
                           int sourceRate, int outputRate)
    : m_source(source), m_decoder(dynamic_cast<DecoderSource*>(source)), m_feed(std::move(feed)),
      m_sourceChannels(channels), m_sourceFormat(format),
      m_raw(std::size_t(kDecodeChunkFrames) * std::size_t(channels) * 2),
      m_converted(std::size_t(kDecodeChunkFrames) * 2) {
    if (sourceRate != outputRate) {
        m_converter = std::make_unique<RateConverter>(channels == 1 ? 1 : 2, sourceRate, outputRate);
        const std::int64_t g = std::gcd(std::int64_t(sourceRate), std::int64_t(outputRate));
        m_up = sourceRate / g;
        m_down = outputRate / g;
        m_converter->restart(0);
        m_converter->inputFrom(0);
        m_decoded.resize(std::size_t(kDecodeChunkFrames) * 2);
    }
}

StreamFeeder::~StreamFeeder() = default;

void StreamFeeder::run() {
    m_feed->wanted.store(false, std::memory_order_release);
    for (;;) {
        std::lock_guard lock(m_mutex);
        if (!m_source)
            return;
        const bool more = feedOnce();
        if (!more) {
            refreshSourceFacts();
            return;
        }
    }
}

void StreamFeeder::feedLocked() {
    while (feedOnce()) {
    }
    refreshSourceFacts();
}

void StreamFeeder::rewind() {
    m_source->reset();
    m_readSincePass = false;
    m_endHeld = false;
    m_passStart = 0;
    m_tailIndex = -1;
    if (m_converter) {
        m_converter->restart(0);
        m_converter->inputFrom(0);
    }
}

void StreamFeeder::moveTo(std::int64_t first) {
    m_passStart = 0;
    const std::int64_t need = std::max<std::int64_t>(m_converter->restart(first), 0);
    m_source->setPosition(std::int32_t(std::min<std::int64_t>(need, INT32_MAX)));
    m_converter->inputFrom(std::max(0, m_source->getPosition()));
}

std::uint32_t StreamFeeder::restartAt(Voice& voice, bool crossfade, std::int64_t silence, bool onWorkers) {
    m_sourceEnded = false;
    m_readSinceRestart = false;
    m_endedByRepeatOff = false;
    m_loopPoints.clear();
    m_stopAt = -1;
    m_readSincePass = false;
    m_endHeld = false;
    m_tailIndex = -1;
    m_feed->jumpFrom.store(-1, std::memory_order_release); // before the voice hears of the seek
    m_feed->endAt.store(-1, std::memory_order_release);
    // The ring has no room for the new position while the mixer still holds the frames of where
    // it is and of a seek made just before (frames it still reads are never written over): the
    // voice plays on until the mixer lets go of them, then moves (feedOnce).
    const bool noRoom = m_feed->ring.freeFrames() < kRestartRoom;
    if ((onWorkers && seekPending()) || noRoom) {
        // The frames ahead of the voice in the ring are what it plays while a worker decodes up to
        // the target (feedOnce): a far seek is heard late, by up to that render less what the ring
        // holds, rather than as silence. No end is known meanwhile: the voice waits where its
        // frames end, and is not ended there.
        if (noRoom)
            m_feed->roomWanted.store(kRestartRoom, std::memory_order_release);
        m_waitingVoice = &voice;
        m_waitingCrossfade = crossfade;
        m_waitingSilence = silence;
        refreshSourceFacts();
        return voice.nextGeneration();
    }
    m_waitingVoice = nullptr;
    const std::uint32_t generation = moveVoice(voice, crossfade, silence);
    feedLocked(); // room is kept for this: see feedOnce
    return generation;
}

std::uint32_t StreamFeeder::moveVoice(Voice& voice, bool crossfade, std::int64_t silence) {
    m_restartIndex = m_feed->ring.writeIndex();
    // The history the kernel reads before the new position: silence where the source has none,
    // then the frames the source gives from where it was moved to.
    for (std::int64_t left = std::clamp<std::int64_t>(silence, 0, Mixer::kSeekHistory); left > 0;) {
        const std::int64_t n = std::min<std::int64_t>(left, kDecodeChunkFrames);
        std::fill(m_converted.begin(), m_converted.begin() + n * m_feed->ring.channels(), 0.0f);
        m_feed->ring.write(m_converted.data(), n);
        left -= n;
    }
    return voice.seek(m_restartIndex + Mixer::kSeekHistory, crossfade);
}

void StreamFeeder::setRepeat(bool repeat) {
    m_repeat.store(repeat, std::memory_order_relaxed);
    // The decoder runs ahead and may have looped already: the stream now ends at the first loop
    // point the mixer has not reached.
    const std::int64_t needed = m_feed->ring.readIndex();
    std::erase_if(m_loopPoints, [needed](std::int64_t at) { return at <= needed; });
    if (!repeat && !m_loopPoints.empty() && !m_sourceEnded) {
        m_sourceEnded = true;
        m_endedByRepeatOff = true;
        if (m_converter && m_loopPoints.front() > m_feed->ring.writeIndex())
            m_stopAt = m_loopPoints.front(); // converted up to it first
        m_feed->endAt.store(m_loopPoints.front(), std::memory_order_release);
    }
}

RefPtr<SampleSource> StreamFeeder::cancel() {
    std::lock_guard lock(m_mutex);
    m_decoder = nullptr;
    m_waitingVoice = nullptr; // the voice goes with the stream
    m_feed->roomWanted.store(0, std::memory_order_release);
    return std::move(m_source);
}

bool StreamFeeder::seekPending() const {
    return m_source && m_decoder && m_decoder->seekPending();
}

void StreamFeeder::refreshSourceFacts() {
    m_length.store(std::max(0, m_source->getLength()), std::memory_order_relaxed);
    m_seekable.store(m_source->isSeekable(), std::memory_order_relaxed);
    m_factsKnown.store(true, std::memory_order_release);
}

bool StreamFeeder::feedOnce() {
    FrameRing& ring = m_feed->ring;
    const bool repeat = m_repeat.load(std::memory_order_relaxed);
    if (!m_loopPoints.empty()) {
        const std::int64_t needed = ring.readIndex();
        std::erase_if(m_loopPoints, [needed](std::int64_t at) { return at <= needed; });
    }
    // A seek's render up to its target, a step at a time, so that a host taking the mutex waits for
    // one step at most; whatever the ring holds, since the voice plays on from it meanwhile. Then
    // the voice moves, and the new frames follow it into the ring.
    if (seekPending()) {
        m_decoder->continueSeek();
        return true;
    }
    if (m_waitingVoice) {
        if (ring.freeFrames() < kRestartRoom)
            return false; // the mixer asks again once it has let go of enough (roomWanted)
        m_feed->roomWanted.store(0, std::memory_order_release);
        moveVoice(*std::exchange(m_waitingVoice, nullptr), m_waitingCrossfade, m_waitingSilence);
    }
    // The decoder keeps the ring only half full, so that after a seek the frames of the new
    // position go in at once, behind the old ones the mixer has not yet dropped: a seek leaves
    // no gap.
    const std::int64_t target = ring.capacity() / 2;
    const std::int64_t level = ring.writeIndex() - std::max(ring.readIndex(), m_restartIndex);
    // The room for a restart is kept, but for a restart's own first chunk.
    const std::int64_t keep = ring.writeIndex() - m_restartIndex < kRestartRoom ? 0 : kRestartRoom;
    if (ring.freeFrames() < kDecodeChunkFrames + keep || level >= target)
        return false;
    if (m_sourceEnded && !repeat && m_stopAt >= 0)
        return convertOnce(false); // on to the seam where the stream now ends
    if (m_sourceEnded) {
        // Repeat was switched on after the decoder reached the end but before the end was
        // heard: carry on from the first frame, without a gap.
        if (!repeat || m_feed->ended.load(std::memory_order_acquire))
            return false;
        if (m_endedByRepeatOff) {
            m_endedByRepeatOff = false; // the frames past the loop point are the next loop
            m_stopAt = -1;
        } else if (m_converter && m_tailIndex >= 0 && spliceLoop()) {
            return true;
        } else {
            rewind();
            m_readSinceRestart = false;
            m_loopPoints.push_back(ring.writeIndex());
        }
        m_sourceEnded = false;
        m_feed->endAt.store(-1, std::memory_order_release);
    }
    if (m_converter)
        return convertOnce(repeat);
    const std::int32_t got = std::clamp(m_source->read(kDecodeChunkFrames, m_raw.data()), 0, kDecodeChunkFrames);
    if (got > 0) {
        toFloat(m_raw.data(), m_sourceFormat, m_sourceChannels, got, m_converted.data());
        ring.write(m_converted.data(), got);
        m_readSinceRestart = true;
    }
    if (got < kDecodeChunkFrames) {
        if (repeat && m_readSinceRestart) {
            m_source->reset();
            m_readSinceRestart = false;
            m_loopPoints.push_back(ring.writeIndex());
        } else {
            m_sourceEnded = true;
            m_feed->endAt.store(ring.writeIndex(), std::memory_order_release);
            return false;
        }
    }
    return true;
}

bool StreamFeeder::convertOnce(bool repeat) {
    FrameRing& ring = m_feed->ring;
    std::int64_t room = std::min<std::int64_t>(ring.freeFrames(), kDecodeChunkFrames);
    if (m_stopAt >= 0) {
        // Repeat went off after the source came round: the stream ends at the seam, which the
        // conversion has still to reach.
        room = std::min(room, m_stopAt - ring.writeIndex());
        if (room <= 0) {
            m_stopAt = -1;
            return false;
        }
    }
    if (const std::int32_t n = m_converter->pull(m_converted.data(), std::int32_t(room)); n > 0) {
        // Rounded as a kept sound's converted frames are, so that streamed and kept play alike.
        roundToPcm16(m_converted.data(), std::size_t(n) * std::size_t(ring.channels()));
        ring.write(m_converted.data(), n);
        m_readSinceRestart = true;
        return true;
    }
    if (m_endHeld) {
        // The source ended while repeat was off. Its last frames are converted once it is known
        // whether the next pass follows (a loop) or silence (the end): a stream is opened, set to
        // repeat and played, and its first part may well reach the end before the repeat is set.
        // The answer is awaited while the voice has not started (the mixer has released nothing
        // since the restart); once it plays, the end is the end.
        if ((repeat || m_stopAt >= 0) && m_readSincePass) {
            m_endHeld = false;
            wrapSource();
        } else {
            if (ring.readIndex() <= m_restartIndex)
                return false;
            m_endHeld = false;
            m_tailIndex = ring.writeIndex();
            m_tailFrame = m_converter->next();
            m_converter->end();
            return true;
        }
    }
    if (m_converter->finished()) {
        if (repeat && m_readSinceRestart) {
            rewind();
            m_readSinceRestart = false;
            m_loopPoints.push_back(ring.writeIndex());
            return true;
        }
        m_sourceEnded = true;
        m_feed->endAt.store(ring.writeIndex(), std::memory_order_release);
        return false;
    }
    const std::int32_t got = std::clamp(m_source->read(kDecodeChunkFrames, m_raw.data()), 0, kDecodeChunkFrames);
    toFloat(m_raw.data(), m_sourceFormat, m_sourceChannels, got, m_decoded.data());
    m_converter->push(m_decoded.data(), got);
    m_readSincePass = m_readSincePass || got > 0;
    if (got < kDecodeChunkFrames) {
        if ((repeat || m_stopAt >= 0) && m_readSincePass)
            wrapSource();
        else
            m_endHeld = true;
    }
    return true;
}

void StreamFeeder::wrapSource() {
    // The next pass follows at once and the conversion goes on across the seam: the loop is the
    // sound repeated end to end and converted as that signal, its passes a fraction of a frame
    // apart as the rates make them. The seam is where the next pass begins.
    m_source->reset();
    m_readSincePass = false;
    m_passStart = m_converter->inputEnd();
    const std::int64_t seam = (m_converter->inputEnd() * m_down + m_up - 1) / m_up;
    m_loopPoints.push_back(m_feed->ring.writeIndex() + (seam - m_converter->next()));
}

bool StreamFeeder::spliceLoop() {
    FrameRing& ring = m_feed->ring;
    // The voice reads at most a segment's reach past its position and the kernel's history before
    // it: it moves over while everything it reads lies before the tail, and after the move, reads
    // nothing from before the frames written from here on.
    const std::int64_t from = std::max(m_tailIndex - Mixer::kSeekHistory - Mixer::kSegmentReach,
                                       m_restartIndex + Mixer::kSeekHistory);
    const std::int64_t at = ring.writeIndex();
    if (ring.readIndex() >= m_tailIndex || at - from + kDecodeChunkFrames > ring.capacity())
        return false; // the voice is too far on already (or the ring could not hold both)
    const std::int64_t frame = m_tailFrame - (m_tailIndex - from);
    // The source from the input that frame needs; within this pass, since before its first frame
    // the conversion read the end of the pass before (or, on the first, silence).
    const std::int64_t need = m_converter->restart(frame);
    if (need < m_passStart && m_passStart > 0)
        return false;
    const std::int64_t local = std::max<std::int64_t>(need - m_passStart, 0);
    if (local > INT32_MAX || !m_source->isSeekable())
        return false;
    m_source->setPosition(std::int32_t(local));
    const std::int64_t landed = m_source->getPosition();
    if (landed < 0 || landed > local || seekPending()) {
        // Not where the conversion needs it: the loop starts over from the first frame after all.
        m_converter->restart(0);
        return false;
    }
    m_converter->inputFrom(m_passStart + landed);
    m_sourceEnded = false;
    m_endHeld = false;
    m_readSincePass = false;
    m_tailIndex = -1;
    // The frames around the splice point go in before the voice is told, so that it does not
    // wait for them; until then the old end still holds.
    while (ring.writeIndex() - at < Mixer::kSeekHistory + Mixer::kSegmentReach && ring.freeFrames() > 0 &&
           convertOnce(true)) {
    }
    m_feed->jumpBy.store(at - from, std::memory_order_relaxed);
    m_feed->jumpFrom.store(from + Mixer::kSeekHistory, std::memory_order_release);
    m_feed->endAt.store(-1, std::memory_order_release);
    return true;
}

} // namespace adr
