// Output streams over the mixer's voices, and the decoding that feeds them.
#include "Stream.h"
#include "Decoders.h"
#include "Device.h"
#include "RateConverter.h"
#include "SoundCache.h"
#include "WorkerPool.h"
#include "decoders/DecoderSource.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <string>
#include <string_view>
#include <utility>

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

// The sources that streaming streams decode from. A source read by a stream's worker cannot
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
    pcm->finish(frames);
    return pcm;
}

namespace {

// A whole sound converted to outputRate (itself when it is at that rate already), as a cached sound
// or a ring would convert it.
std::shared_ptr<PcmData> convertWhole(std::shared_ptr<PcmData> pcm, int outputRate) {
    if (pcm->sampleRate == outputRate)
        return pcm;
    RateConverter converter(pcm->channels, pcm->sampleRate, outputRate);
    converter.restart(0);
    converter.inputFrom(0);
    const std::int64_t frames = pcm->frames();
    const std::int64_t converted = RateConverter::convertedFrames(frames, pcm->sampleRate, outputRate);
    auto out = std::make_shared<PcmData>();
    out->channels = pcm->channels;
    out->sampleRate = outputRate;
    out->sourceRate = pcm->sampleRate;
    out->samples.resize(std::size_t(converted) * std::size_t(pcm->channels));
    std::int64_t done = 0;
    for (std::int64_t at = 0; at < frames || !converter.finished();) {
        if (at < frames) {
            const auto n = std::int32_t(std::min<std::int64_t>(frames - at, kChunkFrames));
            converter.push(pcm->samples.data() + at * pcm->channels, n);
            at += n;
            if (at == frames)
                converter.end();
        } else if (!converter.ended()) {
            converter.end();
        }
        done += converter.pull(out->samples.data() + done * pcm->channels,
                               std::int32_t(std::min<std::int64_t>(converted - done, INT32_MAX)));
    }
    out->finish(done, frames);
    return out;
}

} // namespace

// ---- The worker's side of a streaming stream

// Decodes ahead of the mixer into the ring it shares with the voice. The host's thread takes the
// mutex to seek, reset or change the repeat; a worker takes it for one chunk at a time, so a host
// waits at most for one chunk's decoding. Once cancelled (its stream released) it never reads the
// source again.
//
// A source at another rate than the device's is converted on the way (RateConverter.h) exactly as
// a cached sound is: as a whole, from silence before its first frame to silence after its last, a
// loop repeating the converted sound, and a seek starting the conversion early enough that the
// frames from the seek point are those of the whole. So a ring voice and a cached voice of one
// sound play the same frames.
class StreamFeeder final : public WorkerPool::Task {
public:
    StreamFeeder(SampleSource* source, std::shared_ptr<RingFeed> feed, int channels, SampleFormat format,
                 int sourceRate, int outputRate)
        : m_source(source), m_feed(std::move(feed)), m_sourceChannels(channels), m_sourceFormat(format),
          m_raw(std::size_t(kChunkFrames) * std::size_t(channels) * 2),
          m_converted(std::size_t(kChunkFrames) * 2) {
        if (sourceRate != outputRate) {
            m_converter = std::make_unique<RateConverter>(channels == 1 ? 1 : 2, sourceRate, outputRate);
            m_converter->restart(0);
            m_converter->inputFrom(0);
            m_decoded.resize(std::size_t(kChunkFrames) * 2);
        }
    }

