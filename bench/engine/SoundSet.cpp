/*
 * Builds the test sounds in a cache folder: samples are computed from a sound's index, encoded to
 * files by worker threads, then read back and packed into one archive by the calling thread. The
 * SoundSet is filled in before the cache is looked at, so the caller gets the same keys, paths and
 * lengths whether the files are new or reused. A stamp file ties it together: it is compared
 * first, removed with the old folder, and written again only after the archive is saved, so an
 * interrupted build is started over.
 */
#include "SoundSet.h"

#include <soundsystem/archive/MVDbWriter.h>

#include <lame/lame.h>
#include <sndfile.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

namespace pathbench {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Bump when the sounds or their encoding change, so older folders are made again.
constexpr const char* kStamp = "path-sounds 2";

// Sound i: a chord of three partials on a root of its own, a slow tremolo and a little noise, a
// different stereo image on each side, peaking near -8 dBFS.
std::vector<float> synthesise(int index, std::int64_t frames) {
    std::vector<float> pcm(std::size_t(frames) * kSoundChannels);
    // Steps of 7 semitones modulo 36 visit all 36 semitones of three octaves before repeating. The
    // small offset in Hz separates the repeats: sound 0 has its root at 110 Hz, sound 36 lands on
    // the same semitone but at 110 + 0.37 * 36 = 123.32 Hz.
    const double root = 110.0 * std::pow(2.0, double((index * 7) % 36) / 12.0) + 0.37 * (index % 97);
    const double tremolo = 0.5 + 0.05 * (index % 13);
    // Seeded from the index alone, so a sound comes out the same whichever worker makes it.
    std::uint32_t noise = 0x9E3779B9u ^ std::uint32_t(index);
    for (std::int64_t f = 0; f < frames; ++f) {
        const double t = double(f) / kSoundRate;
        const double w = 2.0 * M_PI * root * t;
        const double level = 0.8 + 0.2 * std::sin(2.0 * M_PI * tremolo * t);
        noise = noise * 1664525u + 1013904223u;
        // The generator wraps modulo 2^32, and its low bits repeat soonest, so only the top 24 are
        // used. The result lies within -0.01 to 0.01.
        const double n = 0.02 * (double(noise >> 8) / double(1u << 24) - 0.5);
        // The partials add up to at most 0.37 and level never exceeds 1, so with the noise a
        // sample stays within 0.38 and cannot clip.
        const double left = 0.22 * std::sin(w) + 0.1 * std::sin(2.0 * w + 0.3) + 0.05 * std::sin(3.0 * w);
        const double right =
            0.22 * std::sin(w + 0.4) + 0.1 * std::sin(2.0 * w) + 0.05 * std::sin(3.0 * w + 1.1);
        // The literal 2 here has to agree with kSoundChannels, which sized the buffer.
        pcm[std::size_t(f) * 2] = float(level * left + n);
        pcm[std::size_t(f) * 2 + 1] = float(level * right - n);
    }
    return pcm;
}

bool writeSndfile(const std::filesystem::path& path, int format, const std::vector<float>& pcm,
                  std::string& error, int rate = kSoundRate) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = kSoundChannels;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) {
        // There is no handle to ask after a failed open, so the null handle fetches the library's
        // last open error.
        error = "libsndfile cannot write " + path.string() + ": " + sf_strerror(nullptr);
        return false;
    }
    const auto frames = sf_count_t(pcm.size() / kSoundChannels);
    const bool ok = sf_writef_float(file, pcm.data(), frames) == frames;
    if (!ok) {
        // The message belongs to the handle, so it is fetched before the close below.
        error = "libsndfile: " + std::string(sf_strerror(file));
    }
    sf_close(file);
    return ok;
}

