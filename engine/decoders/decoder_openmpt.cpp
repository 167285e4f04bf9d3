// Tracker modules through libopenmpt.
#include "DecoderSource.h"

namespace adr {
audiere::SampleSource* openModuleDecoder(audiere::File*, bool) {
    return nullptr;
} // decoding lands next
} // namespace adr