    void run() override {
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

    // Host side, with the mutex held.
    std::mutex& mutex() { return m_mutex; }
    SampleSource* source() const { return m_source.get(); }
    void feedLocked() {
        while (feedOnce()) {
        }
        refreshSourceFacts();
    }
    // Converting: the conversion (the host moves it with the source, under the mutex).
    RateConverter* converter() { return m_converter.get(); }
    // Converting, host side: starts the source over from its first frame.
    void rewind() {
        m_source->reset();
        if (m_converter) {
            m_converter->restart(0);
            m_converter->inputFrom(0);
        }
    }
    // Converting, host side: moves the source so that the ring's data starts at converted frame
    // first (the source is moved to the input the conversion needs from there).
    void moveTo(std::int64_t first) {
        const std::int64_t need = std::max<std::int64_t>(m_converter->restart(first), 0);
        m_source->setPosition(std::int32_t(std::min<std::int64_t>(need, INT32_MAX)));
        m_converter->inputFrom(std::max(0, m_source->getPosition()));
    }
    // Restarts the ring's data at the source's current position; returns the seek generation of
    // voice. crossfade: a sounding voice fades over to it (see Voice::seek).
    std::uint32_t restartAt(Voice& voice, bool crossfade) {
        m_sourceEnded = false;
        m_readSinceRestart = false;
        m_endedByRepeatOff = false;
        m_loopPoints.clear();
        m_feed->endAt.store(-1, std::memory_order_release);
        m_restartIndex = m_feed->ring.writeIndex();
        const std::uint32_t generation = voice.seek(m_restartIndex, crossfade);
        feedLocked(); // room is kept for this: see feedOnce
        return generation;
    }
    void setRepeat(bool repeat) {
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
    // The stream is released: from now on nothing reads the source, which is handed back to be
    // let go of where it costs the host nothing.
    RefPtr<SampleSource> cancel() {
        std::lock_guard lock(m_mutex);
        return std::move(m_source);
    }

    // Any thread: what the source said of itself when last used, so that the host's polling never
    // waits for the decoder.
    std::int32_t length() const { return m_length.load(std::memory_order_relaxed); }
    bool seekable() const { return m_seekable.load(std::memory_order_relaxed); }
    // False until the facts were first read (a source that has not read its header yet is asked
    // by the worker's first part, or by the host when it asks first: see Stream::sourceFacts).
    bool factsKnown() const { return m_factsKnown.load(std::memory_order_acquire); }
    void refreshSourceFacts() {
        m_length.store(std::max(0, m_source->getLength()), std::memory_order_relaxed);
        m_seekable.store(m_source->isSeekable(), std::memory_order_relaxed);
        m_factsKnown.store(true, std::memory_order_release);
    }
    RingFeed& feed() { return *m_feed; }

private:
    // Decodes one chunk when the ring wants one; false when it wants no more for now.
    bool feedOnce() {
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
        if (ring.freeFrames() < kChunkFrames || level >= target)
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
        if (m_converter)
            return convertOnce(repeat);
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
                m_feed->endAt.store(ring.writeIndex(), std::memory_order_release);
                return false;
            }
        }
        return true;
    }

    // feedOnce's step when converting: the converted frames the conversion has, else one chunk of
    // the source into it; at the converted sound's end, the loop or the end.
    bool convertOnce(bool repeat) {
        FrameRing& ring = m_feed->ring;
        const auto room = std::int32_t(std::min<std::int64_t>(ring.freeFrames(), kChunkFrames));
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
        const std::int32_t got = std::clamp(m_source->read(kChunkFrames, m_raw.data()), 0, kChunkFrames);
        toFloat(m_raw.data(), m_sourceFormat, m_sourceChannels, got, m_decoded.data());
        m_converter->push(m_decoded.data(), got);
        if (got < kChunkFrames)
            m_converter->end();
        return true;
    }

