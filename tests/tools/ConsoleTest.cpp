// The console front end run as a process on the real engine (its null device), over archives made by
// the writer.
#include "RunProgram.h"
#include "tests/common/Portable.h"
#include "TempDir.h"
#include <soundsystem/archive/MVDbWriter.h>
#include <soundsystem/audio/Audiere.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <utility>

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

// Runs the console. It prints through the C library's streams, which on Windows are in text mode
// and end each line with CR LF there; the lines are taken back to LF so one expectation serves both.
TRunResult RunConsole(const std::vector<std::string>& Args, const TRunOptions& Options) {
    TRunResult r = RunProgram(Args, Options);
#if defined(_WIN32)
    for (std::string* text : {&r.Out, &r.Err})
        for (std::size_t at = 0; (at = text->find("\r\n", at)) != std::string::npos;)
            text->erase(at, 1);
#endif
    return r;
}

// Runs the console on the engine's null device.
TRunResult Console(const std::vector<std::string>& Args, TRunOptions Options = {}) {
    std::vector<std::string> argv = {CONSOLE_PROGRAM};
    argv.insert(argv.end(), Args.begin(), Args.end());
    Options.Env.push_back("ADR_DEVICE=null");
    return RunConsole(argv, Options);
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
    // The first load, without the key, was not whole: a command that could not do all its work.
    EXPECT_EQ(r.ExitCode, 1);
    // The archive says why the first load left the enciphered record out; the second read it.
    EXPECT_EQ(r.Err, "soundsystem-console: " + archive +
                         ": secret.wav: the record is enciphered and no cipher key is set\n");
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

// An archive that does not open, or a record that does not read, is named on standard error with
// the archive's reason; the load's result stays on standard output.
TEST(Console, ArchiveFailuresSayWhy) {
    TTempDir dir;
    const std::string good = dir / "Sounds.MVDb";
    WriteSoundArchive(good);
    // The second sound's payload damaged: one byte in its middle flipped.
    TMVDbWriter writer;
    writer.Add("tone.wav", Tone(0.2));
    writer.Add("broken.wav", Tone(0.2));
    writer.Record(1).Payload.at(writer.Record(1).Payload.size() / 2) ^= 0x55;
    const std::string damaged = dir / "Damaged.MVDb";
    ASSERT_TRUE(writer.Save(damaged));
    WriteFile(dir / "Short.MVDb", "MVDb");
    // Three names of one record of four MiB of silence with a wrong digest: each is reported with
    // the digest as its reason, though reading the record once per name would pass the archive's
    // inflation bound (it packs to a few KiB).
    TMVDbWriter aliases;
    aliases.Add("silence.wav", std::string(4u << 20, '\0'));
    aliases.Record(0).Digest[0] ^= 1;
    for (std::size_t i = 1; i <= 2; ++i) {
        aliases.Add("name" + std::to_string(i) + ".wav", std::string("stub"));
        aliases.Record(i).Offset = aliases.RecordOffset(0);
    }
    const std::string aliased = dir / "Aliases.MVDb";
    ASSERT_TRUE(aliases.Save(aliased));
    // No record is a sound (an empty archive, or one of texts only): the load is false, and says why.
    TMVDbWriter texts;
    texts.Add("notes.txt", "not a sound");
    const std::string textsOnly = dir / "Texts.MVDb";
    ASSERT_TRUE(texts.Save(textsOnly));
    const std::string empty = dir / "Empty.MVDb";
    ASSERT_TRUE(TMVDbWriter().Save(empty));
    const std::string noSound =
        ": holds no sound: no record's key ends in the extension of a format that is played\n";
    const std::string md5 = ": the content does not match its MD5 digest\n";
    struct TCase {
        std::string Archive, Out, Err;
        std::size_t Lines = 1;
    };
    const std::vector<TCase> cases = {
        {dir / "missing.MVDb", "load false", "soundsystem-console: " + dir / "missing.MVDb" + ": cannot be opened: No such file or directory\n"},
        {dir / "Short.MVDb", "load false", "soundsystem-console: " + dir / "Short.MVDb" + ": the file holds 4 bytes, fewer than the 12 of an archive's header\n"},
        {damaged, "load false", "soundsystem-console: " + damaged + ": broken.wav: "},
        {aliased, "load false",
         "soundsystem-console: " + aliased + ": silence.wav" + md5 + "soundsystem-console: " + aliased + ": name1.wav" +
             md5 + "soundsystem-console: " + aliased + ": name2.wav" + md5,
         3},
        {textsOnly, "load false", "soundsystem-console: " + textsOnly + noSound},
        {empty, "load false", "soundsystem-console: " + empty + noSound},
    };
    for (const TCase& c : cases) {
        TRunOptions options;
        options.Input = "load " + c.Archive + "\nquit\n";
        const TRunResult r = Console({"-"}, options);
        // A load that could not do its work makes the exit status 1, as any failed command does.
        EXPECT_EQ(r.ExitCode, 1) << c.Archive << r.Err;
        EXPECT_NE(r.Out.find(c.Out + "\n"), std::string::npos) << r.Out;
        EXPECT_EQ(r.Err.rfind(c.Err, 0), 0u) << c.Archive << "\n" << r.Err;
        EXPECT_EQ(static_cast<std::size_t>(std::count(r.Err.begin(), r.Err.end(), '\n')), c.Lines) << r.Err;
    }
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
    // A number out of range is said to be so, not taken for a word.
    EXPECT_NE(errors[7].find("from -2147483648 to 2147483647"), std::string::npos) << errors[7];
}

// A script that begins with a UTF-8 byte order mark, as Windows editors save one, runs its first
// line; the mark anywhere else is no command.
TEST(Console, AByteOrderMarkBeforeTheFirstLineIsSkipped) {
    TRunOptions options;
    options.Input = "\xEF\xBB\xBF" "count\r\n\xEF\xBB\xBF" "count\n";
    const TRunResult r = Console({}, options);
    EXPECT_EQ(r.Out, "count 0\n");
    EXPECT_EQ(r.ExitCode, 2);
    EXPECT_NE(r.Err.find("stdin:2: unknown command"), std::string::npos) << r.Err;
    EXPECT_EQ(r.Err.find("stdin:1:"), std::string::npos) << r.Err;
}

TEST(Console, UnusableKeyFileExitsWithOne) {
    TTempDir dir;
    WriteFile(dir / "empty", "");
    WriteFile(dir / "long", std::string(58, 'k'));
    fs::create_directory(dir / "folder");
    // Each key file, and what standard error must say about it.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"missing", std::strerror(ENOENT)},
        {"empty", "a key is 1 to 57 bytes"},
        {"long", "a key is 1 to 57 bytes"},
        {"folder", std::strerror(EISDIR)},
    };
    for (const auto& [name, reason] : cases) {
        SCOPED_TRACE(name);
        TRunOptions options;
        options.Input = "key " + dir / name + "\ncount\n";
        const TRunResult r = Console({}, options);
        EXPECT_EQ(r.ExitCode, 1);
        EXPECT_EQ(r.Out, "count 0\n");
        EXPECT_NE(r.Err.find("stdin:1:"), std::string::npos) << r.Err;
        EXPECT_NE(r.Err.find(reason), std::string::npos) << r.Err;
    }
}

