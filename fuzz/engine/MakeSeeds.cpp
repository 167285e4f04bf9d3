// Writes the seed inputs of engine_decoder_fuzz into a folder: a short tone in every format the
// decoders read, each behind the format byte 0 (detect). The lossy ones come from the encoders
// installed on the machine and are left out where one is missing.
#include "ModuleWriter.h"
#include "TestAudio.h"

#include <algorithm>
#include <cstdio>
#include <sndfile.h>
#include <string>

using dectest::Bytes;

namespace {

// Builds each seed in memory and writes it through writeSeed, which adds the leading format byte.
// PCM, FLAC, Vorbis and Opus files come straight from libsndfile, the MPEG and Speex ones from
// command-line encoders fed a temporary WAV, and the tracker modules from the module writers.
// Existing seeds of the same name are meant to be replaced by a new run, so names must stay
// distinct.
void writeSeed(const std::filesystem::path& folder, const std::string& name, const Bytes& file) {
    // The vector starts zeroed, so byte 0 is already the detect code: a file of 100 bytes becomes
    // a seed of 101, with its own first byte at index 1.
    Bytes seed(file.size() + 1, 0); // the format byte, then the file
    std::copy(file.begin(), file.end(), seed.begin() + 1);
    dectest::writeBytes(folder / name, seed);
}

// Writes a WAV into a temporary folder, runs the encoder on it with input and output paths last,
// and turns the output into a seed. A missing program or a failed command skips this seed only;
// the others still get written.
void encoded(const std::filesystem::path& folder, const std::string& name, const std::string& program,
             const std::string& options, int channels, int rate) {
    if (!dectest::haveProgram(program)) {
        std::printf("no %s: seed %s left out\n", program.c_str(), name.c_str());
        return;
    }
    dectest::TempDir dir;
    dectest::writeBytes(dir / "in.wav",
                        dectest::writeSndfile(SF_FORMAT_WAV | SF_FORMAT_PCM_16, channels, rate,
                                              dectest::tone(channels, rate, rate / 5, 440)));
    const std::string command =
        program + " " + options + " " + (dir / "in.wav").string() + " " + (dir / "out").string();
    if (dectest::runQuietly(command))
        writeSeed(folder, name, dectest::readBytes(dir / "out"));
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);
    const auto sndfile = [&](const char* name, int format, int channels, int rate) {
        writeSeed(
            folder, name,
            dectest::writeSndfile(format, channels, rate, dectest::tone(channels, rate, rate / 10, 440)));
    };
    sndfile("tone.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 22050);
    sndfile("tone-float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 8000);
    sndfile("tone.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 1, 22050);
    sndfile("tone.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 22050);
    sndfile("tone.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 1, 22050);
    // Opus takes only a few sample rates, 48000 among them and 22050 not, hence the different
    // rate.
    sndfile("tone.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, 1, 48000);
    encoded(folder, "tone.mp3", "lame", "--quiet -b 32", 1, 22050);
    // Variable bit rate with an ID3v2 tag in front and, through -t, no LAME info frame, so the
    // decoder meets a different start of file than in tone.mp3.
    encoded(folder, "tone-vbr.mp3", "lame", "--quiet -V 6 -t --id3v2-only --tt seed", 1, 16000);
    encoded(folder, "tone.mp2", "twolame", "--quiet -b 64", 1, 32000);
    encoded(folder, "tone.spx", "speexenc", "--quiet", 1, 8000);
    dectest::ModuleSpec spec;
    // One short spec serves all four module formats.
    spec.rows = 4;
    writeSeed(folder, "tone.mod", dectest::writeMod(spec));
    writeSeed(folder, "tone.xm", dectest::writeXm(spec));
    writeSeed(folder, "tone.s3m", dectest::writeS3m(spec));
    writeSeed(folder, "tone.it", dectest::writeIt(spec));
    return 0;
}
