// The cache of decoded sounds. See SoundCache.h.
#include "SoundCache.h"

#include <soundsystem/platform/Memory.h>

#include <xxhash.h>

#include <algorithm>
#include <cstdlib>
#include <list>
#include <mutex>
#include <utility>

namespace adr {

// Keeps decoded sounds in one list, most recently used first, and counts their bytes against a
// budget, all under one mutex. A caller makes a key from the encoded bytes, may ask accepts
// whether the room would fit, then calls find and, on a miss, insert, which hands an unfilled
// buffer to the caller that sees created true. The list and its callers share a sound by
// shared_ptr, so a use count of 1 marks it as evictable.
SoundKey soundKey(const void* data, std::size_t size, int channels, int sampleRate, int outputRate) {
    const XXH128_hash_t hash = XXH3_128bits(data, size);
    SoundKey key;
    key.size = size;
    key.low = hash.low64;
    key.high = hash.high64;
    key.channels = channels;
    key.sampleRate = sampleRate;
    // A rate of 0 is replaced before it is stored, so at 44100 the arguments 0 and 44100 give
    // equal keys and share one copy.
    key.outputRate = outputRate > 0 ? outputRate : sampleRate;
    return key;
}

struct SoundCache::State : std::enable_shared_from_this<State> {
    struct Entry {
        SoundKey key;
        std::shared_ptr<PcmData> pcm; // the cache's own reference
        std::weak_ptr<PcmData> held;  // what holders were handed (see hold)
        std::size_t bytes;
        // Whether anything but the cache holds the sound.
        bool pinned() const { return !held.expired(); }
    };
    mutable std::mutex mutex;
    std::list<Entry> entries; // most recently used first
    std::size_t bytes = 0;
    std::size_t budget = defaultBudget();

    std::list<Entry>::iterator lookup(const SoundKey& key) {
        return std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.key == key; });
    }
    // Evicts unused sounds, least recently used first, until need more bytes fit; they are moved to
    // evicted, for the caller to free once it has let go of the lock.
    bool makeRoom(std::size_t need, std::list<Entry>& evicted) {
        for (auto it = entries.end(); bytes + need > budget && it != entries.begin();) {
            --it;
            if (!it->pinned()) {
                bytes -= it->bytes;
                const auto next = std::next(it);
                evicted.splice(evicted.end(), entries, it);
                it = next;
            }
        }
        return bytes + need <= budget;
    }
    // What a holder of entry's sound gets: one reference among all holders, whose last release
    // tells the cache (released), so that a sound kept over the budget goes as soon as nothing
    // plays it. Under the lock.
    std::shared_ptr<PcmData> hold(Entry& entry) {
        if (std::shared_ptr<PcmData> held = entry.held.lock())
            return held;
        std::shared_ptr<PcmData> held(entry.pcm.get(), Release{shared_from_this(), entry.pcm});
        entry.held = held;
        return held;
    }
    struct Release {
        std::shared_ptr<State> state; // the cache may be gone by the time the last holder lets go
        std::shared_ptr<PcmData> pcm;
        // Both are let go of here, not when the deleter itself goes: that is only once the entry's
        // weak reference goes too, and the state would hold itself through its own entries.
        void operator()(PcmData*) {
            std::exchange(state, nullptr)->released();
            pcm.reset(); // the sound's memory, if the cache let go of it too, outside the lock
        }
    };
    // The last holder of a sound let go: the cache sheds what it holds beyond its budget.
    void released() {
        std::list<Entry> evicted; // freed after the lock, being declared before it
        std::lock_guard lock(mutex);
        makeRoom(0, evicted);
    }
};

std::size_t SoundCache::defaultBudget() {
    const std::size_t memory = std::size_t(platform::PhysicalMemorySize());
    return std::clamp(memory / 16, kSmallestDefaultBudget, kLargestDefaultBudget);
}

SoundCache& SoundCache::instance() {
    static SoundCache cache;
    return cache;
}

std::optional<std::size_t> SoundCache::parseBudget(const char* text) {
    if (!text || *text == '\0')
        return std::nullopt;
    char* end = nullptr;
    const long long megabytes = std::strtoll(text, &end, 10);
    if (!end || *end != '\0' || megabytes < 0 || megabytes > (1ll << 20))
        return std::nullopt;
    return std::size_t(megabytes) << 20;
}

