#pragma once
// Sounds decoded once and played many times: every voice over the same encoded bytes shares one
// decoded copy, found by the bytes themselves (their size and a 128-bit hash of their content),
// never by where they lie, since a caller may free memory and reuse it for other bytes.
//
// Only sounds whose decoded size is at most the per-sound limit are kept, and all of them together
// within a budget. Making room evicts the least recently used sounds that no voice holds; a sound
// that a voice plays is never evicted, so when everything held is playing a new sound is not kept.
//
// Sounds are kept converted to the rate of the device that plays them (RateConverter.h), so that
// voices at pitch 1 copy them; the key holds that rate, and devices at two rates keep two copies.
//
// The budget is by default a sixteenth of the machine's memory, at least 64 MiB and at most 1 GiB:
// 256 MiB on a machine of 4 GB, 1 GiB from 16 GB up. It is a ceiling on copies of sounds the game
// has played, not memory taken in advance, and the peers a game would use instead keep every loaded
// sound decoded with no ceiling at all. Below it a scene's sounds stream through rings and are
// decoded again on every pass of a loop: 256 looping sounds of a few seconds need about 320 MB of
// copies, and a budget of 256 MiB made such a scene cost three to four times the processor time of
// a budget that holds it. The environment variable ADR_CACHE_MB, or the device parameter cache=MB
// when a device opens, sets another (0 turns the cache off). The per-sound limit is 16 MiB, about
// 43 s of 48 kHz stereo: longer sounds are streamed.
//
// With no device open the cache holds nothing: the last device to close empties it.

#include "Mixer.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace adr {

struct SoundKey {
    std::uint64_t size = 0;
    std::uint64_t low = 0, high = 0; // the content's hash
    int channels = 0;
    int sampleRate = 0;
    int outputRate = 0; // the rate the sound is kept at (converted when it is not sampleRate)
    bool operator==(const SoundKey&) const = default;
};

// The key of size bytes at data decoded to channels (1 or 2) at sampleRate and kept at outputRate
// (0: at sampleRate). Two devices at different rates keep copies of their own.
SoundKey soundKey(const void* data, std::size_t size, int channels, int sampleRate, int outputRate = 0);

class SoundCache {
public:
    static constexpr std::size_t kSmallestDefaultBudget = std::size_t(64) << 20;
    static constexpr std::size_t kLargestDefaultBudget = std::size_t(1024) << 20;
    // The default budget on this machine (see above).
    static std::size_t defaultBudget();
    static constexpr std::size_t kSoundLimit = std::size_t(16) << 20;

    static SoundCache& instance();
    // The budget a text in megabytes gives (ADR_CACHE_MB, cache=MB): a whole number from 0 to 2^20,
    // nothing else; nullopt for anything else.
    static std::optional<std::size_t> parseBudget(const char* megabytes);

    // The room a sound of frames frames of channels takes, in bytes.
    static std::size_t bytesFor(std::int64_t frames, int channels);
    // Whether a sound of that size may be kept: within the limit, and within the budget less what
    // the sounds that are playing hold and less coming, the room of sounds on their way in.
    bool accepts(std::size_t bytes, std::size_t coming = 0) const;

    // The sound kept under key, or nullptr.
    std::shared_ptr<PcmData> find(const SoundKey& key);
    // A new sound kept under key (at its output rate) with room for frames frames, made by evicting sounds nothing plays;
    // nullptr when it does not fit. If another caller inserted key first, that sound is returned and
    // created is false.
    std::shared_ptr<PcmData> insert(const SoundKey& key, std::int64_t frames, bool& created);
    // Forgets the sound under key (a sound that failed to decode), if pcm is the one kept.
    void forget(const SoundKey& key, const PcmData* pcm);

    void setBudget(std::size_t bytes);
    std::size_t budget() const;
    std::size_t bytesHeld() const;
    std::size_t soundsHeld() const;
    // Drops every sound nothing plays, and gives the memory back to the system (the last device
    // to close calls it; tests start from an empty cache).
    void clearUnused();

private:
    SoundCache();
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace adr
