// soundsystem-console: the sound component without a window, driven by a script of commands.
//
//   soundsystem-console [--help | --version] [--] [SCRIPT | -]
//
// Reads one command a line from SCRIPT, or from standard input, runs the component's timers between
// commands and prints every event of the component on standard output as it is raised. A line that
// cannot be parsed is reported on standard error and skipped; the exit status is then 2, as for an
// unknown option or a script that cannot be read. A command that cannot do its work (an archive
// that does not load, a key file that cannot be used, an index with no sound, an engine that is not
// loaded, anything the component reports through OnError) makes the exit status 1, as does
// standard output that cannot be written. Otherwise it is 0.
//
// SIGINT, SIGTERM and SIGHUP end the run as quit does: the component is destroyed, so its device is
// given back and a recording is finished. The program then ends by that signal, as its caller
// expects of an interrupted program. A standard output whose reader has gone ends the run the same
// way, silently, and then the program by SIGPIPE, as mvdb and tar end.

#include "Text.h"

#include <soundsystem/archive/MorvaneDb.h>
#include <soundsystem/archive/RecordLoad.h>
#include <soundsystem/audio/Audiere.h>
#include <soundsystem/platform/Arguments.h>
#include <soundsystem/platform/File.h>
#include <soundsystem/platform/Interrupt.h>
#include <soundsystem/platform/Memory.h>
#include <soundsystem/platform/ProgramFolder.h>
#include <soundsystem/platform/Terminal.h>
#include <soundsystem/platform/Timer.h>
#include <soundsystem/sound/SoundSystem.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr std::size_t MaxKeyBytes = 57;
constexpr const char* Program = "soundsystem-console";

// Standard output that failed (full, closed, gone): the first error, kept so the run can end.
int OutputError = 0;
// Standard output was closed when the program started (it now holds the null device).
bool OutputClosed = false;
// Where the event lines and answers go: standard output, or standard error while the engine
// records into standard output.
std::FILE* Events = stdout;

void PrintLine(const std::string& Line) {
    if (Events == stdout && OutputClosed && OutputError == 0)
        OutputError = EBADF;
    if (OutputError != 0)
        return;
    errno = 0;
    std::fwrite(Line.data(), 1, Line.size(), Events);
    std::fputc('\n', Events);
    // Events and answers arrive one line at a time; a reader on a pipe sees each as it happens.
    if ((std::fflush(Events) != 0 || std::ferror(Events)) && Events == stdout)
        OutputError = errno != 0 ? errno : EIO;
}

// Reports a failed standard output; true when there was one. A reader that has gone (EPIPE) is no
// failure to tell: the program ends by SIGPIPE instead, silently.
bool ReportOutputError() {
    if (OutputError == 0)
        return false;
    if (OutputError != EPIPE)
        std::fprintf(stderr, "%s: cannot write to standard output: %s\n", Program, std::strerror(OutputError));
    return true;
}

// True when the engine's default output is the file device recording into the file that standard
// output is (ADR_DEVICE=file ADR_PARAMETERS=path=/dev/stdout, or the same file by another name):
// event lines there would land inside the recording.
bool RecordingToStandardOutput() {
    const char* device = std::getenv("ADR_DEVICE");
    const char* parameters = std::getenv("ADR_PARAMETERS");
    if (!device || std::string(device) != "file" || !parameters)
        return false;
    platform::TFileStatus output;
    if (!platform::FileStatus(platform::StandardOutput, output))
        return false;
    std::string path;
    std::string list = parameters;
    for (std::size_t start = 0; start <= list.size();) {
        const std::size_t end = std::min(list.find(',', start), list.size());
        const std::string pair = list.substr(start, end - start);
        if (pair.rfind("path=", 0) == 0)
            path = pair.substr(5);
        start = end + 1;
    }
    platform::TFileStatus recording;
    return !path.empty() && platform::PathStatus(path, recording) && recording.Device == output.Device &&
           recording.Inode == output.Inode;
}