    std::mutex m_mutex;
    RefPtr<SampleSource> m_source; // guarded by m_mutex, as is the decode state below
    std::shared_ptr<RingFeed> m_feed;
    std::atomic<bool> m_repeat{false};
    int m_sourceChannels;
    SampleFormat m_sourceFormat;
    bool m_sourceEnded = false;
    bool m_readSinceRestart = false;
    bool m_endedByRepeatOff = false;        // the end is a loop point; the source went on decoding past it
    std::vector<std::int64_t> m_loopPoints; // ring indices at which the source started over
    std::int64_t m_restartIndex = 0;        // ring index of the last seek
    std::atomic<std::int32_t> m_length{0};
    std::atomic<bool> m_seekable{false};
    std::atomic<bool> m_factsKnown{false};
    std::vector<std::uint8_t> m_raw;
    std::vector<float> m_converted;
    std::unique_ptr<RateConverter> m_converter; // when the source's rate is not the device's
    std::vector<float> m_decoded;               // a chunk of the source, before its conversion
};

// ---- Finding a stream's sound in the cache

namespace {

// Room for a sound the source says is length frames long: a little more, since a decoder's length
// may be an estimate.
std::int64_t roomFor(std::int32_t length) {
    return std::min<std::int64_t>(std::int64_t(length) + length / 8 + 8192, kMaxDecodedFrames);
}

// The same room once converted from rate to outputRate.
std::int64_t roomFor(std::int32_t length, int rate, int outputRate) {
    return RateConverter::convertedFrames(roomFor(length), rate, outputRate) + 1;
}

// A sound is decoded into the cache a slice at a time: the first slice as soon as a worker is free,
// the next ones behind every ring's refill (WorkerPool::scheduleLater), so that a thousand sounds
// arriving at once all start within a few milliseconds and no ring waits for a whole sound.
constexpr std::int64_t kSliceFrames = 16 * kChunkFrames;

// The room of the streams opened the cached way whose sound is not in the cache yet: counted with
// what the cache holds when the next stream asks whether its sound fits, so that a burst of opens
// does not admit more sounds than the budget holds (those past it stream through rings instead of
// each decoding a private copy).
std::atomic<std::size_t> g_admittedBytes{0};

} // namespace

// Hashes the stream's bytes and finds the sound they make in the cache; when it is not there,
// decodes it once, from a copy of the bytes, into the cache (or, when the cache has no room, into a
// sound of the stream's own). Voices over the sound play its frames as they arrive.
//
// The caller's bytes are read only under the mutex and never after cancel, which the stream calls
// when it is released, so they need to outlive the stream only, as ever. The decoding goes on after
// the stream is released: other voices may play the same sound.
class SoundResolver final : public WorkerPool::Task, public std::enable_shared_from_this<SoundResolver> {
public:
    SoundResolver(SampleSource* source, const char* decoderName, const void* bytes, std::int32_t size,
                  int channels, int rate, SampleFormat format, std::int32_t length, int outputRate,
                  std::size_t admitted, std::shared_ptr<PendingPcm> pending, bool sliced)
        : m_source(source), m_decoderName(decoderName), m_bytes(bytes), m_size(size),
          m_sourceChannels(channels), m_rate(rate), m_format(format), m_length(length),
          m_outputRate(outputRate), m_admitted(admitted), m_pending(std::move(pending)), m_sliced(sliced) {}

    ~SoundResolver() override {
        unadmit();
        // Dropped half way (the last device closed with the task queued): a sound left half made in
        // the cache would hold every later voice over it at its frontier.
        if (m_decoder)
            abandon();
    }

    void run() override {
        if (!m_decoder && !resolve())
            return;
        for (;;) {
            if (!decodeSlice()) {
                finishDecoding(Outcome::Decoded);
                return;
            }
            if (m_sliced) {
                WorkerPool::scheduleLater(shared_from_this()); // nothing of this may be touched after it
                return;
            }
        }
    }

    // The stream is released: the source, if it is still held, is handed back to be let go of.
    RefPtr<SampleSource> cancel() {
        std::lock_guard lock(m_mutex);
        return std::move(m_source);
    }

private:
    void unadmit() {
        if (m_admitted > 0)
            g_admittedBytes.fetch_sub(std::exchange(m_admitted, 0), std::memory_order_relaxed);
    }

