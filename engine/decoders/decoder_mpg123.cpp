// MPEG audio layers I, II and III through libmpg123.
#include "DecoderSource.h"

namespace adr {
audiere::SampleSource* openMpegDecoder(audiere::File*, bool) {
    return nullptr;
} // decoding lands next
} // namespace adr