// The folder of the running program, for messages about where the library was looked for.
std::string ProgramFolder() {
    const std::string folder = platform::ProgramFolder();
    return folder.empty() ? std::string("?") : folder;
}

// NAME="value", or NAME not set.
std::string EnvironmentValue(const char* Name) {
    const char* value = std::getenv(Name);
    return value ? std::string(Name) + "=\"" + DisplayText(value) + "\"" : std::string(Name) + " not set";
}

// What the console knows about a failed start of the component, said on standard error beside the
// component's own message.
void ExplainConstructionFailure(const TSoundSystem& Sound) {
    if (!audiere::AudioLibraryComplete()) {
        // A library that loaded but lacks names was found; one that did not load was looked for.
        const std::string where =
            audiere::AudioLibraryHandle ? std::string()
#if defined(_WIN32)
                                        : "; looked for by the system in the program's own folder " +
                                              DisplayText(ProgramFolder()) +
                                              " first, then in the system's folders, the current folder and "
                                              "the folders of PATH";
#else
                                        : "; looked for by the loader with " + EnvironmentValue("LD_LIBRARY_PATH") +
                                              ", in the program's RUNPATH (its own folder " +
                                              DisplayText(ProgramFolder()) +
                                              " first) and in the system's library folders";
#endif
        std::fprintf(stderr, "%s: the audio library %s was not loaded: %s%s\n", Program,
                     audiere::AudioLibraryName, DisplayText(audiere::AudioLibraryFailure()).c_str(),
                     where.c_str());
    } else if (!Sound.Device()) {
        std::fprintf(stderr,
                     "%s: the audio device could not be opened: the default device (name \"\", parameters "
                     "\"\") was asked for, with %s and %s\n",
                     Program, EnvironmentValue("ADR_DEVICE").c_str(),
                     EnvironmentValue("ADR_PARAMETERS").c_str());
    }
}

// Splits Text at each Separator.
std::vector<std::string> Split(const std::string& Text, char Separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = Text.find(Separator, start);
        parts.push_back(Text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            return parts;
        start = end + 1;
    }
}

// One line split into words. '#' at the start of a word starts a comment.
struct TLine {
    std::vector<std::string> Words;
    std::string Rest; // everything after the first word, trimmed: a path may hold blanks
};

TLine SplitLine(const std::string& Text) {
    TLine line;
    std::string current;
    std::size_t restStart = std::string::npos, restEnd = 0;
    bool inWord = false;
    for (std::size_t i = 0; i <= Text.size(); ++i) {
        const char c = i < Text.size() ? Text[i] : ' ';
        const bool blank = c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
        if (!inWord && c == '#')
            break;
        if (blank) {
            if (inWord) {
                line.Words.push_back(current);
                current.clear();
                inWord = false;
                if (line.Words.size() > 1)
                    restEnd = i;
            }
            continue;
        }
        if (!inWord && line.Words.size() == 1 && restStart == std::string::npos)
            restStart = i;
        inWord = true;
        current += c;
    }
    if (restStart != std::string::npos)
        line.Rest = Text.substr(restStart, restEnd - restStart);
    return line;
}

std::optional<std::int32_t> ParseInt(const std::string& Word) {
    std::int32_t value = 0;
    const char* begin = Word.data();
    const char* end = Word.data() + Word.size();
    if (begin != end && *begin == '+')
        ++begin;
    const auto [ptr, ec] = std::from_chars(begin, end, value, 10);
    if (ec != std::errc() || ptr != end || begin == end)
        return std::nullopt;
    return value;
}

// The plain loop's timer host, which also tells how long the loop may sleep.
class TConsoleTimerHost final : public TPollingTimerHost {
public:
    // Milliseconds from the last Poll to the next tick; false when no timer runs.
    bool UntilNext(std::uint64_t& Ms) const {
        std::uint64_t due = 0;
        if (!NextDue(due))
            return false;
        Ms = due > Clock() ? due - Clock() : 0;
        return true;
    }
};