    // Finds the sound, or makes room for it and opens the decoder that fills it; false when there
    // is nothing (more) to decode.
    bool resolve() {
        const int channels = m_sourceChannels == 1 ? 1 : 2;
        std::vector<std::uint8_t> copy;
        RefPtr<SampleSource> source;
        {
            std::lock_guard lock(m_mutex);
            if (!m_source) {
                unadmit();
                return false; // released before it was looked up
            }
            m_key = soundKey(m_bytes, std::size_t(m_size), channels, m_rate, m_outputRate);
            if (std::shared_ptr<PcmData> found = SoundCache::instance().find(m_key)) {
                unadmit();
                m_pending->attach(std::move(found));
                m_source.reset();
                return false;
            }
            const auto* bytes = static_cast<const std::uint8_t*>(m_bytes);
            copy.assign(bytes, bytes + m_size);
            source = std::move(m_source);
        }
        m_copy = std::move(copy);
        // The decoder first: its length, exact, sizes the sound's room (the stream's source may
        // have given a bound only), and is handed to that source so that it need not read its
        // header for it.
        const bool opened = openDecoder();
        if (opened) {
            m_length = m_decoder->getLength();
            if (auto* decoder = dynamic_cast<DecoderSource*>(source.get()))
                decoder->adoptFacts(m_length, m_decoder->isSeekable());
        }
        source.reset();
        bool created = false;
        const std::int64_t room = opened ? roomFor(m_length, m_rate, m_outputRate) : 0;
        std::shared_ptr<PcmData> pcm = opened ? SoundCache::instance().insert(m_key, room, created) : nullptr;
        unadmit(); // from here the cache counts the room itself
        m_cached = pcm != nullptr;
        if (!pcm) {
            pcm = std::make_shared<PcmData>();
            pcm->channels = channels;
            pcm->sampleRate = m_outputRate;
            pcm->sourceRate = m_rate;
            pcm->samples.resize(std::size_t(room) * std::size_t(channels));
            created = true;
        }
        m_pcm = std::move(pcm);
        m_pending->attach(m_pcm);
        if (!opened || !created) {
            // The bytes did not decode as they did for the stream (an empty sound), or another
            // stream of the same bytes decodes them.
            finishDecoding(!created ? Outcome::Elsewhere : Outcome::Failed);
            return false;
        }
        if (m_pcm->converted()) {
            m_converter = std::make_unique<RateConverter>(m_pcm->channels, m_pcm->sourceRate, m_pcm->sampleRate);
            m_converter->restart(0);
            m_converter->inputFrom(0);
            m_decoded.resize(std::size_t(kChunkFrames) * 2);
        }
        return true;
    }

    // Opens a decoder over the copy; false when the bytes did not decode as they did for the stream.
    bool openDecoder() {
        RefPtr<File> file(createMemoryFile(m_copy.data(), std::int32_t(m_copy.size())));
        RefPtr<SampleSource> source(file ? adr::openDecoder(file.get(), FF_AUTODETECT) : nullptr);
        auto* decoder = dynamic_cast<DecoderSource*>(source.get());
        std::int32_t channels = 0, rate = 0;
        SampleFormat format = SF_S16;
        if (decoder)
            decoder->getFormat(channels, rate, format);
        if (!decoder || std::string_view(decoder->decoderName()) != m_decoderName ||
            channels != m_sourceChannels || rate != m_rate || format != m_format)
            return false;
        m_decoder = std::move(source);
        m_raw.resize(std::size_t(kChunkFrames) * std::size_t(channels) * 2);
        return true;
    }

