/*
 * Synthesises test tones, turns them into audio files in memory, and measures the samples a
 * decoder gives back. A tone goes through libsndfile by way of callbacks over a growing buffer,
 * and the resulting bytes can then be fed to an external encoder through a temporary folder.
 * Decoded samples are gathered block by block and reduced to a frequency, a level or a peak.
 * Encoded files are named by a hash, so that one run can record them and a Windows run can find
 * them again.
 */
#include "TestAudio.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sndfile.h>
#include <stdexcept>

namespace dectest {

std::vector<std::int16_t> tone(int channels, int rate, int frames, double frequency, double amplitude) {
    std::vector<std::int16_t> samples(std::size_t(frames) * channels);
    for (int i = 0; i < frames; ++i) {
        const double value = std::sin(2 * M_PI * frequency * i / rate);
        // At the sine's crest with amplitude 0.5, channel 0 reaches about 16384 and channel 1
        // about 8192.
        for (int c = 0; c < channels; ++c)
            samples[std::size_t(i) * channels + c] =
                std::int16_t(std::lrint(32767 * amplitude / (c + 1) * value));
    }
    return samples;
}

namespace {
// The growing file and its cursor, which the five callbacks below share through libsndfile's user
// pointer. The cursor may stand past the end of the bytes.
struct MemoryOut {
    Bytes bytes;
    sf_count_t position = 0;
};
sf_count_t outLength(void* user) {
    return sf_count_t(static_cast<MemoryOut*>(user)->bytes.size());
}
sf_count_t outSeek(sf_count_t offset, int whence, void* user) {
    auto* out = static_cast<MemoryOut*>(user);
    const sf_count_t base = whence == SEEK_SET   ? 0
                            : whence == SEEK_CUR ? out->position
                                                 : sf_count_t(out->bytes.size());
    // A seek to before the start fails and leaves the cursor where it was. One past the end is
    // accepted, and a later write fills the gap with zeros.
    if (base + offset < 0)
        return -1;
    out->position = base + offset;
    return out->position;
}
sf_count_t outRead(void* buffer, sf_count_t count, void* user) {
    auto* out = static_cast<MemoryOut*>(user);
    // With the cursor past the end this gives 0, not a negative count.
    const sf_count_t available = std::max<sf_count_t>(0, sf_count_t(out->bytes.size()) - out->position);
    const sf_count_t n = std::min(count, available);
    std::memcpy(buffer, out->bytes.data() + out->position, std::size_t(n));
    out->position += n;
    return n;
}
sf_count_t outWrite(const void* buffer, sf_count_t count, void* user) {
    auto* out = static_cast<MemoryOut*>(user);
    // Grows but never shrinks: when libsndfile goes back to rewrite the header, the samples after
    // it must stay. Writing 4 bytes at position 4 of a 100-byte file leaves 100 bytes.
    if (out->bytes.size() < std::size_t(out->position + count))
        out->bytes.resize(std::size_t(out->position + count));
    std::memcpy(out->bytes.data() + out->position, buffer, std::size_t(count));
    out->position += count;
    return count;
}
sf_count_t outTell(void* user) {
    return static_cast<MemoryOut*>(user)->position;
}
} // namespace

Bytes writeSndfile(int format, int channels, int rate, const std::vector<std::int16_t>& samples) {
    SF_VIRTUAL_IO io{outLength, outSeek, outRead, outWrite, outTell};
    MemoryOut out;
    SF_INFO info{};
    info.channels = channels;
    info.samplerate = rate;
    info.format = format;
    SNDFILE* sndfile = sf_open_virtual(&io, SFM_WRITE, &info, &out);
    // There is no handle to ask after a failed open, so the null argument fetches the library's
    // last open error.
    if (!sndfile)
        throw std::runtime_error(std::string("libsndfile cannot write: ") + sf_strerror(nullptr));
    sf_writef_short(sndfile, samples.data(), sf_count_t(samples.size() / channels));
    // Closing completes the header through the callbacks, so the bytes are taken after it.
    sf_close(sndfile);
    return out.bytes;
}

double frequencyOf(const std::vector<std::int16_t>& samples, int channels, int channel, int rate) {
    const int peak = peakOf(samples, channels, channel);
    // Anything quieter than this counts as silence, which also keeps the threshold below from
    // sinking to the level of rounding noise.
    if (peak < 100)
        return 0;
    // A rise counts once the signal passes +threshold after having been below -threshold. With a
    // peak of 16000 it must swing from under -4000 to over 4000, so ripple around zero adds no
    // crossings.
    const int threshold = peak / 4;
    const std::size_t frames = samples.size() / channels;
    bool low = true;
    long first = -1, last = -1, crossings = 0;
    for (std::size_t i = 0; i < frames; ++i) {
        const int value = samples[i * channels + channel];
        if (low && value > threshold) {
            low = false;
            // The first rise starts the measure and is not counted, so crossings is the number of
            // whole cycles between first and last.
            if (first < 0)
                first = long(i);
            else
                ++crossings;
            last = long(i);
        } else if (!low && value < -threshold) {
            low = true;
        }
    }
    // A single rise leaves last equal to first, and the division below would be by zero.
    if (crossings == 0)
        return 0;
    // For example, 440 cycles between frames 10 and 44110 at 44100 Hz give 440 * 44100 / 44100 =
    // 440 Hz.
    return double(crossings) * rate / double(last - first);
}

double levelOf(const std::vector<std::int16_t>& samples, int channels, int channel) {
    const std::size_t frames = samples.size() / std::size_t(channels);
    double sum = 0;
    // Of 1000 frames, those from 250 to 749 are summed.
    for (std::size_t i = frames / 4; i < frames * 3 / 4; ++i)
        sum += double(samples[i * channels + channel]) * samples[i * channels + channel];
    return frames >= 4 ? std::sqrt(sum / double(frames * 3 / 4 - frames / 4)) : 0;
}

int peakOf(const std::vector<std::int16_t>& samples, int channels, int channel) {
    int peak = 0;
    for (std::size_t i = std::size_t(channel); i < samples.size(); i += std::size_t(channels))
        peak = std::max(peak, std::abs(int(samples[i])));
    return peak;
}

std::vector<std::int16_t> decodeAll(audiere::SampleSource* source, int maxFrames, int blockFrames) {
    std::int32_t channels = 0, rate = 0;
    audiere::SampleFormat format{};
    source->getFormat(channels, rate, format);
    std::vector<std::int16_t> all;
    std::vector<std::int16_t> block(std::size_t(blockFrames) * channels);
    int total = 0;
    while (total < maxFrames) {
        const int n = source->read(std::min(blockFrames, maxFrames - total), block.data());
        all.insert(all.end(), block.begin(), block.begin() + std::ptrdiff_t(n) * channels);
        total += n;
        // total already includes n, so n is added back to recover the size asked for. With
        // maxFrames 2500 and blocks of 1000, the third read asks for 500 and getting 500 is not a
        // short read.
        if (n < std::min(blockFrames, maxFrames - total + n))
            break;
    }
    return all;
}

TempDir::TempDir() {
    std::random_device random;
    m_path = std::filesystem::temp_directory_path() / ("decoder-test-" + std::to_string(random()));
    std::filesystem::create_directories(m_path);
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(m_path, ignored);
}

bool haveProgram(const std::string& name) {
#if defined(_WIN32)
    (void)name;
    return false;
#else
    return runQuietly("command -v " + name);
#endif
}

std::string missingProgram(const std::string& name) {
#if defined(_WIN32)
    return "not on Windows: the file is made by " + name + ", a Linux program";
#else
    return name + " is not installed (deps/tests.txt lists it)";
#endif
}

bool runQuietly(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

Bytes readBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeBytes(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

namespace {
// The name of what an encoder made, the same on every system: the samples after the header are not
// part of it, since the C runtimes' sines differ in the last bit.
std::string madeFileName(const std::string& command, const Bytes& input, const std::string& what) {
    std::uint64_t hash = 14695981039346656037u; // FNV-1a
    auto mix = [&](std::uint8_t byte) {
        hash ^= byte;
        hash *= 1099511628211u;
    };
    // The line breaks keep the two strings apart, so moving characters from one to the other
    // changes the hash.
    for (const char c : what + '\n' + command + '\n')
        mix(std::uint8_t(c));
    // Inputs that differ in their samples alone hash the same, so what must tell them apart.
    for (std::size_t i = 0; i < std::min<std::size_t>(44, input.size()); ++i)
        mix(input[i]);
    char name[32];
    std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(hash));
    return name;
}
} // namespace

Bytes encode(const std::string& command, const Bytes& input, const std::string& what, std::string& skip,
             const std::string& inName, const std::string& outName) {
    const std::string program = command.substr(0, command.find(' '));
    // Hashed while the placeholders are still in the command, since the random folder's path would
    // change the name on each run.
    const std::string made = madeFileName(command, input, what);
#if defined(_WIN32)
    static_cast<void>(inName); // the host named the files when it ran the command
    static_cast<void>(outName);
    const std::filesystem::path path = std::filesystem::path(DECODER_TEST_FILES) / made;
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        skip = missingProgram(program) + ", and the host made none (" + path.string() + ")";
        return {};
    }
    return readBytes(path);
#else
    if (!haveProgram(program)) {
        skip = missingProgram(program);
        return {};
    }
    TempDir dir;
    writeBytes(dir / inName, input);
    std::string line = command;
    // The command must contain both placeholders: find gives npos for an absent one, and replace
    // then throws.
    line.replace(line.find("{in}"), 4, (dir / inName).string());
    line.replace(line.find("{out}"), 5, (dir / outName).string());
    if (!runQuietly(line)) {
        skip = "the encoder failed: " + line;
        return {};
    }
    // Read into memory here because dir deletes the folder on return.
    Bytes bytes = readBytes(dir / outName);
    // A variable set to an empty string counts as unset. The copy gets the name the Windows branch
    // looks up.
    if (const char* record = std::getenv("DECODER_TEST_FILES_RECORD"); record && *record) {
        std::filesystem::create_directories(record);
        writeBytes(std::filesystem::path(record) / made, bytes);
    }
    return bytes;
#endif
}

} // namespace dectest
