#pragma once
// What the engine's core tests feed in and measure: sines as 16-bit frames, and the frequency and
// level of what comes out.

#include <cstdint>
#include <string>
#include <vector>

namespace coretest {

// Interleaved 16-bit frames of a sine on every channel.
std::vector<std::int16_t> sine(int channels, int rate, int frames, double frequency, double amplitude);

// One channel of interleaved stereo float, frames [from, to).
std::vector<float> channel(const std::vector<float>& stereo, int which, std::size_t from = 0,
                           std::size_t to = SIZE_MAX);
float peak(const std::vector<float>& samples);
double rms(const std::vector<float>& samples);
// Frequency from the rising zero crossings, interpolated between samples; 0 for silence.
double frequency(const std::vector<float>& samples, int rate);

// A WAV file's 16-bit stereo frames as float, and its rate; false when the file is not a complete
// 16-bit stereo PCM WAV whose sizes match its length.
bool readWav(const std::string& path, std::vector<float>& stereo, int& rate);
// A 16-bit PCM WAV file image.
std::vector<std::uint8_t> wavBytes(const std::vector<std::int16_t>& samples, int channels, int rate);

} // namespace coretest
