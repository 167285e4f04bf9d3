#pragma once
// A minimal MPEG-1 layer I stream written from scratch, as no installed encoder makes layer I:
// 48 kHz mono at 192 kbit/s (192-byte frames, no padding), a tone carried in the lowest of the 32
// subbands alone, which the decoder's synthesis filter turns back into that tone.

#include "TestAudio.h"

namespace dectest {

// frameCount frames of 384 samples each, of a sine of frequency Hz (below 750 Hz, the top of the
// lowest subband) at amplitude (relative to full scale).
Bytes writeLayer1Tone(int frameCount, double frequency, double amplitude);

} // namespace dectest
