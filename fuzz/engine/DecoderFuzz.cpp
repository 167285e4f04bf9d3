// Arbitrary bytes through a memory file and the decoders: detection, then a couple of seconds of
// decoding, a seek, a reset and a repeat. The first byte picks the format code (0 detects from the
// bytes, 1 to 7 force one decoder); the rest is the file.
#include "Decoders.h"
#include "RefImpl.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {
constexpr std::int32_t kBlockFrames = 4096;
constexpr std::int32_t kMaxSeconds = 2;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 0x7fffffff)
        return 0;
    const auto format = audiere::FileFormat(data[0] % 8);
    adr::RefPtr<audiere::SampleSource> source =
        adr::openDecoder(adr::createMemoryFile(data + 1, std::int32_t(size - 1)), format);
    if (!source)
        return 0;
    std::int32_t channels = 0, rate = 0;
    audiere::SampleFormat sampleFormat{};
    source->getFormat(channels, rate, sampleFormat);
    if (channels < 1 || channels > 8 || rate <= 0)
        __builtin_trap(); // a decoder handed out a format no mixer can take
    std::vector<std::int16_t> block(std::size_t(kBlockFrames) * std::size_t(channels));
    const std::int64_t limit = std::int64_t(rate) * kMaxSeconds;
    for (std::int64_t done = 0; done < limit;) {
        const std::int32_t n = source->read(kBlockFrames, block.data());
        if (n < 0 || n > kBlockFrames)
            __builtin_trap();
        if (n < kBlockFrames)
            break;
        done += n;
    }
    if (source->isSeekable()) {
        source->setPosition(source->getLength() / 2);
        source->read(kBlockFrames, block.data());
        source->setPosition(std::max(0, source->getLength() - 100));
        source->read(kBlockFrames, block.data());
    }
    source->reset();
    source->setRepeat(1);
    source->read(kBlockFrames, block.data());
    return 0;
}
