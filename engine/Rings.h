#pragma once
// Lock-free rings between one producer thread and one consumer thread: a ring of float frames that a
// decoder fills ahead of the mixer, and a bounded queue of items.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace adr {

// The smallest power of two that is at least n (1 for n <= 1).
std::int64_t nextPowerOfTwo(std::int64_t n);

// Frames written by one producer and read by the mixer, indexed by a frame count that only grows.
class FrameRing {
public:
    FrameRing(int channels, std::int64_t minimumFrames);
    int channels() const { return m_channels; }
    std::int64_t capacity() const { return m_mask + 1; }

    // Producer side.
    std::int64_t writeIndex() const { return m_write.load(std::memory_order_relaxed); }
    std::int64_t freeFrames() const;
    void write(const float* frames, std::int64_t count); // count <= freeFrames()

    // Consumer side.
    std::int64_t written() const { return m_write.load(std::memory_order_acquire); }
    // The first frame the consumer still needs.
    std::int64_t readIndex() const { return m_read.load(std::memory_order_acquire); }
    void copy(std::int64_t from, std::int64_t count, float* out) const;
    // The frames [from, from + count) where they lie, or nullptr when they wrap round the end.
    const float* frames(std::int64_t from, std::int64_t count) const {
        const std::int64_t at = from & m_mask;
        return at + count <= capacity() ? &m_data[std::size_t(at * m_channels)] : nullptr;
    }
    void release(std::int64_t upTo) { m_read.store(upTo, std::memory_order_release); }

private:
    // Storage comes from a pool of rings let go of before (see Rings.cpp), so that opening and
    // releasing streams does not map and unmap a quarter of a megabyte each time. Not cleared: the
    // consumer reads only frames the producer wrote.
    struct Storage {
        void operator()(float* data) const;
        std::size_t floats = 0;
    };
    std::unique_ptr<float[], Storage> m_data;
    int m_channels;
    std::int64_t m_mask;
    std::atomic<std::int64_t> m_write{0};
    std::atomic<std::int64_t> m_read{0};
};

// A bounded queue between one producer and one consumer; it holds at least the minimum it was made
// with (rounded up to a power of two).
template <class T> class SpscQueue {
public:
    explicit SpscQueue(std::size_t minimum) : m_items(std::size_t(nextPowerOfTwo(std::int64_t(minimum)))) {}
    std::size_t capacity() const { return m_items.size(); }
    // False, and nothing stored, when the queue is full.
    bool push(T item) {
        const std::size_t tail = m_tail.load(std::memory_order_relaxed);
        if (tail - m_head.load(std::memory_order_acquire) == m_items.size())
            return false;
        m_items[tail & (m_items.size() - 1)] = item;
        m_tail.store(tail + 1, std::memory_order_release);
        return true;
    }
    // False when the queue is empty.
    bool pop(T& item) {
        const std::size_t head = m_head.load(std::memory_order_relaxed);
        if (head == m_tail.load(std::memory_order_acquire))
            return false;
        item = m_items[head & (m_items.size() - 1)];
        m_head.store(head + 1, std::memory_order_release);
        return true;
    }
    bool empty() const {
        return m_head.load(std::memory_order_acquire) == m_tail.load(std::memory_order_acquire);
    }

private:
    std::vector<T> m_items;
    std::atomic<std::size_t> m_head{0};
    std::atomic<std::size_t> m_tail{0};
};

} // namespace adr