SoundCache::SoundCache() : m_state(std::make_shared<State>()) {
    if (const auto budget = parseBudget(std::getenv("ADR_CACHE_MB")))
        m_state->budget = *budget;
}

std::size_t SoundCache::bytesFor(std::int64_t frames, int channels) {
    return std::size_t(std::max<std::int64_t>(frames, 0)) * std::size_t(channels) * sizeof(std::int16_t);
}

bool SoundCache::accepts(std::size_t bytes) const {
    std::lock_guard lock(m_state->mutex);
    return bytes > 0 && bytes <= kSoundLimit && m_state->budget > 0;
}

std::shared_ptr<PcmData> SoundCache::find(const SoundKey& key) {
    std::lock_guard lock(m_state->mutex);
    const auto it = m_state->lookup(key);
    if (it == m_state->entries.end())
        return nullptr;
    m_state->entries.splice(m_state->entries.begin(), m_state->entries, it);
    return m_state->hold(*it);
}

std::shared_ptr<PcmData> SoundCache::insert(const SoundKey& key, std::int64_t frames, bool& created) {
    created = false;
    const std::size_t bytes = bytesFor(frames, key.channels);
    if (bytes == 0 || bytes > kSoundLimit || budget() == 0)
        return nullptr;
    if (std::shared_ptr<PcmData> found = find(key))
        return found;
    // The new sound's memory is taken before the lock, and the sounds evicted to make room for it
    // are freed after it: taking or freeing megabytes under it would hold up every stream that
    // opens meanwhile (they ask whether a sound fits).
    auto pcm = std::make_shared<PcmData>();
    pcm->channels = key.channels;
    pcm->sampleRate = key.outputRate;
    pcm->sourceRate = key.sampleRate;
    pcm->samples = PcmSamples(bytes / sizeof(std::int16_t));
    std::list<State::Entry> evicted; // freed after the lock, being declared before it
    std::unique_lock lock(m_state->mutex);
    if (const auto it = m_state->lookup(key); it != m_state->entries.end()) {
        m_state->entries.splice(m_state->entries.begin(), m_state->entries, it);
        std::shared_ptr<PcmData> first = m_state->hold(*it);
        lock.unlock(); // ours is freed outside the lock
        return first;
    }
    // Kept whether or not it fits: the caller plays it. What does not fit goes once nothing holds it.
    m_state->makeRoom(bytes, evicted);
    m_state->entries.push_front(State::Entry{key, std::move(pcm), {}, bytes});
    m_state->bytes += bytes;
    created = true;
    return m_state->hold(m_state->entries.front());
}

void SoundCache::forget(const SoundKey& key, const PcmData* pcm) {
    std::lock_guard lock(m_state->mutex);
    const auto it = m_state->lookup(key);
    // The key may by now lead to another caller's newer sound, which must stay.
    if (it != m_state->entries.end() && it->pcm.get() == pcm) {
        m_state->bytes -= it->bytes;
        m_state->entries.erase(it);
    }
}

void SoundCache::settle(const SoundKey& key, const PcmData* pcm, std::size_t bytes) {
    std::lock_guard lock(m_state->mutex);
    const auto it = m_state->lookup(key);
    if (it != m_state->entries.end() && it->pcm.get() == pcm) {
        m_state->bytes = m_state->bytes - it->bytes + bytes;
        it->bytes = bytes;
    }
}

void SoundCache::setBudget(std::size_t bytes) {
    std::list<State::Entry> evicted;
    std::lock_guard lock(m_state->mutex);
    m_state->budget = bytes;
    m_state->makeRoom(0, evicted);
}

std::size_t SoundCache::budget() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->budget;
}

std::size_t SoundCache::bytesHeld() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->bytes;
}

std::size_t SoundCache::soundsHeld() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->entries.size();
}

void SoundCache::clearUnused() {
    {
        std::list<State::Entry> evicted;
        std::lock_guard lock(m_state->mutex);
        for (auto it = m_state->entries.begin(); it != m_state->entries.end();) {
            const auto next = std::next(it);
            if (!it->pinned()) {
                m_state->bytes -= it->bytes;
                evicted.splice(evicted.end(), m_state->entries, it);
            }
            it = next;
        }
    }
    // Many small sounds freed leave their memory in the heap's free lists, where the process would
    // keep it: it goes back to the system.
    platform::ReleaseFreeMemory();
}

} // namespace adr