// Installs a host for the life of the object, and the one before it again afterwards.
class TInstalledHost {
public:
    explicit TInstalledHost(TTimerHost* Host) : FPrevious(SetTimerHost(Host)) {}
    ~TInstalledHost() { SetTimerHost(FPrevious); }
    TInstalledHost(const TInstalledHost&) = delete;
    TInstalledHost& operator=(const TInstalledHost&) = delete;

private:
    TTimerHost* FPrevious;
};

struct EParse {
    std::string Reason;
};

class TConsole {
public:
    TConsole() {
        // The error handler is given at construction, so the messages of the component's own start
        // (library or device missing) are shown too.
        FSound = std::make_unique<TSoundSystem>([this](TObject* /*Sender*/, std::string ErrorText) {
            PrintLine("OnError " + DisplayText(ErrorText));
            // What the component reports is work it could not do.
            FFailed = true;
        });
        ExplainConstructionFailure(*FSound);
        FSound->OnLoad = [](TObject*, std::int32_t Index, std::string& Name) {
            PrintLine("OnLoad " + std::to_string(Index) + " " + DisplayText(Name));
        };
        FSound->OnFadeInInitialize = Fade("OnFadeInInitialize");
        FSound->OnFadeOutInitialize = Fade("OnFadeOutInitialize");
        FSound->OnFadeInFinalize = Fade("OnFadeInFinalize");
        FSound->OnFadeOutFinalize = Fade("OnFadeOutFinalize");
        FArchive.SetOpenMode(opReadOnly);
    }

    ~TConsole() {
        // The component goes first, as the window's does: its fades and voices end before the archive.
        FSound.reset();
    }