    // Decodes about kSliceFrames more frames into the sound, converted to its rate, and publishes
    // them; false at its end (or at the end of its room).
    bool decodeSlice() {
        PcmData& pcm = *m_pcm;
        const std::int64_t room = std::int64_t(pcm.samples.size()) / pcm.channels;
        const std::int64_t stop = std::min(room, m_frames + kSliceFrames);
        if (m_converter) {
            RateConverter& converter = *m_converter;
            while (m_frames < stop) {
                if (!converter.ended()) {
                    const std::int32_t got =
                        std::clamp(m_decoder->read(kChunkFrames, m_raw.data()), 0, kChunkFrames);
                    toFloat(m_raw.data(), m_format, m_sourceChannels, got, m_decoded.data());
                    converter.push(m_decoded.data(), got);
                    m_sourceFrames += got;
                    if (got < kChunkFrames)
                        converter.end();
                }
                const std::int32_t want = std::int32_t(std::min<std::int64_t>(room - m_frames, INT32_MAX));
                m_frames += converter.pull(pcm.samples.data() + m_frames * pcm.channels, want);
                pcm.publish(m_frames);
                if (converter.finished())
                    return false;
            }
            return m_frames < room;
        }
        while (m_frames < stop) {
            const std::int32_t want = std::int32_t(std::min<std::int64_t>(kChunkFrames, stop - m_frames));
            const std::int32_t got = std::clamp(m_decoder->read(want, m_raw.data()), 0, want);
            toFloat(m_raw.data(), m_format, m_sourceChannels, got, pcm.samples.data() + m_frames * pcm.channels);
            m_frames += got;
            pcm.publish(m_frames);
            if (got < want)
                return false;
        }
        return m_frames < room;
    }

    enum class Outcome { Decoded, Failed, Elsewhere };
    // The sound is whole (Decoded), cannot be made (Failed: it is empty and, if the cache kept it,
    // forgotten, so that the bytes are tried afresh next time), or is another stream's to decode.
    void finishDecoding(Outcome outcome) {
        if (outcome == Outcome::Failed) {
            m_pcm->finish(0);
            if (m_cached)
                SoundCache::instance().forget(m_key, m_pcm.get());
        } else if (outcome == Outcome::Decoded && m_converter) {
            std::int64_t sourceFrames = m_sourceFrames;
            if (!m_converter->finished()) // cut at the room: as long as what was kept
                sourceFrames = RateConverter::toSource(m_frames, m_pcm->sourceRate, m_pcm->sampleRate);
            m_pcm->finish(m_frames, sourceFrames);
        } else if (outcome == Outcome::Decoded) {
            m_pcm->finish(m_frames);
        }
        m_decoder.reset();
        m_converter.reset();
        // Given back now (assigning {} would keep the capacity): the copy of the bytes would
        // otherwise stay until the stream goes, and be freed on the host's thread.
        std::vector<std::uint8_t>().swap(m_copy);
        std::vector<std::uint8_t>().swap(m_raw);
        std::vector<float>().swap(m_decoded);
        m_pcm.reset();
    }

    void abandon() {
        if (m_cached)
            SoundCache::instance().forget(m_key, m_pcm.get());
        m_pcm->finish(0);
    }

    std::mutex m_mutex;
    RefPtr<SampleSource> m_source; // held until the sound is found; guarded by m_mutex
    std::string m_decoderName;
    const void* m_bytes;
    std::int32_t m_size;
    int m_sourceChannels;
    int m_rate;
    SampleFormat m_format;
    std::int32_t m_length;
    int m_outputRate;
    std::size_t m_admitted; // this stream's share of g_admittedBytes, until the cache counts it
    std::shared_ptr<PendingPcm> m_pending;
    bool m_sliced;

    // The worker's side, while the sound is being decoded.
    SoundKey m_key;
    bool m_cached = false;
    std::shared_ptr<PcmData> m_pcm;
    std::vector<std::uint8_t> m_copy;
    RefPtr<SampleSource> m_decoder;
    std::unique_ptr<RateConverter> m_converter;
    std::vector<std::uint8_t> m_raw;
    std::vector<float> m_decoded;
    std::int64_t m_frames = 0;       // at the sound's rate
    std::int64_t m_sourceFrames = 0; // read from the decoder
};

