// Finding a stream's sound in the cache. See SoundResolver.h.
#include "SoundResolver.h"
#include "Decoders.h"
#include "Pcm16.h"
#include "RateConverter.h"
#include "Stream.h"
#include "decoders/DecoderSource.h"
#include "files/SeekTarget.h"

#include <soundsystem/platform/Memory.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

using namespace audiere;

namespace adr {

namespace {

constexpr std::int64_t kSliceFrames = 16 * kDecodeChunkFrames;

// The decoders open at once. A scene that starts many sounds decodes them side by side, slice by
// slice, and each decoder's state (a Vorbis decoder's unpacked codebooks are some hundreds of
// kilobytes) is freed when its sound is complete; the C library keeps what was freed among the
// blocks still in use, about 70 MB for 256 Ogg sounds, so when the last decoder closes its free
// memory goes back to the system.
std::atomic<int> g_decodersOpen{0};

void decoderClosed() {
    if (g_decodersOpen.fetch_sub(1, std::memory_order_acq_rel) == 1)
        platform::ReleaseFreeMemory();
}

} // namespace

struct SoundResolver::Bytes {
    std::mutex mutex;
    const std::uint8_t* data; // nullptr once nothing may read them
    std::int32_t size;
    std::vector<std::uint8_t> copy; // of the caller's, made when the stream goes mid-way
    bool reading = false;           // a decoder over them is open, or about to be
    bool lost = false;              // the stream went mid-way and no copy could be made

    Bytes(const void* bytes, std::int32_t count) : data(static_cast<const std::uint8_t*>(bytes)), size(count) {}
};

namespace {

// The file the resolver's decoder reads: each read under the bytes' mutex, so that cancel can
// take them away between two reads.
class BytesFile final : public RefImpl<File> {
public:
    explicit BytesFile(std::shared_ptr<SoundResolver::Bytes> bytes) : m_bytes(std::move(bytes)) {}