    // Runs one line. Returns false for quit. Throws EParse for a line that does not parse.
    bool Run(const std::string& Text) {
        const TLine line = SplitLine(Text);
        if (line.Words.empty())
            return true;
        const std::string& command = line.Words[0];
        const std::size_t args = line.Words.size() - 1;
        auto expect = [&](std::size_t count) {
            if (args != count)
                throw EParse{"\"" + command + "\" takes " + std::to_string(count) +
                             (count == 1 ? " argument" : " arguments")};
        };
        auto number = [&](std::size_t i) {
            const auto v = ParseInt(line.Words[i]);
            if (!v)
                throw EParse{"\"" + DisplayText(line.Words[i]) +
                             "\" is not a decimal number from -2147483648 to 2147483647"};
            return *v;
        };
        auto flag = [&](std::size_t i) {
            const auto v = number(i);
            if (v != 0 && v != 1)
                throw EParse{"\"" + DisplayText(line.Words[i]) + "\" is neither 0 nor 1"};
            return v == 1;
        };

        // A command on sound I when there is none: the component does nothing, and says nothing
        // except for play; the console says it, after doing what it always did (get still prints).
        auto sound = [&](std::int32_t index) {
            if (index < 0 || index >= FSound->Count())
                FNoSound = index;
            return index;
        };
        FNoSound.reset();

        if (command == "load") {
            if (line.Rest.empty())
                throw EParse{"\"load\" takes a path"};
            FArchive.SetFileName(line.Rest);
            // The load and the look at what it left out are two passes, each under a budget of its
            // own, so the look finds each record as the load found it.
            const bool ok = FSound->LoadFromArchive(FArchive);
            ReportArchiveFailures(line.Rest);
            PrintLine(ok ? "load true" : "load false");
            // The reasons are on standard error already.
            if (!ok)
                FFailed = true;
        } else if (command == "key") {
            if (line.Rest.empty())
                throw EParse{"\"key\" takes a file"};
            LoadKey(line.Rest);
        } else if (command == "play") {
            expect(2);
            const auto index = number(1);
            FSound->Play(sound(index), flag(2));
        } else if (command == "stop") {
            expect(1);
            FSound->Stop(sound(number(1)));
        } else if (command == "stopall") {
            expect(0);
            FSound->StopAll();
        } else if (command == "reset") {
            expect(1);
            FSound->Reset(sound(number(1)));
        } else if (command == "looped") {
            expect(2);
            const auto index = sound(number(1));
            FSound->SetLooped(index, flag(2));
        } else if (command == "fadein" || command == "fadeout") {
            expect(2);
            const auto index = sound(number(1));
            const auto interval = number(2);
            if (command == "fadein")
                FSound->FadeIn(index, interval);
            else
                FSound->FadeOut(index, interval);
        } else if (command == "volume" || command == "pan" || command == "pitch") {
            expect(2);
            const auto index = sound(number(1));
            const auto value = number(2);
            if (command == "volume")
                FSound->SetVolume(index, value);
            else if (command == "pan")
                FSound->SetPan(index, value);
            else
                FSound->SetPitch(index, value);
        } else if (command == "get") {
            expect(1);
            const auto index = sound(number(1));
            PrintLine(
                "get " + std::to_string(index) + " position " + std::to_string(FSound->GetPosition(index)) +
                " volume " + std::to_string(FSound->GetVolume(index)) + " pan " +
                std::to_string(FSound->GetPan(index)) + " pitch " + std::to_string(FSound->GetPitch(index)));
        } else if (command == "count") {
            expect(0);
            PrintLine("count " + std::to_string(FSound->Count()));
        } else if (command == "version") {
            expect(0);
            PrintLine("version " + DisplayText(FSound->GetVersion()));
            if (!audiere::AudioLibraryComplete())
                throw EFailed{"the audio library is not loaded"};
        } else if (command == "wait") {
            expect(1);
            const auto ms = number(1);
            if (ms < 0)
                throw EParse{"\"wait\" takes a time of 0 ms or more"};
            Wait(ms);
        } else if (command == "formats") {
            expect(0);
            // "description:ext,ext;..." The extensions hold no colon, a description may.
            for (const std::string& entry : Split(EngineList(audiere::AdrGetSupportedFileFormats), ';')) {
                const std::size_t colon = entry.rfind(':');
                std::string extensions = colon == std::string::npos ? std::string() : entry.substr(colon + 1);
                std::replace(extensions.begin(), extensions.end(), ',', ' ');
                PrintLine("format " + DisplayText(entry.substr(0, colon)) + ": " + DisplayText(extensions));
            }
        } else if (command == "devices") {
            expect(0);
            // "name:description;..." A name holds no colon, a description may.
            for (const std::string& entry : Split(EngineList(audiere::AdrGetSupportedAudioDevices), ';')) {
                const std::size_t colon = entry.find(':');
                const std::string description =
                    colon == std::string::npos ? std::string() : entry.substr(colon + 1);
                PrintLine("device " + DisplayText(entry.substr(0, colon)) + ": " + DisplayText(description));
            }
        } else if (command == "quit") {
            expect(0);
            return false;
        } else {
            throw EParse{"unknown command \"" + DisplayText(command) + "\""};
        }
        // Timers that fell due while the command ran tick now.
        FTimers.Poll();
        if (FNoSound)
            throw EFailed{"there is no sound " + std::to_string(*FNoSound) + " (" + std::to_string(FSound->Count()) +
                          (FSound->Count() == 1 ? " is loaded)" : " are loaded)")};
        return true;
    }

    // Whether the component reported a failure (OnError, a load that was not whole) since the last
    // call: at its start, in a command, or while the sounds played.
    bool TakeFailure() {
        const bool failed = FFailed;
        FFailed = false;
        return failed;
    }