TEST(Console, OverlongLinesAreSkippedUpToTheirLineEnd) {
    // A binary file or a device given as the script has no line ends for megabytes: such a line is
    // skipped, not collected, and the lines after it still run. The last one has no line end.
    const std::string input =
        "count\n" + std::string(300 * 1024, '\0') + "\ncount\n" + std::string(70 * 1024, 'x') + "\ncount\n" +
        "count " + std::string(200 * 1024, '1');
    TRunOptions options;
    options.Input = input;
    const TRunResult r = Console({}, options);
    EXPECT_EQ(r.ExitCode, 2);
    EXPECT_EQ(r.Out, "count 0\ncount 0\ncount 0\n");
    const auto errors = Lines(r.Err);
    ASSERT_EQ(errors.size(), 3u) << r.Err.substr(0, 2000);
    const char* const where[] = {"stdin:2:", "stdin:4:", "stdin:6:"};
    for (std::size_t i = 0; i < errors.size(); ++i) {
        EXPECT_NE(errors[i].find(where[i]), std::string::npos) << errors[i];
        EXPECT_NE(errors[i].find("skipped"), std::string::npos) << errors[i];
        // The line itself is not echoed back.
        EXPECT_LT(errors[i].size(), 200u);
    }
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
        const TRunResult r = RunConsole({c.Program}, options);
        // The component could not start: the run could not do its work.
        EXPECT_EQ(r.ExitCode, 1) << r.Err;
        const auto lines = Lines(r.Out);
        // The message comes first, before any command ran; loading works without a device, playing
        // does nothing.
        ExpectInOrder(lines, {c.Message, "count 0", "OnLoad 0 tone.wav", "load false",
                              "get 0 position -1 volume -1 pan -1 pitch -1"});
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], c.Message);
    }
}

