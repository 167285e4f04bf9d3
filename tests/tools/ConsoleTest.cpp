// The console front end run as a process on the real engine (its null device), over archives made by
// the writer.
#include "archive/MVDbWriter.h"
#include "RunProgram.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <sstream>

namespace fs = std::filesystem;

namespace {

const std::string CipherKey = "console key";

// A RIFF WAVE file of a 440 Hz tone: 16-bit mono at 22050 Hz.
std::string Tone(double Seconds) {
    const std::uint32_t rate = 22050, frames = static_cast<std::uint32_t>(Seconds * rate);
    std::string out;
    auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out += static_cast<char>(v >> (8 * i));
    };
    auto u16 = [&](std::uint16_t v) {
        out += static_cast<char>(v);
        out += static_cast<char>(v >> 8);
    };
    out += "RIFF";
    u32(36 + frames * 2);
    out += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    out += "data";
    u32(frames * 2);
    for (std::uint32_t i = 0; i < frames; ++i)
        u16(static_cast<std::uint16_t>(
            static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * i / rate))));
    return out;
}

// tone.wav (10 s) and short.wav (0.2 s) plain, secret.wav enciphered, notes.txt not a sound.
void WriteSoundArchive(const std::string& Name) {
    TMVDbWriter writer;
    writer.SetCipherKey(CipherKey.data(), static_cast<std::int32_t>(CipherKey.size()));
    writer.Add("tone.wav", Tone(10));
    writer.Add("short.wav", Tone(0.2));
    TMVDbRecordOptions enciphered;
    enciphered.Encrypt = true;
    writer.Add("secret.wav", Tone(0.5), enciphered);
    writer.Add("notes.txt", "not a sound");
    ASSERT_TRUE(writer.Save(Name));
}

// Runs the console on the engine's null device.
TRunResult Console(const std::vector<std::string>& Args, TRunOptions Options = {}) {
    std::vector<std::string> argv = {CONSOLE_PROGRAM};
    argv.insert(argv.end(), Args.begin(), Args.end());
    Options.Env.push_back("ADR_DEVICE=null");
    return RunProgram(argv, Options);
}

