// A File over a regular file on disk, read through stdio. The size is taken once, when opened.
#include "Decoders.h"
#include "RefImpl.h"
#include "SeekTarget.h"

#include <soundsystem/platform/File.h>

#include <cstdio>
#include <limits>

using namespace audiere;

namespace adr {
namespace {

// Owns the stream from construction and closes it on destruction. m_position is a running copy of
// the stream offset, so read and seek must both keep it in step.
class DiskFile final : public RefImpl<File> {
public:
    DiskFile(std::FILE* stream, std::int32_t size) : m_stream(stream), m_size(size) {}
    ~DiskFile() override { std::fclose(m_stream); }

    std::int32_t ADR_CALL read(void* buffer, std::int32_t size) override {
        // A negative size must stop here, as the cast to size_t would turn it into a huge count.
        if (size <= 0 || !buffer)
            return 0;
        const std::size_t count = std::fread(buffer, 1, std::size_t(size), m_stream);
        // Advances by the bytes delivered, not requested: asking for 100 with 30 left adds 30.
        m_position += std::int32_t(count);
        return std::int32_t(count);
    }

    bool ADR_CALL seek(std::int32_t position, SeekMode mode) override {
        const std::int64_t target = seekTarget(position, mode, m_position, m_size);
        // Failure leaves m_position untouched, so tell keeps its earlier answer.
        if (target < 0 || fseeko(m_stream, off_t(target), SEEK_SET) != 0)
            return false;
        m_position = std::int32_t(target);
        return true;
    }

    std::int32_t ADR_CALL tell() override { return m_position; }

private:
    std::FILE* m_stream;
    std::int32_t m_size;
    std::int32_t m_position = 0;
};

} // namespace

File* openDiskFile(const char* filename) {
    if (!filename || !*filename)
        return nullptr;
    std::FILE* stream = platform::OpenStdFile(filename, "rb");
    if (!stream)
        return nullptr;
    platform::TFileStatus info;
    // The limit keeps the int32_t cast below lossless: 2147483647 bytes is accepted, one more is
    // refused.
    if (!platform::FileStatus(stream, info) || info.Kind != platform::TFileKind::Regular ||
        info.Size > std::numeric_limits<std::int32_t>::max()) {
        std::fclose(stream);
        return nullptr;
    }
    // If allocation throws, no DiskFile exists to close the stream, so the handler does.
    try {
        return new DiskFile(stream, std::int32_t(info.Size));
    } catch (...) {
        std::fclose(stream);
        return nullptr;
    }
}

} // namespace adr