// The usage, and what comes of options the console does not know.
TEST(Console, Options) {
    struct TCase {
        std::vector<std::string> Args;
        std::string Input;
        int ExitCode;
        std::string OutStart; // what standard output starts with
        std::string InErr;    // what standard error holds
    };
    const std::vector<TCase> cases = {
        {{"--help"}, "", 0, "Usage: soundsystem-console", ""},
        {{"-h"}, "", 0, "Usage: soundsystem-console", ""},
        {{"-x"}, "count\n", 2, "", "unknown option \"-x\""},
        {{"--bogus", "script"}, "count\n", 2, "", "unknown option \"--bogus\""},
        {{"--versio"}, "", 2, "", "unknown option \"--versio\""},
        {{"one", "two"}, "", 2, "", "one script at most"},
        // After "--" a name that starts with '-' is a script's.
        {{"--", "-x"}, "", 2, "", "cannot read -x"},
        {{"-"}, "count\n", 0, "count 0\n", ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.Args));
        TRunOptions options;
        options.Input = c.Input;
        const TRunResult r = Console(c.Args, options);
        EXPECT_EQ(r.ExitCode, c.ExitCode) << r.Err;
        EXPECT_EQ(r.Out.substr(0, c.OutStart.size()), c.OutStart);
        if (c.OutStart.empty()) {
            EXPECT_EQ(r.Out, "") << "an unknown option was taken for a script";
        }
        EXPECT_NE(r.Err.find(c.InErr), std::string::npos) << r.Err;
        if (c.InErr.empty()) {
            EXPECT_EQ(r.Err, "");
        }
    }
}

// Every command has its line in the help, and every command the help names is one the console runs.
TEST(Console, HelpListsEveryCommand) {
    const std::vector<std::string> commands = {
        "load", "key",   "play", "stop",  "stopall", "reset",   "looped",  "fadein", "fadeout", "volume",
        "pan",  "pitch", "get",  "count", "version", "formats", "devices", "wait",   "quit",
    };
    const TRunResult help = Console({"--help"});
    ASSERT_EQ(help.ExitCode, 0);
    std::vector<std::string> listed;
    for (const std::string& line : Lines(help.Out)) {
        SCOPED_TRACE(line);
        // A command's line: two blanks, the command, its arguments, then its description.
        if (line.size() > 2 && line.compare(0, 2, "  ") == 0 &&
            std::islower(static_cast<unsigned char>(line[2])))
            listed.push_back(line.substr(2, line.find(' ', 2) - 2));
    }
    EXPECT_EQ(listed, commands);
    // Run with no arguments, each command either works or names the arguments it takes.
    std::string script;
    for (const std::string& command : listed)
        script += command + "\n";
    TRunOptions options;
    options.Input = script;
    const TRunResult r = Console({}, options);
    EXPECT_EQ(r.Err.find("unknown command"), std::string::npos) << r.Err;
}

// Reads the engine's own texts through the binding, as the console does.
struct TEngineTexts {
    std::string Version, Formats, Devices;
};

TEngineTexts EngineTexts() {
    TEngineTexts texts;
    if (!audiere::LoadAudioLibraryFrom(AUDIO_LIBRARY)) {
        ADD_FAILURE() << audiere::AudioLibraryFailure();
        audiere::UnloadAudioLibrary();
        return texts;
    }
    texts.Version = audiere::AdrGetVersion();
    texts.Formats = audiere::AdrGetSupportedFileFormats();
    texts.Devices = audiere::AdrGetSupportedAudioDevices();
    audiere::UnloadAudioLibrary();
    return texts;
}

std::vector<std::string> SplitAt(const std::string& Text, char Separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(Text);
    while (std::getline(in, part, Separator))
        parts.push_back(part);
    return parts;
}

