// soundsystem-console: the sound component without a window, driven by a script of commands.
//
//   soundsystem-console [SCRIPT]
//
// Reads one command a line from SCRIPT, or from standard input, runs the component's timers between
// commands and prints every event of the component on standard output as it is raised. A line that
// cannot be parsed is reported on standard error and skipped; the exit status is then 2. A key file
// that cannot be used is reported the same way and makes the exit status 1. Otherwise it is 0.

#include "Text.h"

#include "archive/MorvaneDb.h"
#include "sound/SoundSystem.h"
#include "platform/Timer.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <poll.h>
#include <string.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t MaxKeyBytes = 57;

void PrintLine(const std::string& Line) {
    std::fwrite(Line.data(), 1, Line.size(), stdout);
    std::fputc('\n', stdout);
    // Events and answers arrive one line at a time; a reader on a pipe sees each as it happens.
    std::fflush(stdout);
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
        FSound = std::make_unique<TSoundSystem>([](TObject* /*Sender*/, std::string ErrorText) {
            PrintLine("OnError " + DisplayText(ErrorText));
        });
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
                throw EParse{"\"" + line.Words[i] + "\" is not a decimal number"};
            return *v;
        };
        auto flag = [&](std::size_t i) {
            const auto v = number(i);
            if (v != 0 && v != 1)
                throw EParse{"\"" + line.Words[i] + "\" is neither 0 nor 1"};
            return v == 1;
        };

        if (command == "load") {
            if (line.Rest.empty())
                throw EParse{"\"load\" takes a path"};
            FArchive.SetFileName(line.Rest);
            const bool ok = FSound->LoadFromArchive(FArchive);
            PrintLine(ok ? "load true" : "load false");
        } else if (command == "key") {
            if (line.Rest.empty())
                throw EParse{"\"key\" takes a file"};
            LoadKey(line.Rest);
        } else if (command == "play") {
            expect(2);
            const auto index = number(1);
            FSound->Play(index, flag(2));
        } else if (command == "stop") {
            expect(1);
            FSound->Stop(number(1));
        } else if (command == "stopall") {
            expect(0);
            FSound->StopAll();
        } else if (command == "reset") {
            expect(1);
            FSound->Reset(number(1));
        } else if (command == "looped") {
            expect(2);
            const auto index = number(1);
            FSound->SetLooped(index, flag(2));
        } else if (command == "fadein" || command == "fadeout") {
            expect(2);
            const auto index = number(1);
            const auto interval = number(2);
            if (command == "fadein")
                FSound->FadeIn(index, interval);
            else
                FSound->FadeOut(index, interval);
        } else if (command == "volume" || command == "pan" || command == "pitch") {
            expect(2);
            const auto index = number(1);
            const auto value = number(2);
            if (command == "volume")
                FSound->SetVolume(index, value);
            else if (command == "pan")
                FSound->SetPan(index, value);
            else
                FSound->SetPitch(index, value);
        } else if (command == "get") {
            expect(1);
            const auto index = number(1);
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
        } else if (command == "wait") {
            expect(1);
            const auto ms = number(1);
            if (ms < 0)
                throw EParse{"\"wait\" takes a time of 0 ms or more"};
            Wait(ms);
        } else if (command == "quit") {
            expect(0);
            return false;
        } else {
            throw EParse{"unknown command \"" + DisplayText(command) + "\""};
        }
        // Timers that fell due while the command ran tick now.
        FTimers.Poll();
        return true;
    }

    // Waits until Fd has input, letting the timers tick meanwhile, so fades go on while an interactive
    // user types. False when the wait failed.
    bool WaitForInput(int Fd) {
        for (;;) {
            FTimers.Poll();
            int timeout = -1;
            std::uint64_t next = 0;
            if (FTimers.UntilNext(next))
                timeout = static_cast<int>(std::min<std::uint64_t>(next, 1000));
            pollfd p{Fd, POLLIN, 0};
            const int ready = poll(&p, 1, timeout);
            if (ready > 0)
                return true;
            if (ready < 0 && errno != EINTR)
                return false;
        }
    }

    // A key file that could not be used, reported as a failure of the run.
    struct EKeyFile {
        std::string Reason;
    };