    // Waits until Fd has input, letting the timers tick meanwhile, so fades go on while an interactive
    // user types. False when the wait failed or a signal ends the run.
    bool WaitForInput(int Fd) {
        for (;;) {
            FTimers.Poll();
            if (platform::Interrupted() != 0)
                return false;
            int timeout = -1;
            std::uint64_t next = 0;
            if (FTimers.UntilNext(next))
                timeout = static_cast<int>(std::min<std::uint64_t>(next, 1000));
            errno = 0;
            if (platform::WaitForInput(Fd, timeout))
                return true;
            if (errno != 0 && errno != EINTR)
                return false;
        }
    }

    // A command that could not do its work, reported as a failure of the run.
    struct EFailed {
        std::string Reason;
    };

private:
    TFadeInitializeEvent Fade(const char* Event) {
        return [Event](TObject*, std::int32_t Index, std::string Name) {
            PrintLine(std::string(Event) + " " + std::to_string(Index) + " " + DisplayText(Name));
        };
    }

    void LoadKey(const std::string& FileName) {
        const int fd = platform::OpenFile(FileName, platform::omRead);
        if (fd < 0)
            throw EFailed{"cannot read key file " + DisplayText(FileName) + ": " + std::strerror(errno)};
        std::uint8_t buffer[MaxKeyBytes + 1];
        std::size_t length = 0;
        int error = 0;
        // One byte more than a key may have, to tell a key that is too long.
        while (length < sizeof buffer) {
            const std::int64_t n = platform::ReadFile(fd, buffer + length, sizeof buffer - length);
            if (n < 0 && errno == EINTR && platform::Interrupted() == 0)
                continue;
            if (n < 0)
                error = errno;
            if (n <= 0)
                break;
            length += static_cast<std::size_t>(n);
        }
        platform::CloseFile(fd);
        if (error != 0 || length < 1 || length > MaxKeyBytes) {
            platform::WipeMemory(buffer, sizeof buffer);
            // A folder opens, and says what it is when read.
            throw EFailed{error != 0 ? "cannot read key file " + DisplayText(FileName) + ": " + std::strerror(error)
                                     : "key file " + DisplayText(FileName) + ": a key is 1 to 57 bytes"};
        }
        FArchive.SetCipherKey(buffer, static_cast<int>(length));
        platform::WipeMemory(buffer, sizeof buffer);
    }

    // The archive's reasons on standard error: why it did not open, or why each playable record that
    // the load left out did not read. The component leaves such a record out without a word, and
    // the archive keeps only its last failure, so each is asked for once more, in one pass that
    // reads a record named by several keys once.
    void ReportArchiveFailures(const std::string& Path) {
        const std::string where = std::string(Program) + ": " + DisplayText(Path) + ": ";
        if (!FArchive.Opened()) {
            std::fprintf(stderr, "%s%s\n", where.c_str(), FArchive.LastFailureText().c_str());
            return;
        }
        const std::int32_t records = FArchive.RecordCount();
        std::vector<std::string> missed;
        bool anySound = false;
        for (std::int32_t i = 0; i < records; ++i) {
            const std::string key = FArchive.RecordKey(i);
            anySound = anySound || TSoundSystem::GetFileType(key) != 0;
            if (TSoundSystem::GetFileType(key) != 0 && !FSound->IsLoaded(key))
                missed.push_back(key);
        }
        // The component's load is false when it finds no sound to load, and has nothing to say.
        if (!anySound)
            std::fprintf(stderr,
                         "%sholds no sound: no record's key ends in the extension of a format that is played\n",
                         where.c_str());
        if (missed.empty())
            return;
        TRecordLoad pass(FArchive,
                         [&](std::size_t, const std::string& key) { return TSoundSystem::GetFileType(key) != 0 && !FSound->IsLoaded(key); });
        for (const auto& key : missed) {
            std::shared_ptr<TMemoryStream> content;
            if (!pass.Read(key, content))
                std::fprintf(stderr, "%s%s: %s\n", where.c_str(), DisplayText(key).c_str(),
                             FArchive.LastFailureText().c_str());
        }
    }