// ---- Streams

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
    // A decoder over bytes in memory may not have read its header yet (see DecoderSource.h): the
    // cache's way needs only a bound on the length, which the worker that decodes the sound makes
    // exact; the other ways read the header now.
    auto* decoder = dynamic_cast<DecoderSource*>(source);
    const bool headerPending = decoder && decoder->headerPending();
    // A source that repeats by itself never ends, and one of unknown length may not: both stream.
    const std::int32_t length = headerPending ? decoder->lengthAtMost() : source->getLength();
    const bool finite = length > 0 && !source->getRepeat();
    // The bytes of a memory file, at their start, and short enough: one decoded copy in the cache.
    if (finite && source->getPosition() == 0) {
        const void* bytes = nullptr;
        std::int32_t size = 0;
        if (decoder && memoryFileBytes(decoder->file(), bytes, size) && size > 0) {
            const std::size_t room =
                SoundCache::bytesFor(roomFor(length, rate, ours->mixer().sampleRate()), channels == 1 ? 1 : 2);
            if (SoundCache::instance().accepts(room, g_admittedBytes.load(std::memory_order_relaxed)))
                return openCached(ours, source, bytes, size, channels, rate, length, room);
        }
    }
    if (!streaming && finite) {
        if (auto pcm = decodeWhole(source, kMaxDecodedFrames))
            return open(ours, convertWhole(std::move(pcm), ours->mixer().sampleRate()));
        source->reset(); // too long to hold: play it streaming after all
    }
    return openStreaming(ours, source);
}

Stream* Stream::openCached(Device* device, SampleSource* source, const void* bytes, std::int32_t size,
                           int channels, int rate, std::int32_t length, std::size_t room) {
    std::int32_t c = 0, r = 0;
    SampleFormat format = SF_S16;
    source->getFormat(c, r, format);
    // The sound is kept at the device's rate, so that voices at pitch 1 copy it.
    const int outputRate = device->mixer().sampleRate();
    auto pending = std::make_shared<PendingPcm>();
    auto* voice = new Voice(channels == 1 ? 1 : 2, outputRate, pending);
    if (!device->mixer().add(voice)) {
        delete voice;
        return nullptr;
    }
    auto* stream = new Stream(device, voice);
    stream->m_declaredLength = length;
    if (static_cast<DecoderSource*>(source)->headerPending())
        stream->m_lengthSource = source; // length is a bound: the exact one is the source's to tell
    stream->setRates(rate, outputRate);
    g_admittedBytes.fetch_add(room, std::memory_order_relaxed);
    auto resolver = std::make_shared<SoundResolver>(source, static_cast<DecoderSource*>(source)->decoderName(),
                                                    bytes, size, channels, rate, format, length, outputRate,
                                                    room, std::move(pending), device->usesWorkers());
    if (device->usesWorkers()) {
        stream->m_resolver = resolver;
        WorkerPool::schedule(std::move(resolver));
    } else {
        resolver->run(); // no workers: at once, so the result does not depend on timing
    }
    return stream;
}

Stream* Stream::openStreaming(Device* device, SampleSource* source) {
    std::int32_t channels = 0, rate = 0;
    SampleFormat format = SF_S16;
    source->getFormat(channels, rate, format);
    if (!claimSource(source))
        return nullptr;
    // The ring holds frames at the device's rate.
    const int outputRate = device->mixer().sampleRate();
    auto feed = std::make_shared<RingFeed>(channels == 1 ? 1 : 2, ringFramesFor(outputRate));
    auto* voice = new Voice(channels == 1 ? 1 : 2, outputRate, feed);
    if (!device->mixer().add(voice)) {
        delete voice;
        releaseSource(source);
        return nullptr;
    }
    auto* stream = new Stream(device, voice);
    stream->m_feeder = std::make_shared<StreamFeeder>(source, std::move(feed), channels, format, rate, outputRate);
    stream->setRates(rate, outputRate);
    // A source that has not read its header reads it on the worker, with the first part.
    if (auto* decoder = dynamic_cast<DecoderSource*>(source); !decoder || !decoder->headerPending()) {
        std::lock_guard lock(stream->m_feeder->mutex());
        stream->m_feeder->refreshSourceFacts();
    }
    device->registerFeeder(stream->m_feeder, &stream->m_feeder->feed());
    if (device->usesWorkers())
        WorkerPool::schedule(stream->m_feeder); // a first part, by the mixer's next block
    else
        stream->m_feeder->run(); // a first part, so play starts at once
    return stream;
}