TEST(Console, VersionNamesTheConsoleAndTheEngine) {
    const TRunResult r = Console({"--version"});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(r.Out, "soundsystem-console " CONSOLE_VERSION "\nengine " + EngineTexts().Version + "\n");
    EXPECT_EQ(r.Err, "");
}

// One line for each entry of the engine's lists: "format DESCRIPTION: EXTENSIONS" with the
// extensions apart, "device NAME: DESCRIPTION".
TEST(Console, FormatsAndDevicesListWhatTheEngineSays) {
    const TEngineTexts engine = EngineTexts();
    std::vector<std::string> expected;
    for (const std::string& entry : SplitAt(engine.Formats, ';')) {
        const std::size_t colon = entry.rfind(':');
        ASSERT_NE(colon, std::string::npos) << entry;
        std::string extensions = entry.substr(colon + 1);
        std::replace(extensions.begin(), extensions.end(), ',', ' ');
        expected.push_back("format " + entry.substr(0, colon) + ": " + extensions);
    }
    for (const std::string& entry : SplitAt(engine.Devices, ';')) {
        const std::size_t colon = entry.find(':');
        ASSERT_NE(colon, std::string::npos) << entry;
        expected.push_back("device " + entry.substr(0, colon) + ": " + entry.substr(colon + 1));
    }
    ASSERT_GE(expected.size(), 2u);
    TRunOptions options;
    options.Input = "formats\ndevices\n";
    const TRunResult r = Console({}, options);
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(Lines(r.Out), expected);
}

// The component's own message is kept on standard output; on standard error the console adds what
// it knows: where the library was looked for and why it did not load, or which device was asked for.
TEST(Console, ConstructionFailuresSayWhatWasTried) {
    SKIP_ON_WINDOWS("the cases are Linux libraries (libaudiere.so, dlopen's texts) placed by symbolic links");
    TTempDir dir;
    struct TCase {
        const char* Name;
        std::string Library; // what lies in the program's folder as libaudiere.so: a link to it, or text
        bool LibraryIsText;
        std::vector<std::string> Env;
        std::string Message;              // the component's, on standard output
        std::vector<std::string> InError; // on standard error, in this order
    };
    const std::vector<TCase> cases = {
        {"no library",
         "",
         false,
         {"ADR_DEVICE=null"},
         "OnError Error initializing sound. Audiere.dll was not loaded !",
         {"libaudiere.so", "cannot open shared object file",
          "LD_LIBRARY_PATH=\"" + (dir / "no library") + "\"", dir / "no library"}},
        {"not a library",
         "this is no shared object",
         true,
         {"ADR_DEVICE=null"},
         "OnError Error initializing sound. Audiere.dll was not loaded !",
         {dir / "not a library/libaudiere.so", "LD_LIBRARY_PATH="}},
        {"incomplete library",
         INCOMPLETE_LIBRARY,
         false,
         {"ADR_DEVICE=null"},
         "OnError Error initializing sound. Audiere.dll was not loaded !",
         {dir / "incomplete library/libaudiere.so: no entry point AdrOpenSound"}},
        {"unknown device",
         AUDIO_LIBRARY,
         false,
         {"ADR_DEVICE=no-such-device", "ADR_PARAMETERS=rate=1,x=y"},
         "OnError Error initializing sound. Device Open failed !",
         {"ADR_DEVICE=\"no-such-device\"", "ADR_PARAMETERS=\"rate=1,x=y\""}},
        {"file device that cannot write",
         AUDIO_LIBRARY,
         false,
         {"ADR_DEVICE=file", "ADR_PARAMETERS=path=" + (dir / "missing/out.wav")},
         "OnError Error initializing sound. Device Open failed !",
         {"ADR_DEVICE=\"file\"", "ADR_PARAMETERS=\"path=" + (dir / "missing/out.wav") + "\""}},
        {"default device", AUDIO_LIBRARY, false, {"ADR_DEVICE=null"}, "", {}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // A copy of the program in a folder of its own, whose search path finds only what lies there.
        const std::string folder = dir / c.Name;
        fs::create_directory(folder);
        fs::copy_file(CONSOLE_PROGRAM, folder + "/soundsystem-console");
        fs::permissions(folder + "/soundsystem-console", fs::perms::owner_all);
        if (c.LibraryIsText)
            WriteFile(folder + "/libaudiere.so", c.Library);
        else if (!c.Library.empty())
            fs::create_symlink(c.Library, folder + "/libaudiere.so");
        TRunOptions options;
        options.Input = "count\nformats\n";
        options.Env = c.Env;
        options.Env.push_back("LD_LIBRARY_PATH=" + folder);
        const TRunResult r = RunConsole({folder + "/soundsystem-console"}, options);
        const auto lines = Lines(r.Out);
        if (c.Message.empty()) {
            // A good start says nothing.
            EXPECT_EQ(r.ExitCode, 0) << r.Err;
            EXPECT_EQ(r.Err, "");
            EXPECT_EQ(r.Out.find("OnError"), std::string::npos) << r.Out;
            continue;
        }
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], c.Message);
        std::size_t at = 0;
        for (const std::string& part : c.InError) {
            const std::size_t found = r.Err.find(part, at);
            EXPECT_NE(found, std::string::npos) << "no \"" << part << "\" in order in: " << r.Err;
            if (found != std::string::npos)
                at = found + part.size();
        }
        // A component that could not start is a failed run; a library that did not load cannot
        // list its formats either.
        const bool loaded = c.Message.find("Device") != std::string::npos;
        EXPECT_EQ(r.ExitCode, 1) << r.Err;
        EXPECT_EQ(r.Err.find("the audio library is not loaded") != std::string::npos, !loaded) << r.Err;
    }
}

