// The worker's side of a streaming stream. See StreamFeeder.h.
#include "StreamFeeder.h"
#include "RateConverter.h"
#include "Stream.h"
#include "decoders/DecoderSource.h"

#include <climits>

using namespace audiere;

namespace adr {

StreamFeeder::StreamFeeder(SampleSource* source, std::shared_ptr<RingFeed> feed, int channels, SampleFormat format,
                           int sourceRate, int outputRate)
    : m_source(source), m_decoder(dynamic_cast<DecoderSource*>(source)), m_feed(std::move(feed)),
      m_sourceChannels(channels), m_sourceFormat(format),
      m_raw(std::size_t(kDecodeChunkFrames) * std::size_t(channels) * 2),
      m_converted(std::size_t(kDecodeChunkFrames) * 2) {
    if (sourceRate != outputRate) {
        m_converter = std::make_unique<RateConverter>(channels == 1 ? 1 : 2, sourceRate, outputRate);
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
    if (m_converter) {
        m_converter->restart(0);
        m_converter->inputFrom(0);
    }
}

void StreamFeeder::moveTo(std::int64_t first) {
    const std::int64_t need = std::max<std::int64_t>(m_converter->restart(first), 0);
    m_source->setPosition(std::int32_t(std::min<std::int64_t>(need, INT32_MAX)));
    m_converter->inputFrom(std::max(0, m_source->getPosition()));
}

std::uint32_t StreamFeeder::restartAt(Voice& voice, bool crossfade, bool onWorkers) {
    m_sourceEnded = false;
    m_readSinceRestart = false;
    m_endedByRepeatOff = false;
    m_loopPoints.clear();
    m_feed->endAt.store(-1, std::memory_order_release);
    m_restartIndex = m_feed->ring.writeIndex();
    const std::uint32_t generation = voice.seek(m_restartIndex, crossfade);
    if (onWorkers && seekPending())
        refreshSourceFacts();
    else
        feedLocked(); // room is kept for this: see feedOnce
    return generation;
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
        m_feed->endAt.store(m_loopPoints.front(), std::memory_order_release);
    }
}

RefPtr<SampleSource> StreamFeeder::cancel() {
    std::lock_guard lock(m_mutex);
    m_decoder = nullptr;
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
    // The decoder keeps the ring only half full, so that after a seek the frames of the new
    // position go in at once, behind the old ones the mixer has not yet dropped: a seek leaves
    // no gap.
    const std::int64_t target = ring.capacity() / 2;
    const std::int64_t level = ring.writeIndex() - std::max(ring.readIndex(), m_restartIndex);
    if (ring.freeFrames() < kDecodeChunkFrames || level >= target)
        return false;
    if (m_sourceEnded) {
        // Repeat was switched on after the decoder reached the end but before the end was
        // heard: carry on from the first frame, without a gap.
        if (!repeat || m_feed->ended.load(std::memory_order_acquire))
            return false;
        if (m_endedByRepeatOff) {
            m_endedByRepeatOff = false; // the frames past the loop point are the next loop
        } else {
            rewind();
            m_readSinceRestart = false;
            m_loopPoints.push_back(ring.writeIndex());
        }
        m_sourceEnded = false;
        m_feed->endAt.store(-1, std::memory_order_release);
    }
    // A seek's render up to its target, a step at a time, so that a host taking the mutex waits for
    // one step at most.
    if (seekPending()) {
        m_decoder->continueSeek();
        return true;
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
    const auto room = std::int32_t(std::min<std::int64_t>(ring.freeFrames(), kDecodeChunkFrames));
    if (const std::int32_t n = m_converter->pull(m_converted.data(), room); n > 0) {
        ring.write(m_converted.data(), n);
        m_readSinceRestart = true;
        return true;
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
    if (got < kDecodeChunkFrames)
        m_converter->end();
    return true;
}

} // namespace adr