Stream* Stream::open(Device* device, std::shared_ptr<const PcmData> pcm) {
    if (!device || !pcm || pcm->channels < 1 || pcm->channels > 2)
        return nullptr;
    const int sourceRate = pcm->converted() ? pcm->sourceRate : pcm->sampleRate, outputRate = pcm->sampleRate;
    auto* voice = new Voice(std::move(pcm));
    if (!device->mixer().add(voice)) {
        delete voice;
        return nullptr;
    }
    auto* stream = new Stream(device, voice);
    stream->setRates(sourceRate, outputRate);
    return stream;
}

Stream::Stream(Device* device, Voice* voice) : m_device(device), m_voice(voice) {}

namespace {

// What a released stream lets go of that is dear to free (a decoder's state, a feeder's buffers):
// freed by a worker, behind everything else, not on the host's thread.
class Disposal final : public WorkerPool::Task {
public:
    Disposal(RefPtr<SampleSource> source, std::shared_ptr<WorkerPool::Task> task)
        : m_source(std::move(source)), m_task(std::move(task)) {}
    void run() override {
        m_source.reset();
        m_task.reset();
    }

private:
    RefPtr<SampleSource> m_source;
    std::shared_ptr<WorkerPool::Task> m_task;
};

} // namespace

Stream::~Stream() {
    RefPtr<SampleSource> source;
    if (m_resolver)
        source = m_resolver->cancel();
    if (m_feeder) {
        SampleSource* reading = m_feeder->source();
        m_device->unregisterFeeder(m_feeder.get());
        source = m_feeder->cancel(); // a worker may still hold the feeder, but never reads the source again
        releaseSource(reading);
    }
    m_device->mixer().remove(m_voice);
    m_device->wake(); // an output asleep while nothing plays lets go of the voice now
    if (m_device->usesWorkers() && (source || m_feeder)) {
        std::shared_ptr<WorkerPool::Task> task = m_feeder;
        m_feeder.reset();
        WorkerPool::scheduleLater(std::make_shared<Disposal>(std::move(source), std::move(task)));
    }
}

void Stream::schedule() {
    if (m_feeder && m_device->usesWorkers())
        WorkerPool::schedule(m_feeder);
    m_device->wake();
}

std::int64_t Stream::sourceAt(std::int64_t frame) const {
    // From the last seek on, counted from the frame it asked for, so that a position set is the
    // position read back whatever the ratio.
    if (frame >= m_seekFrame)
        return m_basePosition + RateConverter::toSource(frame, m_sourceRate, m_outputRate) -
               RateConverter::toSource(m_seekFrame, m_sourceRate, m_outputRate);
    return RateConverter::toSource(frame, m_sourceRate, m_outputRate);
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
    schedule();
}

void Stream::stop() {
    m_voice->stop();
}

bool Stream::isPlaying() {
    return m_voice->isPlaying();
}

// A reset is a seek to the first frame: while the sound plays it crossfades, as any seek does.
void Stream::reset() {
    if (!m_feeder) {
        m_basePosition = 0;
        m_seekFrame = 0;
        m_generation = m_voice->seek(0, true);
        return;
    }
    {
        std::lock_guard lock(m_feeder->mutex());
        m_feeder->rewind();
        m_basePosition = 0;
        m_seekFrame = 0;
        m_generation = m_feeder->restartAt(*m_voice, true);
    }
    schedule();
}