TEST(Console, VersionWithoutTheLibraryFails) {
    SKIP_ON_WINDOWS("the message checked names libaudiere.so and the Linux loader's search");
    TTempDir dir;
    fs::copy_file(CONSOLE_PROGRAM, dir / "soundsystem-console");
    fs::permissions(dir / "soundsystem-console", fs::perms::owner_all);
    TRunOptions options;
    options.Env = {"LD_LIBRARY_PATH=" + dir.Path().string()};
    const TRunResult r = RunConsole({dir / "soundsystem-console", "--version"}, options);
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Out, "soundsystem-console " CONSOLE_VERSION "\n");
    EXPECT_NE(r.Err.find("libaudiere.so"), std::string::npos) << r.Err;
}

// The frames of a RIFF WAVE file whose sizes agree with its length: 16-bit, the data chunk last.
// Empty, with a failure, when the header does not describe the file.
std::vector<std::int16_t> CompleteWavSamples(const std::string& Bytes) {
    auto u32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (int i = 3; i >= 0; --i)
            v = v << 8 | static_cast<unsigned char>(Bytes[at + static_cast<std::size_t>(i)]);
        return v;
    };
    if (Bytes.size() < 44 || Bytes.compare(0, 4, "RIFF") != 0 || Bytes.compare(8, 4, "WAVE") != 0) {
        ADD_FAILURE() << "not a WAVE file, " << Bytes.size() << " bytes";
        return {};
    }
    EXPECT_EQ(u32(4), Bytes.size() - 8) << "RIFF size";
    for (std::size_t at = 12; at + 8 <= Bytes.size();) {
        const std::uint32_t size = u32(at + 4);
        if (Bytes.compare(at, 4, "data") == 0) {
            EXPECT_EQ(size, Bytes.size() - at - 8) << "data size";
            std::vector<std::int16_t> samples((Bytes.size() - at - 8) / 2);
            std::memcpy(samples.data(), Bytes.data() + at + 8, samples.size() * 2);
            return samples;
        }
        at += 8 + size + (size & 1);
    }
    ADD_FAILURE() << "no data chunk";
    return {};
}