    // One of the engine's lists, while the library is loaded and complete.
    static std::string EngineList(const char*(ADR_CALL* Entry)()) {
        if (!audiere::AudioLibraryComplete())
            throw EFailed{"the audio library is not loaded"};
        const char* list = Entry();
        return list ? list : "";
    }

    // Lets the sounds play and the timers tick for Ms milliseconds of real time, or until a signal
    // ends the run.
    void Wait(std::int32_t Ms) {
        using Clock = std::chrono::steady_clock;
        const Clock::time_point end = Clock::now() + std::chrono::milliseconds(Ms);
        for (;;) {
            FTimers.Poll();
            const Clock::time_point now = Clock::now();
            if (platform::Interrupted() != 0 || now >= end)
                return;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now).count();
            int timeout = static_cast<int>(std::min<std::int64_t>(left, 1000));
            std::uint64_t next = 0;
            if (FTimers.UntilNext(next))
                timeout = std::min(timeout, static_cast<int>(std::min<std::uint64_t>(next, 1000)));
            platform::WaitForInput(-1, timeout);
        }
    }

    bool FFailed = false;
    std::optional<std::int32_t> FNoSound; // of the command under way
    // Made and installed first, gone last: every timer of the component ticks through it.
    TConsoleTimerHost FTimers;
    TInstalledHost FInstalled{&FTimers};
    TMVDb FArchive;
    std::unique_ptr<TSoundSystem> FSound;
};

// A line longer than this is no command (a binary file or a device given as the script): it is
// skipped up to its line end, so such input cannot make the buffer grow without bound.
constexpr std::size_t MaxLineBytes = 64 * 1024;

// Reads lines from a descriptor; the last line needs no line end.
class TLineReader {
public:
    explicit TLineReader(int Fd) : FFd(Fd) {}

