// Sound effects over shared decoded frames.
#include "SoundEffect.h"
#include "Device.h"
#include "Stream.h"

#include <algorithm>
#include <vector>

using namespace audiere;

namespace adr {
namespace {

// Plays one decoded sound through streams that all share the same PcmData. openSoundEffect decodes
// the source once; each stream that play opens then reads that copy. The effect keeps its volume,
// pan and pitch itself, applying them to a stream before it starts and to those in m_plays
// whenever one changes.
class Effect final : public RefImpl<SoundEffect> {
public:
    Effect(Device* device, std::shared_ptr<const PcmData> pcm, bool multiple)
        : m_device(device), m_pcm(std::move(pcm)), m_multiple(multiple) {}

    void ADR_CALL play() override {
        // A SINGLE effect opens its stream on the first play and rewinds that same one on later
        // plays.
        if (!m_multiple && !m_plays.empty()) {
            m_plays.front()->reset();
            m_plays.front()->play();
            return;
        }
        // Streams no longer playing go first, so that only sounding ones count towards the limit.
        std::erase_if(m_plays, [](const RefPtr<Stream>& s) { return !s->isPlaying(); });
        if (m_plays.size() >= std::size_t(kMaxOverlappingPlays)) {
            // New streams are appended, so the front is the oldest; dropping it leaves 31 and the
            // new one makes 32.
            m_plays.front()->stop();
            m_plays.erase(m_plays.begin());
        }
        RefPtr<Stream> stream(Stream::open(m_device.get(), m_pcm));
        if (!stream)
            return;
        apply(*stream);
        stream->play();
        m_plays.push_back(std::move(stream));
    }
    void ADR_CALL stop() override {
        for (auto& stream : m_plays)
            stream->stop();
        // SINGLE keeps its stopped stream for the next play to rewind.
        if (m_multiple)
            m_plays.clear();
    }
    void ADR_CALL setVolume(float volume) override {
        m_volume = volume;
        applyAll();
    }
    float ADR_CALL getVolume() override { return m_volume; }
    void ADR_CALL setPan(float pan) override {
        m_pan = pan;
        applyAll();
    }
    float ADR_CALL getPan() override { return m_pan; }
    void ADR_CALL setPitchShift(float shift) override {
        m_pitch = shift;
        applyAll();
    }
    float ADR_CALL getPitchShift() override { return m_pitch; }

private:
    void apply(Stream& stream) {
        stream.setVolume(m_volume);
        stream.setPan(m_pan);
        stream.setPitchShift(m_pitch);
    }
    void applyAll() {
        for (auto& stream : m_plays)
            apply(*stream);
    }

    RefPtr<Device> m_device;
    std::shared_ptr<const PcmData> m_pcm;
    bool m_multiple;
    std::vector<RefPtr<Stream>> m_plays;
    float m_volume = 1.0f, m_pan = 0.0f, m_pitch = 1.0f;
};

} // namespace

SoundEffect* openSoundEffect(AudioDevice* device, SampleSource* source, SoundEffectType type) {
    Device* ours = dynamic_cast<Device*>(device);
    if (!ours || !source || sourceInUse(source) || (type != SINGLE && type != MULTIPLE))
        return nullptr;
    // Holds a reference on the source while it is decoded, let go of on every return.
    RefPtr<SampleSource> hold(source);
    source->reset();
    std::shared_ptr<PcmData> pcm = decodeWhole(source, kMaxDecodedFrames);
    if (!pcm || pcm->frames() == 0)
        return nullptr;
    return new Effect(ours, std::move(pcm), type == MULTIPLE);
}

} // namespace adr