// SIGINT and SIGTERM end the console as quit does: the device is given back and the recording is
// a complete WAVE file, however the console was busy (waiting in a script or for a line to read).
TEST(Console, SignalsEndTheRunAsQuitDoes) {
    SKIP_ON_WINDOWS("the console is ended by a POSIX signal sent to it; Windows has console control events");
#if !defined(_WIN32)
    TTempDir dir;
    const std::string archive = dir / "Sounds.MVDb";
    WriteSoundArchive(archive);
    const std::string script = "load " + archive + "\nplay 0 1\ncount\n";
    WriteFile(dir / "script", script + "wait 100000\n");
    struct TCase {
        int Signal;
        bool FromScript; // else standard input, kept open
    };
    for (const TCase c :
         {TCase{SIGINT, true}, TCase{SIGTERM, true}, TCase{SIGINT, false}, TCase{SIGTERM, false}}) {
        SCOPED_TRACE(std::string(strsignal(c.Signal)) + (c.FromScript ? " in a wait" : " reading input"));
        const std::string recording = dir / "out.wav";
        fs::remove(recording);
        TRunOptions options;
        options.Env = {"ADR_DEVICE=file", "ADR_PARAMETERS=path=" + recording + ",realtime=1"};
        if (!c.FromScript) {
            options.Input = script;
            options.KeepInputOpen = true;
        }
        // Signalled once the file holds a tenth of a second of the tone (16-bit stereo: 19200 bytes),
        // however long the start took; the device records silence from the moment it opens.
        bool sent = false;
        options.WhileRunning = [&](pid_t child, const std::string& out) {
            if (sent || out.find("count 2") == std::string::npos)
                return;
            const std::string bytes = ReadFile(recording);
            for (std::size_t at = 44; at + 2 <= bytes.size(); at += 2) {
                std::int16_t sample;
                std::memcpy(&sample, bytes.data() + at, 2);
                if (std::abs(sample) > 1000) {
                    if (bytes.size() - at >= 19200) {
                        kill(child, c.Signal);
                        sent = true;
                    }
                    return;
                }
            }
        };
        const TRunResult r = RunConsole({CONSOLE_PROGRAM, c.FromScript ? dir / "script" : "-"}, options);
        ASSERT_TRUE(sent) << r.Out << r.Err;
        EXPECT_EQ(r.Signal, c.Signal)
            << "ended by the signal, as an interrupted program does; exit " << r.ExitCode;
        EXPECT_EQ(r.Err, "soundsystem-console: " + archive +
                             ": secret.wav: the record is enciphered and no cipher key is set\n");
        const std::vector<std::int16_t> samples = CompleteWavSamples(ReadFile(recording));
        ASSERT_GE(samples.size(), 19200u / 2);
        const auto loudest = *std::max_element(samples.begin(), samples.end());
        EXPECT_GT(loudest, 1000) << "the tone is not in the recording";
    }
#endif
}

// Standard output that cannot be written ends the run with 1 and a message, before the next command;
// one whose reader has gone ends it silently, and the program by SIGPIPE, as mvdb and tar end
// (`soundsystem-console | head -1`).
TEST(Console, WriteErrorsExitWithOne) {
    SKIP_ON_WINDOWS("no /dev/full and no SIGPIPE for a pipe whose reader has gone");
#if !defined(_WIN32)
    TTempDir dir;
    struct TTarget {
        const char* Name;
        void (*Set)(TRunOptions&);
        const char* Reason;
    };
    const TTarget targets[] = {
        {"full", [](TRunOptions& o) { o.OutPath = "/dev/full"; }, std::strerror(ENOSPC)},
        {"broken pipe", [](TRunOptions& o) { o.BreakOut = true; }, nullptr},
        {"closed", [](TRunOptions& o) { o.CloseOut = true; }, std::strerror(EBADF)},
    };
    const std::vector<std::vector<std::string>> runs = {{}, {"--help"}, {"--version"}};
    for (const TTarget& t : targets) {
        for (const auto& args : runs) {
            SCOPED_TRACE(std::string(t.Name) + " " + ::testing::PrintToString(args));
            TRunOptions options;
            t.Set(options);
            options.Input = "count\nkey " + dir / "missing" + "\ncount\n";
            const TRunResult r = Console(args, options);
            if (t.Reason) {
                EXPECT_EQ(r.ExitCode, 1);
                EXPECT_EQ(r.Signal, 0);
                EXPECT_NE(r.Err.find(std::string("cannot write to standard output: ") + t.Reason),
                          std::string::npos)
                    << r.Err;
            } else {
                EXPECT_EQ(r.Signal, SIGPIPE) << "exit " << r.ExitCode;
                EXPECT_EQ(r.Err.find("cannot write"), std::string::npos) << r.Err;
            }
            EXPECT_EQ(r.Err.find("key file"), std::string::npos) << "the run went on after the failed write";
        }
    }
#endif
}

