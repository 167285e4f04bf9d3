/*
 * Turns a decoder's decode and seekTo into a full sample source with position, repeat and
 * end-of-stream state. read advances the position by what decode yields and, when repeating,
 * rewinds within the same call; a failed rewind marks the source broken, and it then yields
 * nothing until a reset or setPosition succeeds. The lazy variant puts off opening its decoder
 * until a fact or frames are needed, using a mutex for the opening and an atomic state to publish
 * the outcome to other threads.
 */
#include "DecoderSource.h"

#include <algorithm>
#include <limits>

using namespace audiere;

namespace adr {

DecoderSource::DecoderSource(File* file, std::int32_t channelCount, std::int32_t sampleRate)
    : m_file(file), m_channelCount(channelCount), m_sampleRate(sampleRate) {}

void DecoderSource::getFormat(std::int32_t& channelCount, std::int32_t& sampleRate,
                              SampleFormat& sampleFormat) {
    channelCount = m_channelCount;
    sampleRate = m_sampleRate;
    sampleFormat = SF_S16;
}

std::int32_t DecoderSource::read(std::int32_t frameCount, void* buffer) {
    if (frameCount <= 0 || !buffer)
        return 0;
    auto* out = static_cast<std::int16_t*>(buffer);
    std::int32_t done = 0;
    bool justRewound = false;
    try {
        while (done < frameCount && !m_broken) {
            std::int32_t n = decode(frameCount - done, out + std::int64_t(done) * m_channelCount);
            // Keeps a decoder's bad count, negative or larger than asked, from moving done out of
            // range.
            n = std::clamp(n, 0, frameCount - done);
            done += n;
            // Saturates instead of overflowing; the test subtracts n from the maximum so that it
            // cannot overflow itself.
            m_position = m_position > std::numeric_limits<std::int32_t>::max() - n
                             ? std::numeric_limits<std::int32_t>::max()
                             : m_position + n;
            if (n > 0)
                justRewound = false;
            // A read filled exactly at the end stops without rewinding; the next read does that.
            // With 100 frames, repeat on and position 90, a read of 30 takes 10, rewinds, takes 20
            // and leaves the position at 20.
            if (done == frameCount || !m_repeat)
                break;
            // The end while repeating: go on from the first frame within this same read. A stream
            // that yields nothing right after a rewind has nothing to repeat.
            if (justRewound)
                break;
            std::int32_t start = 0;
            if (!seekTo(start) || start != 0) {
                m_broken = true;
                break;
            }
            m_position = 0;
            justRewound = true;
        }
    } catch (...) {
        // Frames decoded before the exception are still returned.
        m_broken = true;
    }
    return done;
}

void DecoderSource::reset() {
    try {
        std::int32_t start = 0;
        // A successful rewind also clears an earlier broken state. Seekability is not asked, since
        // rewinding is required of every decoder.
        m_broken = !seekTo(start) || start != 0;
    } catch (...) {
        m_broken = true;
    }
    m_position = 0;
}

bool DecoderSource::isSeekable() {
    return m_seekable;
}

std::int32_t DecoderSource::getLength() {
    return m_length;
}

void DecoderSource::setPosition(std::int32_t position) {
    if (!m_seekable)
        return;
    position = std::max(position, 0);
    // A length of 0 means unknown, so there is no upper bound to apply.
    if (m_length > 0)
        position = std::min(position, m_length);
    try {
        // seekTo may lower this to the frame it really reached, and that frame becomes the
        // position.
        std::int32_t reached = position;
        if (seekTo(reached)) {
            m_position = reached;
            m_broken = false;
        } else {
            // After a failed seek the decoder's place is unknown, so try to return to the old one;
            // if that fails too, the source is broken.
            std::int32_t back = m_position;
            m_broken = !seekTo(back);
            m_position = back;
        }
    } catch (...) {
        m_broken = true;
    }
}

std::int32_t DecoderSource::getPosition() {
    return m_position;
}

bool DecoderSource::getRepeat() {
    return m_repeat;
}

void DecoderSource::setRepeat(AdrBool repeat) {
    m_repeat = repeat != 0;
}

std::int64_t DecoderSource::skipFrames(std::int64_t frames) {
    // At 44100 Hz the cap is 30 * 44100 = 1323000 frames. This calls decode directly, so the
    // position and repeat are untouched and seekTo can use it.
    frames = std::min(frames, std::int64_t(kMaxSkipSeconds) * m_sampleRate);
    constexpr std::int32_t kBlock = 1024;
    std::vector<std::int16_t> scratch(std::size_t(kBlock) * std::size_t(m_channelCount));
    std::int64_t done = 0;
    while (done < frames) {
        const std::int32_t n =
            decode(std::int32_t(std::min<std::int64_t>(frames - done, kBlock)), scratch.data());
        if (n <= 0)
            break;
        done += n;
    }
    return done;
}

void DecoderSource::setLength(std::int64_t frames) {
    // Negative lengths become 0, and 3000000000 becomes 2147483647.
    m_length = std::int32_t(std::clamp<std::int64_t>(frames, 0, std::numeric_limits<std::int32_t>::max()));
}

std::int64_t fileSize(File* file) {
    const std::int32_t here = file->tell();
    if (here < 0 || !file->seek(0, audiere::FROM_END))
        return -1;
    const std::int32_t size = file->tell();
    // Without this the caller's next read would start at the end, so failing to return counts as
    // failure.
    if (!file->seek(here, FROM_BEGIN))
        return -1;
    return size;
}

std::int32_t readFully(File* file, void* buffer, std::int32_t size) {
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    std::int32_t done = 0;
    while (done < size) {
        const std::int32_t n = file->read(bytes + done, size - done);
        // A File may return fewer bytes than asked, hence the loop; a count above the request is
        // treated as a failed read and not added.
        if (n <= 0 || n > size - done)
            break;
        done += n;
    }
    return done;
}

std::vector<std::uint8_t> readHead(File* file, std::int32_t size) {
    std::vector<std::uint8_t> head;
    if (!file->seek(0, FROM_BEGIN))
        return head;
    head.resize(std::size_t(size));
    // Trims to the bytes really read, so callers can trust head.size(). The file is left after
    // them and must be rewound before decoding.
    head.resize(std::size_t(readFully(file, head.data(), size)));
    return head;
}

LazyHeaderSource::LazyHeaderSource(audiere::File* file, std::int32_t channelCount, std::int32_t sampleRate,
                                   bool opened, std::int32_t lengthAtMost)
    : DecoderSource(file, channelCount, sampleRate), m_lengthAtMost(lengthAtMost),
      m_state(opened ? kOpen : kPending) {}

bool LazyHeaderSource::headerPending() const {
    return m_state.load(std::memory_order_acquire) == kPending;
}

std::int32_t LazyHeaderSource::lengthAtMost() {
    return m_state.load(std::memory_order_acquire) == kPending ? m_lengthAtMost : getLength();
}

void LazyHeaderSource::adoptFacts(std::int32_t length, bool seekable) {
    std::lock_guard lock(m_openMutex);
    if (m_state.load(std::memory_order_relaxed) != kPending)
        return;
    // Both facts are written before the release store, so a thread that sees kFacts with an
    // acquire load sees them too.
    setLength(length);
    setSeekable(seekable);
    m_state.store(kFacts, std::memory_order_release);
}

std::int32_t LazyHeaderSource::getLength() {
    needFacts();
    return DecoderSource::getLength();
}

bool LazyHeaderSource::isSeekable() {
    needFacts();
    return DecoderSource::isSeekable();
}

void LazyHeaderSource::setPosition(std::int32_t position) {
    // Must come first: while the header is pending the base class still holds its default of not
    // seekable and would ignore the call.
    needFacts();
    DecoderSource::setPosition(position);
}

void LazyHeaderSource::needFacts() {
    if (m_state.load(std::memory_order_acquire) == kPending)
        needDecoder();
}

bool LazyHeaderSource::needDecoder() {
    const State state = m_state.load(std::memory_order_acquire);
    if (state == kOpen)
        return true;
    if (state == kBroken)
        return false;
    std::lock_guard lock(m_openMutex);
    // Another thread may have opened the decoder while this one waited for the lock.
    if (m_state.load(std::memory_order_relaxed) == kOpen)
        return true;
    if (!openDecoder(m_state.load(std::memory_order_relaxed) == kFacts)) {
        // Clears adopted facts as well, so a source that will not open reports itself empty.
        setLength(0);
        setSeekable(false);
        m_state.store(kBroken, std::memory_order_release);
        return false;
    }
    m_state.store(kOpen, std::memory_order_release);
    return true;
}

} // namespace adr
