// Speex in Ogg through libogg and libspeex.
#include "DecoderSource.h"

#include <cstring>

using namespace audiere;

namespace adr {

bool looksLikeOggSpeex(const std::vector<std::uint8_t>& head) {
    // The first page: "OggS", version 0, the beginning-of-stream flag, then the segment table; the
    // first packet starts right after it.
    if (head.size() < 27 || std::memcmp(head.data(), "OggS", 4) != 0 || head[4] != 0 || !(head[5] & 0x02))
        return false;
    const std::size_t body = 27 + std::size_t(head[26]);
    return head.size() >= body + 8 && std::memcmp(head.data() + body, "Speex   ", 8) == 0;
}

SampleSource* openSpeexDecoder(File*) {
    return nullptr;
} // decoding lands next

} // namespace adr