std::vector<std::string> Lines(const std::string& Text) {
    std::vector<std::string> lines;
    std::istringstream in(Text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Whether Line matches Pattern, in which '#' stands for a decimal number and '*' for any text of one
// character or more; every other character stands for itself.
bool Matches(const std::string& Line, const std::string& Pattern, std::size_t L = 0, std::size_t P = 0) {
    if (P == Pattern.size())
        return L == Line.size();
    if (Pattern[P] == '#') {
        std::size_t end = L;
        if (end < Line.size() && Line[end] == '-')
            ++end;
        const std::size_t digits = end;
        while (end < Line.size() && std::isdigit(static_cast<unsigned char>(Line[end])))
            ++end;
        return end > digits && Matches(Line, Pattern, end, P + 1);
    }
    if (Pattern[P] == '*') {
        for (std::size_t end = L + 1; end <= Line.size(); ++end)
            if (Matches(Line, Pattern, end, P + 1))
                return true;
        return false;
    }
    return L < Line.size() && Line[L] == Pattern[P] && Matches(Line, Pattern, L + 1, P + 1);
}

// Checks that Lines holds lines matching Patterns in this order (other lines may come between).
void ExpectInOrder(const std::vector<std::string>& Lines, const std::vector<std::string>& Patterns) {
    std::size_t at = 0;
    for (const auto& pattern : Patterns) {
        while (at < Lines.size() && !Matches(Lines[at], pattern))
            ++at;
        ASSERT_LT(at, Lines.size()) << "no line \"" << pattern << "\" in order in:\n"
                                    << ::testing::PrintToString(Lines);
        ++at;
    }
}

TEST(Console, RunsAScriptOnTheEngine) {
    TTempDir dir;
    const std::string archive = dir / "Sounds.MVDb";
    WriteSoundArchive(archive);
    WriteFile(dir / "key", CipherKey);
    WriteFile(dir / "script", "# a comment, then a blank line\n"
                              "\n"
                              "version\n"
                              "count\n"
                              "load " +
                                  archive +
                                  "\n"
                                  "count\n"
                                  "get 0   # not played yet\n"
                                  "play 0 0\n"
                                  "get 0\n"
                                  "volume 0 40\n"
                                  "pan 0 -30\n"
                                  "pitch 0 15\n"
                                  "get 0\n"
                                  "fadeout 0 2\n"
                                  "wait 3000\n"
                                  "get 0\n"
                                  "play 1 1\n"
                                  "fadein 1 1\n"
                                  "wait 3000\n"
                                  "get 1\n"
                                  "key " +
                                  dir / "key" +
                                  "\n"
                                  "load " +
                                  archive +
                                  "\n"
                                  "count\n"
                                  "stopall\n"
                                  "quit\n"
                                  "count\n");
    const TRunResult r = Console({dir / "script"});
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(r.Err, "");
    const auto lines = Lines(r.Out);
    ExpectInOrder(lines, {
                             "version *",
                             "count 0",
                             "OnLoad 0 tone.wav",
                             "OnLoad 1 short.wav",
                             // the enciphered record cannot be read without its key, and is the last tried
                             "load false",
                             "count 2",
                             "get 0 position -1 volume -1 pan -1 pitch -1",
                             "get 0 position # volume 100 pan 0 pitch 10",
                             "get 0 position # volume 40 pan -30 pitch 15",
                             "OnFadeOutInitialize 0 tone.wav",
                             "OnFadeOutFinalize 1 tone.wav",
                             // stopped by the fade: the stream is given back
                             "get 0 position -1 volume -1 pan -1 pitch -1",
                             "OnFadeInInitialize 1 short.wav",
                             "OnFadeInFinalize 2 short.wav",
                             "get 1 position # volume 100 pan 0 pitch 10",
                             "OnLoad 2 secret.wav",
                             "load true",
                             "count 3",
                         });
    // Nothing runs after quit, and the component's messages never came.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "count 3"), 1);
    EXPECT_EQ(r.Out.find("OnError"), std::string::npos) << r.Out;
}

TEST(Console, LinesThatDoNotParseAreNamedAndExitWithTwo) {
    const std::vector<std::string> bad = {
        "play x 0", "bogus", "play 0 2", "wait -1", "get", "count 1", "volume 0", "pan 0 99999999999", "load",
    };
    std::string input = "count\n";
    for (const auto& line : bad)
        input += line + "\n";
    input += "count"; // the last line needs no line end
    TRunOptions options;
    options.Input = input;
    const TRunResult r = Console({}, options);
    EXPECT_EQ(r.ExitCode, 2);
    // The good lines around the bad ones still run.
    EXPECT_EQ(r.Out, "count 0\ncount 0\n");
    const auto errors = Lines(r.Err);
    ASSERT_EQ(errors.size(), bad.size()) << r.Err;
    for (std::size_t i = 0; i < bad.size(); ++i) {
        EXPECT_NE(errors[i].find("stdin:" + std::to_string(i + 2) + ":"), std::string::npos) << errors[i];
        EXPECT_NE(errors[i].find(bad[i]), std::string::npos) << errors[i];
    }
}

TEST(Console, UnusableKeyFileExitsWithOne) {
    TTempDir dir;
    WriteFile(dir / "empty", "");
    TRunOptions options;
    options.Input = "key " + dir / "missing" + "\nkey " + dir / "empty" + "\ncount\n";
    const TRunResult r = Console({}, options);
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Out, "count 0\n");
    EXPECT_NE(r.Err.find("stdin:1:"), std::string::npos) << r.Err;
    EXPECT_NE(r.Err.find("stdin:2:"), std::string::npos) << r.Err;
}

TEST(Console, ShowsTheComponentsConstructionMessages) {
    TTempDir dir;
    const std::string archive = dir / "Sounds.MVDb";
    WriteSoundArchive(archive);
    // A copy of the program in a folder without the library, whose search path does not help either.
    fs::create_directory(dir / "alone");
    fs::copy_file(CONSOLE_PROGRAM, dir / "alone/soundsystem-console");
    fs::permissions(dir / "alone/soundsystem-console", fs::perms::owner_all);
    const std::string script = "count\nload " + archive + "\nplay 0 0\nget 0\n";

    struct TCase {
        std::string Program;
        std::vector<std::string> Env;
        std::string Message;
    };
    const std::vector<TCase> cases = {
        {dir / "alone/soundsystem-console",
         {"ADR_DEVICE=null", "LD_LIBRARY_PATH=" + (dir / "alone")},
         "OnError Error initializing sound. Audiere.dll was not loaded !"},
        {CONSOLE_PROGRAM,
         {"ADR_DEVICE=no-such-device"},
         "OnError Error initializing sound. Device Open failed !"},
    };
    for (const TCase& c : cases) {
        TRunOptions options;
        options.Input = script;
        options.Env = c.Env;
        const TRunResult r = RunProgram({c.Program}, options);
        EXPECT_EQ(r.ExitCode, 0) << r.Err;
        const auto lines = Lines(r.Out);
        // The message comes first, before any command ran; loading works without a device, playing
        // does nothing.
        ExpectInOrder(lines, {c.Message, "count 0", "OnLoad 0 tone.wav", "load false",
                              "get 0 position -1 volume -1 pan -1 pitch -1"});
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], c.Message);
    }
}

} // namespace
