// The frame ring. See Rings.h.
#include "Rings.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <mutex>
#include <utility>

namespace adr {

std::int64_t nextPowerOfTwo(std::int64_t n) {
    std::int64_t p = 1;
    while (p < n)
        p <<= 1;
    return p;
}

namespace {

// Ring storage let go of, kept for the next ring of the same size: a stream's ring is a few hundred
// kilobytes, which malloc maps and unmaps on its own (page faults when it is first written, a TLB
// shootdown across every core when it is unmapped), on the thread that opens or releases the
// stream. At most kSpareBytes are kept; what is beyond goes back to the system.
constexpr std::size_t kSpareBytes = std::size_t(32) << 20;

// Whether the spares are made, and whether they are gone already (the library unloads, the program
// exits): rings made or let go of after that (from some other static's destructor) are not kept.
enum SparesState { kNotMade, kAlive, kGone };
std::atomic<int> g_spares{kNotMade};

struct Spares {
    Spares() { g_spares.store(kAlive); }
    ~Spares() {
        std::lock_guard lock(mutex);
        g_spares.store(kGone);
        for (auto& ring : rings)
            delete[] ring.second;
        rings.clear();
    }
    std::mutex mutex;
    std::vector<std::pair<std::size_t, float*>> rings; // floats, storage
    std::size_t bytes = 0;
};

Spares& spares() {
    static Spares instance;
    return instance;
}

float* takeStorage(std::size_t floats) {
    if (g_spares.load() == kGone)
        return new float[floats];
    Spares& s = spares();
    {
        std::lock_guard lock(s.mutex);
        for (auto it = s.rings.rbegin(); it != s.rings.rend(); ++it) {
            if (it->first == floats) {
                float* data = it->second;
                s.bytes -= floats * sizeof(float);
                s.rings.erase(std::next(it).base());
                return data;
            }
        }
    }
    return new float[floats];
}

} // namespace

void FrameRing::Storage::operator()(float* data) const {
    if (!data)
        return;
    if (g_spares.load() != kAlive) {
        delete[] data;
        return;
    }
    Spares& s = spares();
    {
        std::lock_guard lock(s.mutex);
        if (s.bytes + floats * sizeof(float) <= kSpareBytes) {
            s.rings.emplace_back(floats, data);
            s.bytes += floats * sizeof(float);
            return;
        }
    }
    delete[] data;
}

FrameRing::FrameRing(int channels, std::int64_t minimumFrames)
    : m_data(takeStorage(std::size_t(nextPowerOfTwo(minimumFrames) * channels)),
             Storage{std::size_t(nextPowerOfTwo(minimumFrames) * channels)}),
      m_channels(channels), m_mask(nextPowerOfTwo(minimumFrames) - 1) {}

std::int64_t FrameRing::freeFrames() const {
    return capacity() - (m_write.load(std::memory_order_relaxed) - m_read.load(std::memory_order_acquire));
}

void FrameRing::write(const float* frames, std::int64_t count) {
    std::int64_t index = m_write.load(std::memory_order_relaxed);
    while (count > 0) {
        const std::int64_t at = index & m_mask;
        const std::int64_t run = std::min(count, capacity() - at);
        std::memcpy(m_data.get() + at * m_channels, frames,
                    std::size_t(run * m_channels) * sizeof(float));
        frames += run * m_channels;
        index += run;
        count -= run;
    }
    m_write.store(index, std::memory_order_release);
}

void FrameRing::copy(std::int64_t from, std::int64_t count, float* out) const {
    while (count > 0) {
        const std::int64_t at = from & m_mask;
        const std::int64_t run = std::min(count, capacity() - at);
        std::memcpy(out, m_data.get() + at * m_channels,
                    std::size_t(run * m_channels) * sizeof(float));
        out += run * m_channels;
        from += run;
        count -= run;
    }
}

} // namespace adr
