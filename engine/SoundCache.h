#pragma once
// Sounds decoded once and played many times: every voice over the same encoded bytes shares one
// decoded copy, found by the bytes themselves (their size and a 128-bit hash of their content),
// never by where they lie, since a caller may free memory and reuse it for other bytes.
//
// Only sounds whose decoded size is at most the per-sound limit are kept. The budget bounds the
// sounds kept for later, not the sounds being played: a sound that a stream plays is decoded once
// into the cache and kept as long as a stream holds it, even when the sounds playing already fill
// the budget, so that a looping sound is never decoded again on each pass and two voices of one
// sound still share one copy. Making room evicts the least recently used sounds that nothing holds;
// when the last holder of a sound lets go while the cache is over its budget, the cache evicts
// what nothing holds until it is within it again, so beyond the budget it holds only sounds in play.
//
// What a sound is kept as: 16-bit samples (Pcm16.h), mono or stereo, at the rate of the device that
// plays it. Every source the engine takes is 8- or 16-bit, so a sound at the device's rate is kept
// exactly as decoded and plays bit-exact at unity; a sound at another rate is converted once
// (RateConverter.h) and each converted sample rounded to 16 bits, as a ring fed the same sound
// rounds its frames, so a voice sounds the same whether its sound is kept or streamed. Voices read
// the samples straight from the kept copy and widen to float only the frames a block needs. The
// key holds the device's rate, and devices at two rates keep two copies. A looped sound also keeps
// its loop's ends (PcmLoop, Mixer.h), some hundreds of frames.
//
// What the budget counts: each sound's room, two bytes per sample, from when it is reserved (its
// length as the decoder says, a little more since a length may be an estimate) until its decoding
// ends, and then what it holds. Room that is never written takes no memory, and the room past a
// complete sound's end is given back. So a second of 48 kHz stereo counts 188 KiB, 256 looping
// sounds of 1-10 s (5.5 s on average) about 270 MB.
//
// The budget is by default a sixteenth of the machine's memory, at least 64 MiB and at most 1 GiB:
// 256 MiB on a machine of 4 GB, 1 GiB from 16 GB up. It is a ceiling on copies of sounds the game
// has played and no longer plays, not memory taken in advance; the peers a game would use instead
// keep every loaded sound decoded with no ceiling at all. The environment variable ADR_CACHE_MB, or
// the device parameter cache=MB when a device opens, sets another; 0 turns the cache off, and every
// sound then streams through a ring that decodes it again on each pass of a loop. The per-sound
// limit is 16 MiB, about 87 s of 48 kHz stereo: longer sounds are streamed.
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

    // The room a sound of frames frames of channels takes, in bytes (16-bit samples).
    static std::size_t bytesFor(std::int64_t frames, int channels);
    // Whether a sound of that size is kept: within the limit, and the cache is on.
    bool accepts(std::size_t bytes) const;

    // The sound kept under key, or nullptr.
    std::shared_ptr<PcmData> find(const SoundKey& key);
    // A new sound kept under key (at its output rate) with room for frames frames, made by evicting
    // sounds nothing holds, and kept over the budget while held when that does not make room;
    // nullptr beyond the per-sound limit or with the cache off. If another caller inserted key
    // first, that sound is returned and created is false. What find and insert return holds the
    // sound (see above) until the last copy of it goes.
    std::shared_ptr<PcmData> insert(const SoundKey& key, std::int64_t frames, bool& created);
    // Forgets the sound under key (a sound that failed to decode), if pcm is the one kept.
    void forget(const SoundKey& key, const PcmData* pcm);
    // The sound under key, if pcm is the one kept, is complete and holds bytes: counted from now on
    // in place of its room.
    void settle(const SoundKey& key, const PcmData* pcm, std::size_t bytes);

    void setBudget(std::size_t bytes);
    std::size_t budget() const;
    // The bytes of the sounds kept, over the budget while sounds beyond it play.
    std::size_t bytesHeld() const;
    std::size_t soundsHeld() const;
    // Drops every sound nothing plays, and gives the memory back to the system (the last device
    // to close calls it; tests start from an empty cache).
    void clearUnused();

private:
    SoundCache();
    struct State;
    std::shared_ptr<State> m_state; // shared with what holders hold, which may outlive the cache
};

} // namespace adr
