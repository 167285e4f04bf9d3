#pragma once
// What the decoder tests make and measure: tones, files written by libsndfile or by the encoders
// installed on the machine, and the frequency of what comes back.

#include <soundsystem/audio/AudiereApi.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace dectest {

using Bytes = std::vector<std::uint8_t>;

// Interleaved 16-bit frames of a sine of frequency Hz on every channel (channel c at amplitude
// amplitude / (c + 1), so channels can be told apart).
std::vector<std::int16_t> tone(int channels, int rate, int frames, double frequency, double amplitude = 0.5);

// The frames written by libsndfile in the given format, into memory.
Bytes writeSndfile(int format, int channels, int rate, const std::vector<std::int16_t>& samples);

// The frequency of one channel, from its rising zero crossings (with hysteresis); 0 for silence.
double frequencyOf(const std::vector<std::int16_t>& samples, int channels, int channel, int rate);
// The RMS level of one channel over the middle half of the frames (clear of fades at either end).
double levelOf(const std::vector<std::int16_t>& samples, int channels, int channel);
int peakOf(const std::vector<std::int16_t>& samples, int channels, int channel);

// Reads the source to its end (at most maxFrames frames) in blocks of blockFrames.
std::vector<std::int16_t> decodeAll(audiere::SampleSource* source, int maxFrames, int blockFrames = 1000);

// A fresh folder that is removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

bool haveProgram(const std::string& name);
// Why a test whose file an encoder program makes cannot run without it: on Linux the program is not
// installed; a Windows program cannot start the Linux encoders at all.
std::string missingProgram(const std::string& name);
// Runs a shell command with its output discarded; true when it exits with 0.
bool runQuietly(const std::string& command);

// The file an encoder program makes of input: command names the program first and has {in} and
// {out} in it, which become files called inName and outName in a fresh folder. what tells the
// caller's inputs apart (with the command and input's first 44 bytes, a WAVE file's header, it
// names the file made). Empty, with skip saying why, when the file cannot be made here.
//
// A Windows program cannot start the Linux encoders: there the file is read from the folder the
// Linux build of these tests filled on the host beforehand, run with DECODER_TEST_FILES_RECORD
// naming that folder (on Linux, where it is set, every file made is also kept there).
Bytes encode(const std::string& command, const Bytes& input, const std::string& what, std::string& skip,
             const std::string& inName = "in.wav", const std::string& outName = "out");
Bytes readBytes(const std::filesystem::path& path);
void writeBytes(const std::filesystem::path& path, const Bytes& bytes);

} // namespace dectest