private:
    TFadeInitializeEvent Fade(const char* Event) {
        return [Event](TObject*, std::int32_t Index, std::string Name) {
            PrintLine(std::string(Event) + " " + std::to_string(Index) + " " + DisplayText(Name));
        };
    }

    void LoadKey(const std::string& FileName) {
        std::ifstream in(FileName, std::ios::binary);
        if (!in)
            throw EKeyFile{"cannot read key file " + DisplayText(FileName) + ": " + std::strerror(errno)};
        std::uint8_t buffer[MaxKeyBytes + 1];
        in.read(reinterpret_cast<char*>(buffer), sizeof buffer);
        const auto length = static_cast<std::size_t>(in.gcount());
        if (length < 1 || length > MaxKeyBytes) {
            explicit_bzero(buffer, sizeof buffer);
            throw EKeyFile{"key file " + DisplayText(FileName) + ": a key is 1 to 57 bytes"};
        }
        FArchive.SetCipherKey(buffer, static_cast<int>(length));
        explicit_bzero(buffer, sizeof buffer);
    }

    // Lets the sounds play and the timers tick for Ms milliseconds of real time.
    void Wait(std::int32_t Ms) { FTimers.Run(std::chrono::milliseconds(Ms)); }

    // Made and installed first, gone last: every timer of the component ticks through it.
    TConsoleTimerHost FTimers;
    TInstalledHost FInstalled{&FTimers};
    TMVDb FArchive;
    std::unique_ptr<TSoundSystem> FSound;
};

// Reads lines from a descriptor; the last line needs no line end.
class TLineReader {
public:
    explicit TLineReader(int Fd) : FFd(Fd) {}

    // The next line without its line end; false at the end of the input.
    bool Next(TConsole& Console, std::string& Line) {
        for (;;) {
            const std::size_t end = FBuffer.find('\n', FScanned);
            if (end != std::string::npos) {
                Line.assign(FBuffer, 0, end);
                FBuffer.erase(0, end + 1);
                FScanned = 0;
                return true;
            }
            FScanned = FBuffer.size();
            if (FEnd) {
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
            const ssize_t n = read(FFd, chunk, sizeof chunk);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n <= 0)
                FEnd = true;
            else
                FBuffer.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    int FFd;
    std::string FBuffer;
    std::size_t FScanned = 0;
    bool FEnd = false;
};

} // namespace

int main(int argc, char** argv) {
    if (argc > 2 || (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0))) {
        std::fprintf(argc > 2 ? stderr : stdout, "usage: soundsystem-console [SCRIPT]\n"
                                                 "Reads commands from SCRIPT, or from standard input.\n");
        return argc > 2 ? 2 : 0;
    }
    int fd = STDIN_FILENO;
    std::string source = "stdin";
    if (argc == 2) {
        source = argv[1];
        fd = open(argv[1], O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            std::fprintf(stderr, "soundsystem-console: cannot read %s: %s\n", DisplayText(source).c_str(),
                         std::strerror(errno));
            return 2;
        }
    }

    int status = 0;
    {
        TConsole console;
        TLineReader reader(fd);
        std::string text;
        for (long number = 1; reader.Next(console, text); ++number) {
            const std::string where =
                "soundsystem-console: " + DisplayText(source) + ":" + std::to_string(number);
            try {
                if (!console.Run(text))
                    break;
            } catch (const EParse& e) {
                std::fprintf(stderr, "%s: %s: %s\n", where.c_str(), e.Reason.c_str(),
                             DisplayText(text).c_str());
                status = 2;
            } catch (const TConsole::EKeyFile& e) {
                std::fprintf(stderr, "%s: %s\n", where.c_str(), e.Reason.c_str());
                if (status == 0)
                    status = 1;
            }
        }
    }
    if (fd != STDIN_FILENO)
        close(fd);
    return status;
}
