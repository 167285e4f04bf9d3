// Output streams over the mixer's voices: the three kinds, opened and driven from the host's
// thread (StreamFeeder.h and SoundResolver.h are the workers' sides).
#include "Stream.h"
#include "Decoders.h"
#include "Device.h"
#include "Pcm16.h"
#include "RateConverter.h"
#include "SampleFormat.h"
#include "SoundCache.h"
#include "SoundResolver.h"
#include "StreamFeeder.h"
#include "WorkerPool.h"
#include "decoders/DecoderSource.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <utility>

using namespace audiere;

namespace adr {

namespace {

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
    // The mean of the channels of a side, rounded to 16 bits as a kept sound is (Pcm16.h), so that
    // a ring fed these frames plays what a sound kept of them does.
    const int left = (channels + 1) / 2;
    const int right = channels / 2;
    for (std::int64_t f = 0; f < frames; ++f) {
        float l = 0, r = 0;
        for (int c = 0; c < channels; ++c) {
            const float v = sample(f * channels + c);
            (c % 2 == 0 ? l : r) += v;
        }
        out[2 * f] = fromPcm16(toPcm16(l / float(left)));
        out[2 * f + 1] = fromPcm16(toPcm16(r / float(right)));
    }
    return 2;
}

std::shared_ptr<PcmData> decodeWhole(SampleSource* source, std::int64_t maxFrames) {
    std::int32_t channels = 0, rate = 0;
    SampleFormat format = SF_S16;
    source->getFormat(channels, rate, format);
    if (!plausibleFormat(channels, rate, format))
        return nullptr;
    auto pcm = std::make_shared<PcmData>();
    const int ch = channels == 1 ? 1 : 2;
    pcm->channels = ch;
    pcm->sampleRate = rate;
    // Room for the length the source gives and one chunk more, since the end shows as a short read;
    // grown by half again when the source goes on (nothing reads the sound yet, so it may move).
    const std::int32_t length = source->getLength();
    std::int64_t room = (length > 0 ? std::min<std::int64_t>(length, maxFrames) : 48000) + kDecodeChunkFrames;
    pcm->samples = PcmSamples(std::size_t(room) * std::size_t(ch));
    std::vector<std::uint8_t> raw(std::size_t(kDecodeChunkFrames) * std::size_t(channels) * 2);
    std::vector<float> decoded(std::size_t(kDecodeChunkFrames) * 2);
    std::int64_t frames = 0;
    for (;;) {
        const std::int32_t got = std::clamp(source->read(kDecodeChunkFrames, raw.data()), 0, kDecodeChunkFrames);
        if (frames + got > maxFrames)
            return nullptr;
        if (frames + got > room) {
            room = std::min(room + room / 2 + kDecodeChunkFrames, maxFrames + kDecodeChunkFrames);
            PcmSamples more(std::size_t(room) * std::size_t(ch));
            std::copy(pcm->samples.data(), pcm->samples.data() + frames * ch, more.data());
            pcm->samples = std::move(more);
        }
        toFloat(raw.data(), format, channels, got, decoded.data());
        toPcm16(decoded.data(), pcm->samples.data() + frames * ch, std::size_t(got) * std::size_t(ch));
        frames += got;
        if (got < kDecodeChunkFrames)
            break;
    }
    pcm->samples.trim(std::size_t(frames) * std::size_t(ch));
    pcm->finish(frames);
    return pcm;
}

namespace {

// A whole sound converted to outputRate (itself when it is at that rate already), as a cached sound
// or a ring would convert it.
std::shared_ptr<PcmData> convertWhole(std::shared_ptr<PcmData> pcm, int outputRate) {
    if (pcm->sampleRate == outputRate)
        return pcm;
    const int ch = pcm->channels;
    RateConverter converter(ch, pcm->sampleRate, outputRate);
    converter.restart(0);
    converter.inputFrom(0);
    const std::int64_t frames = pcm->frames();
    const std::int64_t converted = RateConverter::convertedFrames(frames, pcm->sampleRate, outputRate);
    auto out = std::make_shared<PcmData>();
    out->channels = ch;
    out->sampleRate = outputRate;
    out->sourceRate = pcm->sampleRate;
    out->samples = PcmSamples(std::size_t(converted) * std::size_t(ch));
    const std::int16_t* source = pcm->samples.data();
    std::vector<float> chunk(std::size_t(kDecodeChunkFrames) * std::size_t(ch));
    std::int64_t done = 0;
    for (std::int64_t at = 0; at < frames || !converter.finished();) {
        if (at < frames) {
            const auto n = std::int32_t(std::min<std::int64_t>(frames - at, kDecodeChunkFrames));
            fromPcm16(source + at * ch, chunk.data(), std::size_t(n) * std::size_t(ch));
            converter.push(chunk.data(), n);
            at += n;
            if (at == frames)
                converter.end();
        } else if (!converter.ended()) {
            converter.end();
        }
        for (;;) {
            const auto want = std::int32_t(std::min<std::int64_t>(converted - done, kDecodeChunkFrames));
            const std::int32_t got = converter.pull(chunk.data(), want);
            toPcm16(chunk.data(), out->samples.data() + done * ch, std::size_t(got) * std::size_t(ch));
            done += got;
            if (got < want || want == 0)
                break;
        }
    }
    // The loop reads the sound's first frames and its last ones.
    const std::int64_t reach = std::min(frames, converter.loopReach());
    std::vector<float> head(std::size_t(reach) * std::size_t(ch)), tail(head.size());
    fromPcm16(source, head.data(), head.size());
    fromPcm16(source + (frames - reach) * ch, tail.data(), tail.size());
    converter.makeLoop(out->loop, frames, head.data(), reach, tail.data(), reach);
    out->finish(done, frames);
    return out;
}

} // namespace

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
    if (!plausibleFormat(channels, rate, format))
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
                SoundCache::bytesFor(SoundResolver::roomFor(length, rate, ours->mixer().sampleRate()),
                                     channels == 1 ? 1 : 2);
            if (SoundCache::instance().accepts(room))
                return openCached(ours, source, bytes, size, channels, rate, length);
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
                           int channels, int rate, std::int32_t length) {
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
    auto resolver = std::make_shared<SoundResolver>(source, static_cast<DecoderSource*>(source)->decoderName(),
                                                    bytes, size, channels, rate, format, length, outputRate,
                                                    std::move(pending), device->usesWorkers());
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
        m_generation = m_feeder->restartAt(*m_voice, true, Mixer::kSeekHistory, m_device->usesWorkers());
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
        // The ring gets the frames before the new position too, which the kernel reads there (as
        // a voice over the whole sound has them), from the source where it has them.
        std::int64_t silence = Mixer::kSeekHistory;
        if (m_feeder->converter()) {
            m_basePosition = position;
            m_seekFrame = RateConverter::toOutput(position, m_sourceRate, m_outputRate);
            const std::int64_t from = std::max<std::int64_t>(m_seekFrame - Mixer::kSeekHistory, 0);
            silence -= m_seekFrame - from;
            m_feeder->moveTo(from);
        } else {
            const std::int32_t from = std::max(position - Mixer::kSeekHistory, 0);
            source->setPosition(from);
            if (source->getPosition() == from) {
                m_basePosition = position;
                silence -= position - from;
            } else { // the decoder lands where it can: the position is where it landed
                source->setPosition(position);
                m_basePosition = std::max(0, source->getPosition());
            }
        }
        m_generation = m_feeder->restartAt(*m_voice, true, silence, m_device->usesWorkers());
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
        // Frames converted since the seek point; a loop goes on converting across its seams, so
        // the source's frame is the converted frame's, counted round the sound.
        const std::int64_t at = sourceAt(m_seekFrame + frame);
        const std::int64_t length = getLength();
        if (length > 0 && at >= length)
            return clampToInt32(m_voice->hasEnded() ? length : at % length);
        return clampToInt32(at);
    }
    std::int64_t position = m_basePosition + frame;
    const std::int64_t length = getLength();
    if (length > 0 && position >= length)
        position = m_voice->hasEnded() ? length : position % length;
    return clampToInt32(position);
}

} // namespace adr
