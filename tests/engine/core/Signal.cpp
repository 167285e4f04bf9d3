/*
 * Makes test tones, measures float samples and converts between 16-bit samples and WAV bytes.
 * Tones and WAV samples share the scale 32767 = 1.0, so a level given to the generator can be
 * compared directly with one measured after reading a file back. The measuring functions take a
 * single channel's samples, so interleaved stereo is split first. The reader accepts just the
 * plain 44-byte header layout that the writer produces, and of that only stereo.
 */
#include "Signal.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

namespace coretest {

// Every channel gets the same value, starting at phase 0. An amplitude above 1 would not fit 16
// bits.
std::vector<std::int16_t> sine(int channels, int rate, int frames, double frequency, double amplitude) {
    std::vector<std::int16_t> s(std::size_t(frames) * std::size_t(channels));
    for (int f = 0; f < frames; ++f) {
        const auto v =
            std::int16_t(std::lround(amplitude * 32767.0 * std::sin(2.0 * M_PI * frequency * f / rate)));
        for (int c = 0; c < channels; ++c)
            s[std::size_t(f) * std::size_t(channels) + std::size_t(c)] = v;
    }
    return s;
}

// The bounds count frames, not floats; a range that starts at or past the clamped end gives an
// empty result.
std::vector<float> channel(const std::vector<float>& stereo, int which, std::size_t from, std::size_t to) {
    to = std::min(to, stereo.size() / 2);
    std::vector<float> out;
    for (std::size_t i = from; i < to; ++i)
        out.push_back(stereo[2 * i + std::size_t(which)]);
    return out;
}

float peak(const std::vector<float>& samples) {
    float p = 0;
    for (float v : samples)
        p = std::max(p, std::fabs(v));
    return p;
}

double rms(const std::vector<float>& samples) {
    double sum = 0;
    for (float v : samples)
        sum += double(v) * v;
    return samples.empty() ? 0.0 : std::sqrt(sum / double(samples.size()));
}

double frequency(const std::vector<float>& samples, int rate) {
    double first = -1, last = -1;
    int crossings = 0;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        if (samples[i - 1] < 0 && samples[i] >= 0) {
            // A straight line between the two samples places the crossing: -1 then 3 crosses 0.25
            // of the way. The result is never negative, so -1 can mark that no crossing was found
            // yet.
            const double at = double(i - 1) + samples[i - 1] / (samples[i - 1] - samples[i]);
            if (first < 0)
                first = at;
            last = at;
            ++crossings;
        }
    }
    if (crossings < 2)
        return 0;
    // N crossings enclose N - 1 periods.
    return (crossings - 1) * rate / (last - first);
}

namespace {
std::uint32_t little(const std::uint8_t* p, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}
void putLittle(std::vector<std::uint8_t>& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(std::uint8_t(v >> (8 * i)));
}
void putTag(std::vector<std::uint8_t>& out, const char* tag) {
    const std::size_t at = out.size();
    out.resize(at + std::strlen(tag));
    std::memcpy(out.data() + at, tag, std::strlen(tag));
}
} // namespace

// On failure the outputs stay untouched. A file that can't be opened reads as empty and fails the
// size check, which also guards the fixed offsets below.
bool readWav(const std::string& path, std::vector<float>& stereo, int& rate) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (b.size() < 44 || std::memcmp(b.data(), "RIFF", 4) != 0 ||
        std::memcmp(b.data() + 8, "WAVEfmt ", 8) != 0 || std::memcmp(b.data() + 36, "data", 4) != 0)
        return false;
    if (little(&b[4], 4) != b.size() - 8 || little(&b[40], 4) != b.size() - 44)
        return false;
    if (little(&b[20], 2) != 1 || little(&b[22], 2) != 2 || little(&b[34], 2) != 16 || little(&b[32], 2) != 4)
        return false;
    rate = int(little(&b[24], 4));
    stereo.clear();
    // The 16-bit cast restores the sign: bytes FF FF become -1, not 65535.
    for (std::size_t i = 44; i + 1 < b.size(); i += 2)
        stereo.push_back(float(std::int16_t(little(&b[i], 2))) / 32767.0f);
    return true;
}

std::vector<std::uint8_t> wavBytes(const std::vector<std::int16_t>& samples, int channels, int rate) {
    std::vector<std::uint8_t> out;
    const auto data = std::uint32_t(samples.size() * 2);
    putTag(out, "RIFF");
    // The RIFF size leaves out its own tag and size field: 44 + data - 8.
    putLittle(out, 36 + data, 4);
    putTag(out, "WAVEfmt ");
    putLittle(out, 16, 4);
    putLittle(out, 1, 2);
    putLittle(out, std::uint32_t(channels), 2);
    putLittle(out, std::uint32_t(rate), 4);
    putLittle(out, std::uint32_t(rate * channels * 2), 4);
    putLittle(out, std::uint32_t(channels * 2), 2);
    putLittle(out, 16, 2);
    putTag(out, "data");
    putLittle(out, data, 4);
    for (std::int16_t s : samples)
        putLittle(out, std::uint16_t(s), 2);
    return out;
}

} // namespace coretest