// Every command that cannot do its work makes the exit status 1, and the commands after it still
// run: a load that is not whole, a command on an index with no sound (the component stays silent
// for all but play; get still prints), the engine's lists and version without the library.
TEST(Console, EveryFailedCommandExitsWithOne) {
    TTempDir dir;
    const std::string archive = dir / "Sounds.MVDb";
    WriteSoundArchive(archive);
    WriteFile(dir / "key", CipherKey);
    const std::string load = "key " + dir / "key" + "\nload " + archive + "\n";
    const std::vector<std::string> failing = {
        "load " + dir / "missing.MVDb", "play 7 0", "stop 7", "reset -1", "looped 7 1", "fadein 7 10",
        "fadeout 7 10", "volume 7 50", "pan 7 0", "pitch 7 10", "get 7",
    };
    for (const std::string& line : failing) {
        SCOPED_TRACE(line);
        TRunOptions options;
        options.Input = load + line + "\ncount\n";
        const TRunResult r = Console({}, options);
        EXPECT_EQ(r.ExitCode, 1) << r.Err;
        EXPECT_NE(r.Out.find("count 3\n"), std::string::npos) << "the run stopped: " << r.Out;
        // Said on standard error: the archive's reason, or the line and the index.
        const bool load = line.rfind("load", 0) == 0;
        EXPECT_NE(r.Err.find(load ? "cannot be opened" : "stdin:3: there is no sound "), std::string::npos) << r.Err;
    }
    // The same commands on a sound that is there do their work.
    TRunOptions options;
    options.Input = load + "play 0 0\nstop 0\nreset 0\nlooped 0 1\nvolume 0 50\nget 0\nversion\ncount\n";
    const TRunResult good = Console({}, options);
    EXPECT_EQ(good.ExitCode, 0) << good.Err;
    EXPECT_EQ(good.Err, "");
}

// Standard input closed (`<&-`): no input to read is said at once, not waited for; the signal pipe
// must not take descriptor 0 and be read as the script.
TEST(Console, ClosedStandardInputIsAnError) {
    TRunOptions options;
    options.CloseIn = true;
    options.HangGuardSeconds = 20;
    const TRunResult r = Console({}, options);
    EXPECT_EQ(r.ExitCode, 2) << "signal " << r.Signal << ": " << r.Err;
    EXPECT_NE(r.Err.find(std::string("cannot read stdin: ") + std::strerror(EBADF)), std::string::npos) << r.Err;
    // A script given by name still runs with standard input closed.
    TTempDir dir;
    WriteFile(dir / "script", "count\n");
    const TRunResult named = Console({dir / "script"}, options);
    EXPECT_EQ(named.ExitCode, 0) << named.Err;
    EXPECT_EQ(named.Out, "count 0\n");
}

// A folder given as the script cannot be read (EISDIR): said, and the exit status 2, as for a
// script that cannot be opened; not taken for an empty script.
TEST(Console, FolderAsTheScriptIsAnError) {
    TTempDir dir;
    fs::create_directory(dir / "folder");
    const TRunResult r = Console({dir / "folder"});
    EXPECT_EQ(r.ExitCode, 2);
    EXPECT_NE(r.Err.find((dir / "folder") + ": " + std::strerror(EISDIR)), std::string::npos) << r.Err;
}

// SIGHUP (the terminal went away) ends the run as SIGINT and SIGTERM do: the recording's header
// describes every sample the file holds.
TEST(Console, HangUpEndsTheRunAsQuitDoes) {
    SKIP_ON_WINDOWS("SIGHUP is a POSIX signal");
#if !defined(_WIN32)
    TTempDir dir;
    const std::string archive = dir / "Sounds.MVDb";
    WriteSoundArchive(archive);
    WriteFile(dir / "script", "load " + archive + "\nplay 0 1\ncount\nwait 100000\n");
    const std::string recording = dir / "out.wav";
    TRunOptions options;
    options.Env = {"ADR_DEVICE=file", "ADR_PARAMETERS=path=" + recording + ",realtime=1"};
    bool sent = false;
    options.WhileRunning = [&](pid_t child, const std::string& out) {
        // Once the file holds a good part of a second, header and all.
        if (!sent && out.find("count 2") != std::string::npos && ReadFile(recording).size() > 48000 * 4 / 2) {
            kill(child, SIGHUP);
            sent = true;
        }
    };
    const TRunResult r = RunConsole({CONSOLE_PROGRAM, dir / "script"}, options);
    ASSERT_TRUE(sent) << r.Out << r.Err;
    EXPECT_EQ(r.Signal, SIGHUP) << "exit " << r.ExitCode;
    EXPECT_GE(CompleteWavSamples(ReadFile(recording)).size(), 48000u);
#endif
}