bool writeMp3(const std::filesystem::path& path, const std::vector<float>& pcm, std::string& error) {
    lame_global_flags* lame = lame_init();
    if (lame == nullptr) {
        error = "LAME cannot start";
        return false;
    }
    lame_set_in_samplerate(lame, kSoundRate);
    lame_set_num_channels(lame, kSoundChannels);
    lame_set_mode(lame, JOINT_STEREO);
    lame_set_brate(lame, 128);
    if (lame_init_params(lame) < 0) {
        lame_close(lame);
        error = "LAME refused its parameters";
        return false;
    }
    const int frames = int(pcm.size() / kSoundChannels);
    // Room for LAME's worst case, since the whole sound is encoded in one call: one second, 44100
    // frames, gets 55125 + 7200 = 62325 bytes.
    std::vector<unsigned char> out(std::size_t(frames) * 5 / 4 + 7200);
    int n = lame_encode_buffer_interleaved_ieee_float(lame, pcm.data(), frames, out.data(), int(out.size()));
    // The flush appends after the n bytes already there. If encoding failed, it is skipped and
    // tail becomes -1, so the check below covers both calls.
    int tail = n >= 0 ? lame_encode_flush(lame, out.data() + n, int(out.size()) - n) : -1;
    // LAME leaves an empty frame at the start for its tag, which says how many frames of encoder
    // delay and padding to drop; without it a decoder plays them, and a loop carries that
    // silence at its seam.
    const std::size_t tag = n >= 0 && tail >= 0 ? lame_get_lametag_frame(lame, out.data(), out.size()) : 0;
    // The encoder has to stay open until here, because the tag is filled from totals it holds once
    // flushed. The tag overwrites the empty frame at the start of out, so the file's length
    // remains n + tail.
    lame_close(lame);
    if (n < 0 || tail < 0 || tag > std::size_t(n + tail)) {
        error = "LAME could not encode";
        return false;
    }
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(out.data()), n + tail);
    if (!file) {
        error = "cannot write " + path.string();
        return false;
    }
    return true;
}

bool encode(Format format, const std::filesystem::path& path, const std::vector<float>& pcm,
            std::string& error) {
    switch (format) {
    case Format::Wav:
        return writeSndfile(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, pcm, error);
    case Format::Vorbis:
        return writeSndfile(path, SF_FORMAT_OGG | SF_FORMAT_VORBIS, pcm, error);
    case Format::Mp3:
        return writeMp3(path, pcm, error);
    }
    return false;
}

// A file that cannot be opened gives an empty vector, which makeSoundSet takes as a failure.
Bytes readBytes(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), {});
}

// Returns the first line without its newline. A missing file gives an empty string, which equals
// no stamp, so a missing folder leads to a build.
std::string readText(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

std::string key(Format format, int index) {
    char name[32];
    std::snprintf(name, sizeof name, "voice%04d.%s", index, formatKey(format));
    return name;
}

// Empties dir, or makes it; false, with the reason in error, when it cannot.
bool freshFolder(const std::filesystem::path& dir, std::string& error) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        error = "cannot make " + dir.string() + ": " + ec.message();
        return false;
    }
    return true;
}

} // namespace

const char* formatName(Format format) {
    switch (format) {
    case Format::Wav:
        return "WAV";
    case Format::Vorbis:
        return "Ogg Vorbis";
    case Format::Mp3:
        return "MP3";
    }
    return "?";
}

// These strings serve as command-line names, file extensions and the start of the set's folder
// name, so changing one also moves the cache.
const char* formatKey(Format format) {
    switch (format) {
    case Format::Wav:
        return "wav";
    case Format::Vorbis:
        return "ogg";
    case Format::Mp3:
        return "mp3";
    }
    return "?";
}

bool parseFormat(const std::string& text, Format& format) {
    // A new format has to be added to this list by hand. On no match the caller's format is left
    // untouched.
    for (const Format f : {Format::Wav, Format::Vorbis, Format::Mp3}) {
        if (text == formatKey(f)) {
            format = f;
            return true;
        }
    }
    return false;
}

double soundSeconds(int index, Lengths lengths) {
    // A low-discrepancy walk over 0..1: any K first sounds spread evenly over 1 to 10 s (mean
    // 5.5 s), so a scene of a few voices holds about as much audio per voice as one of many.
    const double u = std::fmod(0.5 + index * 0.6180339887498949, 1.0);
    // Sound 0 has u = 0.5 and lasts 5.5 s. Sound 1 has u = 0.118 and lasts 2.062 s, or 2.1 s with
    // Tenths, which is 92610 frames at 44.1 kHz, or 630 * 147.
    const double seconds = 1.0 + 9.0 * u;
    return lengths == Lengths::Tenths ? std::round(seconds * 10.0) / 10.0 : seconds;
}

