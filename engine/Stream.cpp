// Output streams over the mixer's voices, and the decoding that feeds them.
#include "Stream.h"
#include "Device.h"

#include <algorithm>
#include <climits>

using namespace audiere;

namespace adr {

namespace {

constexpr std::int32_t kChunkFrames = 1024;

bool usableFormat(std::int32_t channels, std::int32_t rate, SampleFormat format) {
    return channels >= 1 && channels <= 8 && rate >= 1000 && rate <= 384000 &&
           (format == SF_U8 || format == SF_S16);
}

std::int32_t clampToInt32(std::int64_t value) {
    return std::int32_t(std::clamp<std::int64_t>(value, 0, INT32_MAX));
}

// The sources that streaming streams decode from. A source read by a stream's decoder thread cannot
// be read by anything else at the same time, so opening it again (a second stream, a buffer, an
// effect) is refused while the first stream lives.
std::mutex g_sourcesMutex;
std::vector<SampleSource*> g_streamingSources;

bool claimSource(SampleSource* source) {
    std::lock_guard lock(g_sourcesMutex);
    if (std::find(g_streamingSources.begin(), g_streamingSources.end(), source) != g_streamingSources.end())
        return false;
    g_streamingSources.push_back(source);
    return true;
}

void releaseSource(SampleSource* source) {
    std::lock_guard lock(g_sourcesMutex);
    std::erase(g_streamingSources, source);
}

// The ring holds about half a second ahead of the mixer, and never less than the mixer can take in
// one block at the highest pitch.
std::int64_t ringFramesFor(std::int32_t rate) {
    return std::max<std::int64_t>(16384, rate / 2);
}

} // namespace

bool sourceInUse(SampleSource* source) {
    std::lock_guard lock(g_sourcesMutex);
    return std::find(g_streamingSources.begin(), g_streamingSources.end(), source) !=
           g_streamingSources.end();
}

int toFloat(const void* in, SampleFormat format, int channels, std::int32_t frames, float* out) {
    auto sample = [&](std::int64_t i) -> float {
        if (format == SF_U8)
            return (float(static_cast<const std::uint8_t*>(in)[i]) - 128.0f) * (1.0f / 128.0f);
        return float(static_cast<const std::int16_t*>(in)[i]) * (1.0f / 32768.0f);
    };
    if (channels <= 2) {
        for (std::int64_t i = 0; i < std::int64_t(frames) * channels; ++i)
            out[i] = sample(i);
        return channels;
    }
    const int left = (channels + 1) / 2;
    const int right = channels / 2;
    for (std::int64_t f = 0; f < frames; ++f) {
        float l = 0, r = 0;
        for (int c = 0; c < channels; ++c) {
            const float v = sample(f * channels + c);
            (c % 2 == 0 ? l : r) += v;
        }
        out[2 * f] = l / float(left);
        out[2 * f + 1] = r / float(right);
    }
    return 2;
}

std::shared_ptr<PcmData> decodeWhole(SampleSource* source, std::int64_t maxFrames) {
    std::int32_t channels = 0, rate = 0;
    SampleFormat format = SF_S16;
    source->getFormat(channels, rate, format);
    if (!usableFormat(channels, rate, format))
        return nullptr;
    auto pcm = std::make_shared<PcmData>();
    pcm->channels = channels == 1 ? 1 : 2;
    pcm->sampleRate = rate;
    if (const std::int32_t length = source->getLength(); length > 0)
        pcm->samples.reserve(std::size_t(std::min<std::int64_t>(length, maxFrames)) *
                             std::size_t(pcm->channels));
    std::vector<std::uint8_t> raw(std::size_t(kChunkFrames) * std::size_t(channels) * 2);
    std::int64_t frames = 0;
    for (;;) {
        const std::int32_t got = std::clamp(source->read(kChunkFrames, raw.data()), 0, kChunkFrames);
        if (frames + got > maxFrames)
            return nullptr;
        pcm->samples.resize(std::size_t(frames + got) * std::size_t(pcm->channels));
        toFloat(raw.data(), format, channels, got, pcm->samples.data() + frames * pcm->channels);
        frames += got;
        if (got < kChunkFrames)
            break;
    }
    pcm->samples.shrink_to_fit();
    return pcm;
}

Stream* Stream::open(AudioDevice* device, SampleSource* source, bool streaming) {
    Device* ours = dynamic_cast<Device*>(device);
    if (!ours || !source)
        return nullptr;
    RefPtr<SampleSource> hold(source);
    if (sourceInUse(source))
        return nullptr;
    std::int32_t channels = 0, rate = 0;
    SampleFormat format = SF_S16;
    source->getFormat(channels, rate, format);
    if (!usableFormat(channels, rate, format))
        return nullptr;
    // A source that repeats by itself never ends, and one of unknown length may not: both stream.
    if (!streaming && source->getLength() > 0 && !source->getRepeat()) {
        if (auto pcm = decodeWhole(source, kMaxDecodedFrames))
            return open(ours, std::move(pcm));
        source->reset(); // too long to hold: play it streaming after all
    }
    if (!claimSource(source))
        return nullptr;
    auto* voice = new Voice(channels == 1 ? 1 : 2, rate, ringFramesFor(rate));
    if (!ours->mixer().add(voice)) {
        delete voice;
        releaseSource(source);
        return nullptr;
    }
    auto* stream = new Stream(ours, voice);
    stream->m_source = source;
    stream->m_sourceChannels = channels;
    stream->m_sourceFormat = format;
    stream->m_raw.resize(std::size_t(kChunkFrames) * std::size_t(channels) * 2);
    stream->m_converted.resize(std::size_t(kChunkFrames) * 2);
    stream->feed(); // a first part, so play starts at once
    ours->registerStream(stream);
    return stream;
}

Stream* Stream::open(Device* device, std::shared_ptr<const PcmData> pcm) {
    if (!device || !pcm || pcm->channels < 1 || pcm->channels > 2)
        return nullptr;
    auto* voice = new Voice(std::move(pcm));
    if (!device->mixer().add(voice)) {
        delete voice;
        return nullptr;
    }
    return new Stream(device, voice);
}

Stream::Stream(Device* device, Voice* voice) : m_device(device), m_voice(voice) {}

Stream::~Stream() {
    if (m_source) {
        m_device->unregisterStream(this);
        releaseSource(m_source.get());
    }
    m_device->mixer().remove(m_voice);
}

void Stream::play() {
    // After the end, play starts again from the first frame, unless a seek made since is still on
    // its way to the mixer (which then starts from there).
    std::uint32_t generation = 0;
    std::int64_t frame = 0;
    m_voice->published(generation, frame);
    if (m_voice->hasEnded() && generation == m_generation)
        reset();
    m_voice->play();
    m_device->wake();
}

void Stream::stop() {
    m_voice->stop();
}

bool Stream::isPlaying() {
    return m_voice->isPlaying();
}

void Stream::reset() {
    if (!m_source) {
        m_basePosition = 0;
        m_generation = m_voice->seek(0);
        return;
    }
    {
        std::lock_guard lock(m_sourceMutex);
        m_source->reset();
        restartAt(0);
    }
    m_device->wake();
}

void Stream::setRepeat(AdrBool repeat) {
    m_repeat = repeat != 0;
    m_voice->setRepeat(m_repeat);
    if (!m_source)
        return;
    {
        std::lock_guard lock(m_sourceMutex);
        m_repeatForFeeder.store(m_repeat, std::memory_order_relaxed);
        // The decoder runs ahead and may have looped already: the stream now ends at the first loop
        // point the mixer has not reached.
        const std::int64_t needed = m_voice->ring()->readIndex();
        std::erase_if(m_loopPoints, [needed](std::int64_t at) { return at <= needed; });
        if (!m_repeat && !m_loopPoints.empty() && !m_sourceEnded) {
            m_sourceEnded = true;
            m_endedByRepeatOff = true;
            m_voice->setEndAt(m_loopPoints.front());
        }
    }
    m_device->wake();
}

bool Stream::getRepeat() {
    return m_repeat;
}

void Stream::setVolume(float volume) {
    m_voice->setVolume(volume);
}
float Stream::getVolume() {
    return m_voice->volume();
}
void Stream::setPan(float pan) {
    m_voice->setPan(pan);
}
float Stream::getPan() {
    return m_voice->pan();
}
void Stream::setPitchShift(float shift) {
    m_voice->setPitch(shift);
}
float Stream::getPitchShift() {
    return m_voice->pitch();
}

bool Stream::isSeekable() {
    return m_source ? m_seekable.load(std::memory_order_relaxed) : true;
}

std::int32_t Stream::getLength() {
    return m_source ? m_length.load(std::memory_order_relaxed) : clampToInt32(m_voice->pcmFrames());
}

void Stream::refreshSourceFacts() {
    m_length.store(std::max(0, m_source->getLength()), std::memory_order_relaxed);
    m_seekable.store(m_source->isSeekable(), std::memory_order_relaxed);
}

void Stream::setPosition(std::int32_t position) {
    position = std::max(position, 0);
    if (!m_source) {
        m_basePosition = std::min<std::int64_t>(position, m_voice->pcmFrames());
        m_generation = m_voice->seek(m_basePosition, true);
        return;
    }
    {
        std::lock_guard lock(m_sourceMutex);
        if (!m_source->isSeekable())
            return;
        const std::int32_t length = m_source->getLength();
        if (length > 0)
            position = std::min(position, length);
        m_source->setPosition(position);
        restartAt(std::max(0, m_source->getPosition()), true);
    }
    m_device->wake();
}

std::int32_t Stream::getPosition() {
    std::uint32_t generation = 0;
    std::int64_t frame = 0;
    m_voice->published(generation, frame);
    if (generation != m_generation)
        return clampToInt32(m_basePosition); // the mixer has not reached the last seek yet
    if (!m_source)
        return clampToInt32(frame);
    std::int64_t position = m_basePosition + frame;
    const std::int64_t length = getLength();
    if (length > 0 && position >= length)
        position = m_voice->hasEnded() ? length : position % length;
    return clampToInt32(position);
}

void Stream::restartAt(std::int64_t sourcePosition, bool crossfade) {
    m_sourceEnded = false;
    m_readSinceRestart = false;
    m_endedByRepeatOff = false;
    m_loopPoints.clear();
    m_voice->setEndAt(-1);
    m_basePosition = sourcePosition;
    m_restartIndex = m_voice->ring()->writeIndex();
    m_generation = m_voice->seek(m_restartIndex, crossfade);
    feedLocked(); // room is kept for this: see feedLocked
    refreshSourceFacts();
}

void Stream::feed() {
    std::lock_guard lock(m_sourceMutex);
    feedLocked();
    refreshSourceFacts();
}

void Stream::feedLocked() {
    FrameRing& ring = *m_voice->ring();
    const bool repeat = m_repeatForFeeder.load(std::memory_order_relaxed);
    if (!m_loopPoints.empty()) {
        const std::int64_t needed = ring.readIndex();
        std::erase_if(m_loopPoints, [needed](std::int64_t at) { return at <= needed; });
    }
    // The decoder keeps the ring only half full, so that after a seek the frames of the new position
    // go in at once, behind the old ones the mixer has not yet dropped: a seek leaves no gap.
    const std::int64_t target = ring.capacity() / 2;
    auto level = [&] { return ring.writeIndex() - std::max(ring.readIndex(), m_restartIndex); };
    while (ring.freeFrames() >= kChunkFrames && level() < target) {
        if (m_sourceEnded) {
            // Repeat was switched on after the decoder reached the end but before the end was
            // heard: carry on from the first frame, without a gap.
            if (!repeat || m_voice->hasEnded())
                return;
            if (m_endedByRepeatOff) {
                m_endedByRepeatOff = false; // the frames past the loop point are the next loop
            } else {
                m_source->reset();
                m_readSinceRestart = false;
                m_loopPoints.push_back(ring.writeIndex());
            }
            m_sourceEnded = false;
            m_voice->setEndAt(-1);
        }
        const std::int32_t got = std::clamp(m_source->read(kChunkFrames, m_raw.data()), 0, kChunkFrames);
        if (got > 0) {
            toFloat(m_raw.data(), m_sourceFormat, m_sourceChannels, got, m_converted.data());
            ring.write(m_converted.data(), got);
            m_readSinceRestart = true;
        }
        if (got < kChunkFrames) {
            if (repeat && m_readSinceRestart) {
                m_source->reset();
                m_readSinceRestart = false;
                m_loopPoints.push_back(ring.writeIndex());
            } else {
                m_sourceEnded = true;
                m_voice->setEndAt(ring.writeIndex());
                return;
            }
        }
    }
}

} // namespace adr