// A signal the console was started with ignored stays ignored (a job that a shell without job control
// starts in the background has Ctrl-C and SIGTERM ignored, so the terminal's Ctrl-C leaves it be;
// nohup ignores hang-ups); the others are caught. Read from the kernel's view of the running console.
TEST(Console, SignalsIgnoredAtTheStartStayIgnored) {
    SKIP_ON_WINDOWS("signal dispositions are POSIX's, read from /proc");
#if !defined(_WIN32)
    TTempDir dir;
    WriteFile(dir / "script", "count\nwait 100000\n");
    // The signals that /proc/PID/status lists in its line Name, as a mask of bit (signal - 1).
    auto mask = [](pid_t child, const std::string& name) {
        std::istringstream status(ReadFile("/proc/" + std::to_string(child) + "/status"));
        for (std::string line; std::getline(status, line);)
            if (line.rfind(name + ":", 0) == 0)
                return std::stoull(line.substr(name.size() + 1), nullptr, 16);
        ADD_FAILURE() << "no " << name << " in the status";
        return 0ull;
    };
    const std::vector<int> all = {SIGINT, SIGTERM, SIGHUP};
    for (const std::vector<int>& ignored : {std::vector<int>{}, all, std::vector<int>{SIGINT}}) {
        SCOPED_TRACE(::testing::PrintToString(ignored) + " ignored at the start");
        TRunOptions options;
        options.Ignored = ignored;
        bool looked = false;
        options.WhileRunning = [&](pid_t child, const std::string& out) {
            if (looked || out.find("count 0") == std::string::npos)
                return;
            const auto caught = mask(child, "SigCgt"), left = mask(child, "SigIgn");
            for (const int s : all) {
                const bool wasIgnored = std::find(ignored.begin(), ignored.end(), s) != ignored.end();
                const auto bit = 1ull << (s - 1);
                EXPECT_EQ((caught & bit) != 0, !wasIgnored) << strsignal(s) << " caught";
                EXPECT_EQ((left & bit) != 0, wasIgnored) << strsignal(s) << " ignored";
            }
            looked = true;
            kill(child, SIGKILL);
        };
        const TRunResult r = Console({dir / "script"}, options);
        EXPECT_TRUE(looked) << r.Out << r.Err;
    }
#endif
}

// A recording into standard output itself (path=/dev/stdout) keeps the event lines out of the WAV
// stream: they go to standard error. Another descriptor for the recording keeps them on standard output.
TEST(Console, RecordingToStandardOutputSendsTheEventsElsewhere) {
    SKIP_ON_WINDOWS("the recording path /dev/stdout names standard output on POSIX only");
    TTempDir dir;
    const std::string archive = dir / "Sounds.MVDb";
    WriteSoundArchive(archive);
    WriteFile(dir / "key", CipherKey);
    TRunOptions options;
    options.Input = "key " + dir / "key" + "\nload " + archive + "\nplay 0 0\nwait 200\ncount\nquit\n";
    options.OutPath = dir / "out.wav";
    options.Env = {"ADR_DEVICE=file", "ADR_PARAMETERS=path=/dev/stdout,realtime=0"};
    const TRunResult r = Console({}, options);
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    const std::string wav = ReadFile(dir / "out.wav");
    EXPECT_EQ(wav.find("OnLoad"), std::string::npos) << "event lines in the recording";
    EXPECT_EQ(wav.find("count 3"), std::string::npos) << "event lines in the recording";
    EXPECT_FALSE(CompleteWavSamples(wav).empty());
    EXPECT_NE(r.Err.find("OnLoad 0 tone.wav\n"), std::string::npos) << r.Err;
    EXPECT_NE(r.Err.find("count 3\n"), std::string::npos) << r.Err;
}

} // namespace