bool makeSoundSet(const std::filesystem::path& folder, Format format, int count, bool shared, int threads,
                  SoundSet& set, std::string& error, Lengths lengths) {
    const char* suffix = lengths == Lengths::Tenths ? "-tenths" : "";
    // Format, count, sharing and lengths are all in the name, so differing sets live side by side,
    // as in ogg-256-shared.
    const std::filesystem::path dir = folder / (std::string(formatKey(format)) + "-" + std::to_string(count) +
                                                (shared ? "-shared" : "") + suffix);
    set = SoundSet{};
    set.format = format;
    set.archive = dir / "set.MVDb";
    const int distinct = shared ? 1 : count;
    for (int i = 0; i < count; ++i) {
        SoundFile s;
        s.key = key(format, i);
        // With shared, the key stays unique while path and length are those of sound 0: voice 5 is
        // voice0005.ogg in the archive but is read from voice0000.ogg.
        s.path = dir / key(format, i < distinct ? i : 0);
        s.frames = std::llround(soundSeconds(i < distinct ? i : 0, lengths) * kSoundRate);
        set.sounds.push_back(std::move(s));
    }
    const std::string stamp =
        std::string(kStamp) + " " + std::to_string(count) + (shared ? " shared" : "") + (*suffix ? " tenths" : "");
    if (readText(dir / "stamp") == stamp) {
        return true;
    }

    if (!freshFolder(dir, error)) {
        return false;
    }
    std::atomic<int> next{0};
    std::mutex errorMutex;
    std::vector<std::thread> workers;
    for (int t = 0; t < std::max(1, threads); ++t) {
        workers.emplace_back([&] {
            // The atomic counter hands each index to one worker. The workers only read set.sounds,
            // which must not grow while they run.
            for (int i = next++; i < distinct; i = next++) {
                std::string e;
                if (!encode(format, set.sounds[std::size_t(i)].path,
                            synthesise(i, set.sounds[std::size_t(i)].frames), e)) {
                    // A failure does not stop the other sounds; if several fail, the last message
                    // stored is kept.
                    std::lock_guard lock(errorMutex);
                    error = e;
                }
            }
        });
    }
    for (auto& w : workers) {
        w.join();
    }
    // The error text doubles as the failure flag, so the caller has to pass it in empty.
    if (!error.empty()) {
        return false;
    }

    TMVDbWriter writer;
    writer.SetLevel(1); // the records are what is measured, not how tightly they were packed
    for (const SoundFile& s : set.sounds) {
        const Bytes bytes = readBytes(s.path);
        if (bytes.empty()) {
            error = "cannot read back " + s.path.string();
            return false;
        }
        writer.Add(s.key, bytes);
    }
    if (!writer.Save(set.archive.string())) {
        error = "cannot write " + set.archive.string();
        return false;
    }
    std::ofstream(dir / "stamp") << stamp << "\n";
    return true;
}

bool makeLatencySound(const std::filesystem::path& folder, SoundSet& set, std::string& error) {
    const std::filesystem::path dir = folder / "first-frame";
    set = SoundSet{};
    set.format = Format::Wav;
    set.archive = dir / "set.MVDb";
    SoundFile s;
    s.key = "tone.wav";
    s.path = dir / s.key;
    // A tenth of a second: 4800 frames at 48 kHz, exactly 100 cycles of the tone.
    s.frames = kOutputRate / 10;
    set.sounds.push_back(s);
    const std::string stamp = std::string(kStamp) + " first frame";
    if (readText(dir / "stamp") == stamp) {
        return true;
    }
    if (!freshFolder(dir, error)) {
        return false;
    }
    // 1 kHz from its crest: the first frame is at half of full scale, the whole of it loud.
    std::vector<float> pcm(std::size_t(s.frames) * kSoundChannels);
    for (std::int64_t f = 0; f < s.frames; ++f) {
        const float v = float(0.5 * std::cos(2.0 * M_PI * 1000.0 * double(f) / kOutputRate));
        pcm[std::size_t(f) * 2] = pcm[std::size_t(f) * 2 + 1] = v;
    }
    // The rate is passed explicitly because the default is kSoundRate; a 44.1 kHz header on these
    // samples would lower the tone to 918.75 Hz.
    if (!writeSndfile(s.path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, pcm, error, kOutputRate)) {
        return false;
    }
    TMVDbWriter writer;
    writer.SetLevel(1);
    writer.Add(s.key, readBytes(s.path));
    if (!writer.Save(set.archive.string())) {
        error = "cannot write " + set.archive.string();
        return false;
    }
    std::ofstream(dir / "stamp") << stamp << "\n";
    return true;
}

} // namespace pathbench