    std::int32_t ADR_CALL read(void* buffer, std::int32_t size) override {
        if (size <= 0 || !buffer)
            return 0;
        std::lock_guard lock(m_bytes->mutex);
        const std::int32_t count = std::min(size, m_bytes->size - m_position);
        if (count <= 0 || !m_bytes->data)
            return 0;
        std::memcpy(buffer, m_bytes->data + m_position, std::size_t(count));
        m_position += count;
        return count;
    }
    bool ADR_CALL seek(std::int32_t position, SeekMode mode) override {
        const std::int64_t target = seekTarget(position, mode, m_position, m_bytes->size);
        // With the bytes lost seeks fail too: a decoder that seeks back to read a page again and
        // reads nothing would try for ever.
        std::lock_guard lock(m_bytes->mutex);
        if (target < 0 || !m_bytes->data)
            return false;
        m_position = std::int32_t(target);
        return true;
    }
    std::int32_t ADR_CALL tell() override { return m_position; }

private:
    std::shared_ptr<SoundResolver::Bytes> m_bytes;
    std::int32_t m_position = 0;
};

} // namespace

std::int64_t SoundResolver::roomFor(std::int32_t length, int rate, int outputRate) {
    const std::int64_t frames = std::min<std::int64_t>(std::int64_t(length) + length / 8 + 8192, kMaxDecodedFrames);
    return RateConverter::convertedFrames(frames, rate, outputRate) + 1;
}

SoundResolver::SoundResolver(SampleSource* source, const char* decoderName, const void* bytes, std::int32_t size,
                             int channels, int rate, SampleFormat format, std::int32_t length, int outputRate,
                             std::shared_ptr<PendingPcm> pending, bool sliced)
    : m_source(source), m_decoderName(decoderName), m_bytes(std::make_shared<Bytes>(bytes, size)),
      m_sourceChannels(channels),
      m_rate(rate), m_format(format), m_length(length), m_outputRate(outputRate),
      m_pending(std::move(pending)), m_sliced(sliced) {}

SoundResolver::~SoundResolver() {
    // Dropped half way (the last device closed with the task queued): a sound left half made in
    // the cache would hold every later voice over it at its frontier.
    if (m_decoder)
        abandon();
    if (m_counted) {
        m_decoder.reset();
        decoderClosed();
    }
}

void SoundResolver::run() {
    if (!m_decoder && !resolve())
        return;
    for (;;) {
        const bool more = decodeSlice();
        if (lost()) { // cut short: forgotten, so that the next play decodes the bytes afresh
            finishDecoding(Outcome::Failed);
            return;
        }
        if (!more) {
            finishDecoding(Outcome::Decoded);
            return;
        }
        if (m_sliced) {
            WorkerPool::scheduleLater(shared_from_this()); // nothing of this may be touched after it
            return;
        }
    }
}

RefPtr<SampleSource> SoundResolver::cancel() {
    std::lock_guard lock(m_mutex);
    std::lock_guard bytesLock(m_bytes->mutex);
    Bytes& bytes = *m_bytes;
    if (bytes.reading) {
        // The stream goes while its sound decodes, and the caller may free its bytes from now on:
        // the decoding goes on from a copy (other voices may play the sound, the next play of
        // the same bytes finds it).
        try {
            bytes.copy.assign(bytes.data, bytes.data + bytes.size);
            bytes.data = bytes.copy.data();
        } catch (const std::bad_alloc&) {
            bytes.data = nullptr;
            bytes.lost = true;
        }
    } else {
        bytes.data = nullptr;
    }
    return std::move(m_source);
}

bool SoundResolver::lost() {
    std::lock_guard lock(m_bytes->mutex);
    return m_bytes->lost;
}

bool SoundResolver::resolve() {
    const int channels = m_sourceChannels == 1 ? 1 : 2;
    RefPtr<SampleSource> source;
    {
        std::lock_guard lock(m_mutex);
        if (!m_source)
            return false; // released before it was looked up
        m_key = soundKey(m_bytes->data, std::size_t(m_bytes->size), channels, m_rate, m_outputRate);
        if (std::shared_ptr<PcmData> found = SoundCache::instance().find(m_key)) {
            m_pending->attach(std::move(found));
            m_source.reset();
            return false;
        }
        source = std::move(m_source);
        std::lock_guard bytesLock(m_bytes->mutex);
        m_bytes->reading = true;
    }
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
    m_cached = pcm != nullptr;
    if (!pcm) {
        pcm = std::make_shared<PcmData>();
        pcm->channels = channels;
        pcm->sampleRate = m_outputRate;
        pcm->sourceRate = m_rate;
        pcm->samples = PcmSamples(std::size_t(room) * std::size_t(channels));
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
    m_decoded.resize(std::size_t(kDecodeChunkFrames) * 2);
    if (m_pcm->converted()) {
        m_converter = std::make_unique<RateConverter>(m_pcm->channels, m_pcm->sourceRate, m_pcm->sampleRate);
        m_converter->restart(0);
        m_converter->inputFrom(0);
        m_pulled.resize(std::size_t(kDecodeChunkFrames) * 2);
    }
    return true;
}

bool SoundResolver::openDecoder() {
    RefPtr<File> file(new (std::nothrow) BytesFile(m_bytes));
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
    m_counted = true;
    g_decodersOpen.fetch_add(1, std::memory_order_relaxed);
    m_raw.resize(std::size_t(kDecodeChunkFrames) * std::size_t(channels) * 2);
    return true;
}

void SoundResolver::keepEnds(std::int32_t got) {
    // The source's first frames and its last ones so far, as far as the loop reads them.
    const int ch = m_pcm->channels;
    const std::size_t reach = std::size_t(m_converter->loopReach()) * std::size_t(ch);
    const float* frames = m_decoded.data();
    const std::size_t count = std::size_t(std::max(got, 0)) * std::size_t(ch);
    if (m_head.size() < reach)
        m_head.insert(m_head.end(), frames, frames + std::min(count, reach - m_head.size()));
    m_tail.insert(m_tail.end(), frames, frames + count);
    if (m_tail.size() >= 2 * reach + count)
        m_tail.erase(m_tail.begin(), m_tail.end() - std::ptrdiff_t(reach));
}

bool SoundResolver::decodeSlice() {
    PcmData& pcm = *m_pcm;
    const std::int64_t room = std::int64_t(pcm.samples.size()) / pcm.channels;
    const std::int64_t stop = std::min(room, m_frames + kSliceFrames);
    if (m_converter) {
        RateConverter& converter = *m_converter;
        while (m_frames < stop) {
            if (!converter.ended()) {
                const std::int32_t got =
                    std::clamp(m_decoder->read(kDecodeChunkFrames, m_raw.data()), 0, kDecodeChunkFrames);
                toFloat(m_raw.data(), m_format, m_sourceChannels, got, m_decoded.data());
                converter.push(m_decoded.data(), got);
                keepEnds(got);
                m_sourceFrames += got;
                if (got < kDecodeChunkFrames)
                    converter.end();
            }
            for (;;) {
                const auto want = std::int32_t(std::min<std::int64_t>(room - m_frames, kDecodeChunkFrames));
                const std::int32_t got = converter.pull(m_pulled.data(), want);
                toPcm16(m_pulled.data(), pcm.samples.data() + m_frames * pcm.channels,
                        std::size_t(got) * std::size_t(pcm.channels));
                m_frames += got;
                if (got < want || want == 0)
                    break;
            }
            pcm.publish(m_frames);
            if (converter.finished())
                return false;
        }
        return m_frames < room;
    }
    while (m_frames < stop) {
        const std::int32_t want = std::int32_t(std::min<std::int64_t>(kDecodeChunkFrames, stop - m_frames));
        const std::int32_t got = std::clamp(m_decoder->read(want, m_raw.data()), 0, want);
        toFloat(m_raw.data(), m_format, m_sourceChannels, got, m_decoded.data());
        toPcm16(m_decoded.data(), pcm.samples.data() + m_frames * pcm.channels,
                std::size_t(got) * std::size_t(pcm.channels));
        m_frames += got;
        pcm.publish(m_frames);
        if (got < want)
            return false;
    }
    return m_frames < room;
}

void SoundResolver::finishDecoding(Outcome outcome) {
    if (outcome == Outcome::Failed) {
        m_pcm->finish(0);
        if (m_cached)
            SoundCache::instance().forget(m_key, m_pcm.get());
    } else if (outcome == Outcome::Decoded && m_converter) {
        std::int64_t sourceFrames = m_sourceFrames;
        if (!m_converter->finished()) { // cut at the room: as long as what was kept, and no loop
            sourceFrames = RateConverter::toSource(m_frames, m_pcm->sourceRate, m_pcm->sampleRate);
        } else {
            const int ch = m_pcm->channels;
            m_converter->makeLoop(m_pcm->loop, sourceFrames, m_head.data(), std::int64_t(m_head.size()) / ch,
                                  m_tail.data(), std::int64_t(m_tail.size()) / ch);
        }
        m_pcm->finish(m_frames, sourceFrames);
    } else if (outcome == Outcome::Decoded) {
        m_pcm->finish(m_frames);
    }
    if (outcome == Outcome::Decoded) {
        // The room past the end goes back, the frames staying where voices read them, and the
        // cache counts what the sound holds.
        m_pcm->samples.trim(std::size_t(m_frames) * std::size_t(m_pcm->channels));
        if (m_cached)
            SoundCache::instance().settle(m_key, m_pcm.get(), SoundCache::bytesFor(m_frames, m_pcm->channels));
    }
    m_decoder.reset();
    m_converter.reset();
    std::vector<std::uint8_t> copy;
    {
        std::lock_guard lock(m_bytes->mutex);
        m_bytes->reading = false;
        copy.swap(m_bytes->copy); // freed here rather than with the resolver
        if (!copy.empty())
            m_bytes->data = nullptr;
    }
    // Given back now (assigning {} would keep the capacity), rather than when the stream goes,
    // on the host's thread.
    std::vector<std::uint8_t>().swap(m_raw);
    std::vector<float>().swap(m_decoded);
    std::vector<float>().swap(m_pulled);
    std::vector<float>().swap(m_head);
    std::vector<float>().swap(m_tail);
    m_pcm.reset();
    if (std::exchange(m_counted, false))
        decoderClosed();
}

void SoundResolver::abandon() {
    if (m_cached)
        SoundCache::instance().forget(m_key, m_pcm.get());
    m_pcm->finish(0);
}

} // namespace adr
