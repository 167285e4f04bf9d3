#include "EngineSide.h"

#include "OfflineDevice.h"
#include "RefImpl.h"
#include "SampleBuffer.h"
#include "Stream.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <memory>

namespace mixbench {
namespace {

// The process clock adds up the CPU time of all threads and leaves out time spent waiting; 2 s and
// 500000000 ns give 2.5.
double processCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// The sound decoded once and shared by every voice, as OpenAL shares one buffer among its sources.
std::shared_ptr<adr::PcmData> decode(const std::vector<std::int16_t>& pcm, int rate) {
    // With one channel, the number of samples is also the number of frames.
    adr::RefPtr<audiere::SampleBuffer> buffer(
        adr::createSampleBuffer(pcm.data(), std::int32_t(pcm.size()), 1, rate, audiere::SF_S16));
    if (!buffer) {
        return nullptr;
    }
    adr::RefPtr<audiere::SampleSource> source(buffer->openStream());
    return source ? adr::decodeWhole(source.get(), adr::kMaxDecodedFrames) : nullptr;
}

} // namespace

PeerRender engineRender(const MixScene& scene) {
    PeerRender result;
    adr::RefPtr<adr::OfflineDevice> device(adr::OfflineDevice::create(kOutputRate));
    const auto pcm = decode(scene.sound, scene.soundRate);
    if (!device || !pcm) {
        result.error = "the engine could not open the device or the sound";
        return result;
    }
    std::vector<adr::RefPtr<adr::Stream>> voices;
    for (int k = 0; k < scene.voices; ++k) {
        adr::RefPtr<adr::Stream> stream(adr::Stream::open(device.get(), pcm));
        if (!stream) {
            result.error = "the engine refused a voice";
            return result;
        }
        stream->setRepeat(1);
        stream->setPitchShift(float(scene.pitch));
        voices.push_back(std::move(stream));
    }
    std::vector<float> block(std::size_t(kBlockFrames) * 2);
    // 60 s gives 60 * 48000 / 480 = 6000 blocks; a last partial block is cut off.
    const auto blocks = long(scene.seconds * kOutputRate / kBlockFrames);

    const double start = processCpuSeconds();
    for (long b = 0; b < blocks; ++b) {
        const double t = double(b) * kBlockFrames / kOutputRate;
        for (int k = 0; k < scene.voices; ++k) {
            float volume = 0, pan = 0;
            voiceParameters(k, scene.voices, t, volume, pan);
            voices[std::size_t(k)]->setVolume(volume);
            voices[std::size_t(k)]->setPan(pan);
        }
        // Voices start after their first volume and pan are set, so block 0 is already mixed with
        // the values for t = 0.
        if (b == 0) {
            for (auto& v : voices) {
                v->play();
            }
        }
        device->render(block.data(), kBlockFrames);
        // One probe per block: of the 960 interleaved floats, index 480 is the left sample of
        // frame 240, halfway through.
        result.peak = std::max(result.peak, double(std::fabs(block[std::size_t(kBlockFrames)])));
    }
    result.cpuSeconds = processCpuSeconds() - start;
    result.ok = std::all_of(voices.begin(), voices.end(), [](auto& v) { return v->isPlaying(); });
    if (!result.ok) {
        result.error = "a repeating voice stopped";
    }
    return result;
}

namespace {

// Plays pcm once at pitch on a fresh offline device and returns the first frames of its left
// channel (none when the device or the stream cannot be made).
// Renders the device until left holds frames frames of its left channel.
void renderInto(adr::OfflineDevice& device, std::size_t frames, std::vector<float>& left) {
    std::vector<float> block(std::size_t(kBlockFrames) * 2);
    left.reserve(frames);
    while (left.size() < frames) {
        device.render(block.data(), kBlockFrames);
        for (int i = 0; i < kBlockFrames && left.size() < frames; ++i) {
            left.push_back(block[std::size_t(i) * 2]);
        }
    }
}

std::vector<float> renderLeft(const std::shared_ptr<adr::PcmData>& pcm, double pitch, std::size_t frames) {
    std::vector<float> left;
    adr::RefPtr<adr::OfflineDevice> device(adr::OfflineDevice::create(kOutputRate));
    adr::RefPtr<adr::Stream> stream(device && pcm ? adr::Stream::open(device.get(), pcm) : nullptr);
    if (!stream) {
        return left;
    }
    stream->setPitchShift(float(pitch));
    stream->play();
    renderInto(*device, frames, left);
    return left;
}

} // namespace

// Decoding at the device's own rate leaves the factor as the sole cause of resampling.
std::vector<float> enginePlaySine(const std::vector<std::int16_t>& sine, double factor, std::size_t frames) {
    return renderLeft(decode(sine, kOutputRate), factor, frames);
}

std::vector<float> enginePlayFloat(const std::vector<float>& mono, int rate, double pitch, std::size_t frames) {
    // Through a ring that holds the whole sound: a ring keeps the float frames it is given, so the
    // resampler reads the test tone itself (a sound kept whole would hold it rounded to 16 bits).
    // The voice plays it as one over a whole sound would: from silence before its first frame to
    // silence after its last.
    std::vector<float> left;
    adr::RefPtr<adr::OfflineDevice> device(adr::OfflineDevice::create(kOutputRate));
    if (!device || mono.empty()) {
        return left;
    }
    auto feed = std::make_shared<adr::RingFeed>(1, std::int64_t(mono.size()));
    feed->ring.write(mono.data(), std::int64_t(mono.size()));
    feed->endAt.store(feed->ring.writeIndex(), std::memory_order_release);
    auto* voice = new adr::Voice(1, rate, feed);
    voice->setPitch(float(pitch));
    voice->play();
    if (!device->mixer().add(voice)) {
        delete voice;
        return left;
    }
    renderInto(*device, frames, left);
    device->mixer().remove(voice);
    return left;
}

} // namespace mixbench