    // The next line without its line end; false at the end of the input. TooLong is set, and Line
    // left empty, for a line of more than MaxLineBytes.
    bool Next(TConsole& Console, std::string& Line, bool& TooLong) {
        TooLong = false;
        for (;;) {
            if (platform::Interrupted() != 0)
                return false;
            const std::size_t end = FBuffer.find('\n', FScanned);
            if (end != std::string::npos) {
                TooLong = FSkipping || end > MaxLineBytes;
                FSkipping = false;
                if (TooLong)
                    Line.clear();
                else
                    Line.assign(FBuffer, 0, end);
                FBuffer.erase(0, end + 1);
                FScanned = 0;
                return true;
            }
            if (FSkipping || FBuffer.size() > MaxLineBytes) {
                FSkipping = true;
                FBuffer.clear();
            }
            FScanned = FBuffer.size();
            if (FEnd) {
                if (FSkipping) {
                    FSkipping = false;
                    TooLong = true;
                    Line.clear();
                    return true;
                }
                if (FBuffer.empty())
                    return false;
                Line.swap(FBuffer);
                FBuffer.clear();
                FScanned = 0;
                return true;
            }
            if (!Console.WaitForInput(FFd)) {
                FEnd = true;
                continue;
            }
            char chunk[4096];
            const std::int64_t n = platform::ReadFile(FFd, chunk, sizeof chunk);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            // A failed read (a folder given as the script: EISDIR) is no end of the script.
            if (n < 0)
                FError = errno;
            if (n <= 0)
                FEnd = true;
            else
                FBuffer.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // The errno of a read that failed, or 0.
    int Error() const { return FError; }

private:
    int FFd;
    int FError = 0;
    std::string FBuffer;
    std::size_t FScanned = 0;
    bool FSkipping = false; // in a line that is too long, until its line end
    bool FEnd = false;
};

} // namespace

namespace {

const char* const Usage = "Usage: soundsystem-console [--help | --version] [--] [SCRIPT | -]\n";

const char* const Help =
    "Runs the sound component on commands, one a line, from SCRIPT or from standard input (\"-\"),\n"
    "and prints its events as they come. '#' starts a comment.\n"
    "\n"
    "Options:\n"
    "  --help              this text\n"
    "  --version           the console's version and the audio engine's\n"
    "  --                  what follows is the script's name, also when it starts with '-'\n"
    "\n"
    "Commands (I is a sound's index, from 0 in load order):\n"
    "  load ARCHIVE        load every sound of the archive not loaded yet\n"
    "  key FILE            decipher what is loaded next with the key held in FILE (1 to 57 bytes)\n"
    "  play I LOOPED       play sound I from the start, repeating when LOOPED is 1\n"
    "  stop I              stop sound I\n"
    "  stopall             stop every sound\n"
    "  reset I             move sound I back to its start\n"
    "  looped I 0|1        stop or start repeating sound I\n"
    "  fadein I MS         fade sound I in, one percent every MS milliseconds\n"
    "  fadeout I MS        fade sound I out until it stops, one percent every MS milliseconds\n"
    "  volume I V          set sound I's volume, 0 to 100 percent\n"
    "  pan I P             set sound I's pan, -100 (left) to 100 (right)\n"
    "  pitch I P           set sound I's pitch, 5 to 20 tenths\n"
    "  get I               print sound I's position, volume, pan and pitch\n"
    "  count               print the number of sounds loaded\n"
    "  version             print the audio engine's version\n"
    "  formats             print the file formats the engine reads: format NAME: EXTENSIONS\n"
    "  devices             print the devices the engine can open: device NAME: DESCRIPTION\n"
    "  wait MS             let the sounds play for MS milliseconds\n"
    "  quit                stop reading commands\n"
    "\n"
    "ADR_DEVICE and ADR_PARAMETERS choose the engine's output, as in\n"
    "ADR_DEVICE=file ADR_PARAMETERS=path=out.wav,realtime=1 to record what is played.\n"
    "To record into a pipe, give the recording a descriptor of its own and keep standard output\n"
    "for the events, as in ADR_PARAMETERS=path=/dev/fd/3 soundsystem-console SCRIPT 3>&1 >events |\n"
    "PLAYER; when the recording goes to standard output itself, the events go to standard error.\n"
    "\n"
    "Exit status: 0; 1 when a command could not do its work (an archive that does not load, a key\n"
    "file that cannot be read, an index with no sound, an error the component reports) or standard\n"
    "output could not be written; 2 for a line that does not parse, an unknown option or a script\n"
    "that cannot be read. SIGINT, SIGTERM and SIGHUP end the run as quit does and then the program\n"
    "by that signal; so does a closed standard output, silently, by SIGPIPE.\n";

// Prints a text on standard output; the exit status: 0, or 1 when it could not be written.
int PrintText(const std::string& Text) {
    if (OutputClosed)
        OutputError = EBADF;
    if (OutputError != 0)
        return ReportOutputError() ? 1 : 0;
    errno = 0;
    std::fwrite(Text.data(), 1, Text.size(), stdout);
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        OutputError = errno != 0 ? errno : EIO;
    if (!ReportOutputError())
        return 0;
    if (OutputError == EPIPE)
        platform::EndByBrokenPipe();
    return 1;
}

int PrintVersion() {
    std::string text = std::string(Program) + " " SOUNDSYSTEM_VERSION "\n";
    // The engine is loaded for its version text only: no device is opened.
    const bool loaded = audiere::LoadAudioLibrary();
    if (loaded) {
        const char* version = audiere::AdrGetVersion();
        text += "engine " + DisplayText(version ? version : "") + "\n";
    }
    const std::string failure = audiere::AudioLibraryFailure();
    audiere::UnloadAudioLibrary();
    const int status = PrintText(text);
    if (!loaded) {
        std::fprintf(stderr, "%s: the audio library %s was not loaded: %s\n", Program,
                     audiere::AudioLibraryName, DisplayText(failure).c_str());
        return 1;
    }
    return status;
}

} // namespace

int main(int argc, char** argv) {
    // File names are UTF-8 on every system, on the command line too.
    platform::TArguments arguments(argc, argv);
    argc = arguments.Count();
    argv = arguments.Values();
    platform::PrepareTerminal();
    // A standard descriptor that is closed gets the null device, so that nothing the program opens
    // (the signal pipe, the script) takes its number; using it is still an error.
    const unsigned closed = platform::GuardStandardDescriptors();
    OutputClosed = (closed & (1u << platform::StandardOutput)) != 0;
    // A closed standard output ends the run as quit does, so the component finishes its work
    // (a recording) before the program ends by the signal.
    platform::IgnoreBrokenPipe();

    std::optional<std::string> script;
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (options && arg == "--") {
            options = false;
        } else if (options && (arg == "--help" || arg == "-h")) {
            return PrintText(std::string(Usage) + Help);
        } else if (options && arg == "--version") {
            return PrintVersion();
        } else if (options && arg.size() > 1 && arg[0] == '-') {
            std::fprintf(stderr, "%s: unknown option \"%s\"\n%s", Program, DisplayText(arg).c_str(), Usage);
            return 2;
        } else if (script) {
            std::fprintf(stderr, "%s: one script at most\n%s", Program, Usage);
            return 2;
        } else {
            script = arg;
        }
    }

