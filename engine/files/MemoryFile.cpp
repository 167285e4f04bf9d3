// A File over bytes the caller keeps alive; nothing is copied.
#include "Decoders.h"
#include "RefImpl.h"
#include "SeekTarget.h"

#include <algorithm>
#include <cstring>

using namespace audiere;

namespace adr {
namespace {

// Serves reads from one block of bytes through a cursor that read advances and seek moves, both
// keeping it within 0 to m_size. createMemoryFile checks pointer and size before building one;
// memoryFileBytes gets the whole block back from a plain File pointer, wherever the cursor stands.
class MemoryFile final : public RefImpl<File> {
public:
    MemoryFile(const void* data, std::int32_t size)
        : m_data(static_cast<const std::uint8_t*>(data)), m_size(size) {}

    std::int32_t ADR_CALL read(void* buffer, std::int32_t size) override {
        if (size <= 0 || !buffer)
            return 0;
        // With 10 bytes and the cursor at 8, a request for 4 yields 2; the next yields 0, the end
        // of the data.
        const std::int32_t count = std::min(size, m_size - m_position);
        if (count <= 0)
            return 0;
        std::memcpy(buffer, m_data + m_position, std::size_t(count));
        m_position += count;
        return count;
    }

    bool ADR_CALL seek(std::int32_t position, SeekMode mode) override {
        const std::int64_t target = seekTarget(position, mode, m_position, m_size);
        if (target < 0)
            return false;
        // The narrowing loses nothing, since an accepted target is at most m_size.
        m_position = std::int32_t(target);
        return true;
    }

    std::int32_t ADR_CALL tell() override { return m_position; }

    const std::uint8_t* data() const { return m_data; }
    std::int32_t size() const { return m_size; }

private:
    const std::uint8_t* m_data;
    std::int32_t m_size;
    std::int32_t m_position = 0;
};

} // namespace

bool memoryFileBytes(File* file, const void*& data, std::int32_t& size) {
    // A null file or another kind of File gives null here, and data and size then stay unchanged.
    const auto* memory = dynamic_cast<const MemoryFile*>(file);
    if (!memory)
        return false;
    data = memory->data();
    size = memory->size();
    return true;
}

File* createMemoryFile(const void* buffer, std::int32_t size) {
    // A null buffer passes only with size 0, where read returns before touching it.
    if (size < 0 || (!buffer && size > 0))
        return nullptr;
    try {
        return new MemoryFile(buffer, size);
    } catch (...) {
        return nullptr;
    }
}

} // namespace adr