void Stream::setRepeat(AdrBool repeat) {
    m_repeat = repeat != 0;
    m_voice->setRepeat(m_repeat);
    if (!m_feeder)
        return;
    {
        std::lock_guard lock(m_feeder->mutex());
        m_feeder->setRepeat(m_repeat);
    }
    schedule();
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

void Stream::sourceFacts() {
    if (m_feeder->factsKnown())
        return;
    std::lock_guard lock(m_feeder->mutex());
    if (!m_feeder->factsKnown())
        m_feeder->refreshSourceFacts();
}

bool Stream::isSeekable() {
    if (!m_feeder)
        return true;
    sourceFacts();
    return m_feeder->seekable();
}

std::int32_t Stream::getLength() {
    if (m_feeder) {
        sourceFacts();
        return m_feeder->length();
    }
    // A sound still being decoded has the length its source gave until its end is known.
    if (m_resolver && !m_voice->pcmComplete())
        return declaredLength();
    if (converted())
        return m_voice->pcmComplete() ? clampToInt32(m_voice->pcmSourceFrames()) : declaredLength();
    return clampToInt32(m_voice->pcmFrames());
}

std::int32_t Stream::declaredLength() {
    if (m_lengthSource) {
        // Told by the worker that found the sound's decoder, or read from the header now.
        m_declaredLength = m_lengthSource->getLength();
        m_lengthSource = nullptr;
    }
    return m_declaredLength;
}

void Stream::setPosition(std::int32_t position) {
    position = std::max(position, 0);
    if (!m_feeder) {
        m_basePosition = std::min<std::int64_t>(position, getLength());
        m_seekFrame = RateConverter::toOutput(m_basePosition, m_sourceRate, m_outputRate);
        m_generation = m_voice->seek(m_seekFrame, true);
        return;
    }
    {
        std::lock_guard lock(m_feeder->mutex());
        SampleSource* source = m_feeder->source();
        if (!source->isSeekable())
            return;
        const std::int32_t length = source->getLength();
        if (length > 0)
            position = std::min(position, length);
        if (m_feeder->converter()) {
            m_basePosition = position;
            m_seekFrame = RateConverter::toOutput(position, m_sourceRate, m_outputRate);
            m_feeder->moveTo(m_seekFrame);
        } else {
            source->setPosition(position);
            m_basePosition = std::max(0, source->getPosition());
        }
        m_generation = m_feeder->restartAt(*m_voice, true);
    }
    schedule();
}

std::int32_t Stream::getPosition() {
    std::uint32_t generation = 0;
    std::int64_t frame = 0;
    m_voice->published(generation, frame);
    if (generation != m_generation)
        return clampToInt32(m_basePosition); // the mixer has not reached the last seek yet
    if (!m_feeder) {
        if (!converted())
            return clampToInt32(frame);
        const std::int64_t length = getLength();
        if (m_voice->hasEnded())
            return clampToInt32(length);
        return clampToInt32(std::min(sourceAt(frame), length));
    }
    if (converted()) {
        // Frames of the converted sound since the seek point, a loop being the converted sound.
        std::int64_t at = m_seekFrame + frame;
        const std::int64_t length = getLength();
        if (length > 0) {
            const std::int64_t frames = RateConverter::convertedFrames(length, m_sourceRate, m_outputRate);
            if (at >= frames) {
                if (m_voice->hasEnded())
                    return clampToInt32(length);
                at %= frames;
            }
            return clampToInt32(std::min(sourceAt(at), length));
        }
        return clampToInt32(sourceAt(at));
    }
    std::int64_t position = m_basePosition + frame;
    const std::int64_t length = getLength();
    if (length > 0 && position >= length)
        position = m_voice->hasEnded() ? length : position % length;
    return clampToInt32(position);
}

} // namespace adr