    int fd = platform::StandardInput;
    std::string source = "stdin";
    if ((!script || *script == "-") && (closed & (1u << platform::StandardInput))) {
        std::fprintf(stderr, "%s: cannot read stdin: %s\n", Program, std::strerror(EBADF));
        return 2;
    }
    if (script && *script != "-") {
        source = *script;
        fd = platform::OpenFile(*script, platform::omRead);
        if (fd < 0) {
            std::fprintf(stderr, "%s: cannot read %s: %s\n", Program, DisplayText(source).c_str(),
                         std::strerror(errno));
            return 2;
        }
    }

    if (RecordingToStandardOutput())
        Events = stderr;
    platform::CatchInterrupts(platform::TInterruptMode::Once);
    int status = 0;
    auto failed = [&status] {
        if (status == 0)
            status = 1;
    };
    {
        TConsole console;
        if (console.TakeFailure())
            failed();
        TLineReader reader(fd);
        std::string text;
        bool tooLong = false;
        for (long number = 1; OutputError == 0 && reader.Next(console, text, tooLong); ++number) {
            const std::string where =
                std::string(Program) + ": " + DisplayText(source) + ":" + std::to_string(number);
            if (tooLong) {
                std::fprintf(stderr, "%s: a line of more than %zu bytes is no command: skipped\n", where.c_str(),
                             MaxLineBytes);
                status = 2;
                continue;
            }
            // A script saved as UTF-8 by a Windows editor may begin with the byte order mark, which
            // is no part of its first command.
            if (number == 1 && text.rfind("\xEF\xBB\xBF", 0) == 0)
                text.erase(0, 3);
            try {
                if (!console.Run(text))
                    break;
            } catch (const EParse& e) {
                std::fprintf(stderr, "%s: %s: %s\n", where.c_str(), e.Reason.c_str(),
                             DisplayText(text).c_str());
                status = 2;
            } catch (const TConsole::EFailed& e) {
                std::fprintf(stderr, "%s: %s\n", where.c_str(), e.Reason.c_str());
                failed();
            }
            if (console.TakeFailure())
                failed();
            if (platform::Interrupted() != 0)
                break;
        }
        if (reader.Error() != 0) {
            std::fprintf(stderr, "%s: cannot read %s: %s\n", Program, DisplayText(source).c_str(),
                         std::strerror(reader.Error()));
            status = 2;
        }
        // Leaving this block destroys the component, as quit does.
    }
    if (fd != platform::StandardInput)
        platform::CloseFile(fd);
    if (ReportOutputError() && status == 0)
        status = 1;
    // Ends by the signal, as its caller expects of an interrupted program.
    platform::EndByInterrupt();
    if (OutputError == EPIPE)
        platform::EndByBrokenPipe();
    return status;
}
