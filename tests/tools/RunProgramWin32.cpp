#include "RunProgram.h"

#include <windows.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace {

std::wstring Wide(const std::string& Text) {
    if (Text.empty())
        return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), out.data(), n);
    return out;
}

// The build names its programs by the host's paths; under Wine the host's root is drive Z:.
std::wstring ProgramPath(const std::string& Path) {
    std::wstring out = Wide(Path);
    if (!out.empty() && out[0] == L'/')
        out = L"Z:" + out;
    for (auto& c : out)
        if (c == L'/')
            c = L'\\';
    return out;
}

// One argument quoted as the C runtime's command-line parser takes it back: backslashes are
// literal except before a quote, where they and the quote are escaped.
void AppendQuoted(std::wstring& Line, const std::wstring& Arg) {
    if (!Line.empty())
        Line += L' ';
    if (!Arg.empty() && Arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        Line += Arg;
        return;
    }
    Line += L'"';
    std::size_t slashes = 0;
    for (const wchar_t c : Arg) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        Line.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
        slashes = 0;
        Line += c;
    }
    Line.append(slashes * 2, L'\\');
    Line += L'"';
}

// The parent's environment with Options' changes, as the double-NUL-ended block CreateProcessW takes.
std::wstring ChildEnvironment(const TRunOptions& Options) {
    auto name = [](const std::wstring& pair) { return pair.substr(0, pair.find(L'=', 1)); };
    auto same = [](const std::wstring& a, const std::wstring& b) { // names are case-blind on Windows
        return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()),
                                    TRUE) == CSTR_EQUAL;
    };
    std::vector<std::wstring> added, removed;
    for (const auto& a : Options.Env)
        added.push_back(Wide(a));
    for (const auto& u : Options.Unset)
        removed.push_back(Wide(u));
    std::wstring block;
    wchar_t* strings = GetEnvironmentStringsW();
    for (const wchar_t* e = strings; e && *e; e += wcslen(e) + 1) {
        const std::wstring pair = e;
        bool drop = false;
        for (const auto& u : removed)
            drop |= same(name(pair), u);
        for (const auto& a : added)
            drop |= same(name(pair), name(a));
        if (!drop)
            block += pair + L'\0';
    }
    if (strings)
        FreeEnvironmentStringsW(strings);
    for (const auto& a : added)
        block += a + L'\0';
    block += L'\0';
    return block;
}

struct THandle {
    HANDLE H = nullptr;
    THandle() = default;
    THandle(const THandle&) = delete;
    THandle& operator=(const THandle&) = delete;
    ~THandle() { Close(); }
    void Close() {
        if (H && H != INVALID_HANDLE_VALUE)
            CloseHandle(H);
        H = nullptr;
    }
};

// A pipe whose child end is inherited and whose parent end is not.
bool MakePipe(THandle& Read, THandle& Write, bool ChildReads) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    if (!CreatePipe(&Read.H, &Write.H, &sa, 0))
        return false;
    return SetHandleInformation(ChildReads ? Write.H : Read.H, HANDLE_FLAG_INHERIT, 0) != 0;
}

} // namespace

TRunResult RunProgram(const std::vector<std::string>& Args, const TRunOptions& Options) {
    TRunResult result;
    if (Args.empty())
        return result;
    THandle inRead, inWrite, outRead, outWrite, errRead, errWrite, outFile;
    if (!MakePipe(inRead, inWrite, true) || !MakePipe(outRead, outWrite, false) || !MakePipe(errRead, errWrite, false))
        return result;
    HANDLE childOut = outWrite.H;
    if (!Options.OutPath.empty()) {
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        outFile.H = CreateFileW(Wide(Options.OutPath).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (outFile.H == INVALID_HANDLE_VALUE)
            return result;
        childOut = outFile.H;
    }
    // A broken pipe has no reader from the start, so not even the child's first write gets through.
    if (Options.BreakOut)
        outRead.Close();

    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = Options.CloseIn ? nullptr : inRead.H;
    si.hStdOutput = Options.CloseOut ? nullptr : childOut;
    si.hStdError = errWrite.H;
    std::wstring line;
    AppendQuoted(line, ProgramPath(Args[0]));
    for (std::size_t i = 1; i < Args.size(); ++i)
        AppendQuoted(line, Wide(Args[i]));
    if (line.size() > 32767) // the system's bound for a command line (Wine would cut it short)
        return result;
    std::wstring env = ChildEnvironment(Options);
    const std::wstring program = ProgramPath(Args[0]);
    const std::wstring workDir = Wide(Options.WorkDir);
    PROCESS_INFORMATION pi{};
    const BOOL started =
        CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT, env.data(),
                       workDir.empty() ? nullptr : workDir.c_str(), &si, &pi);
    // The child has its own copies now: the pipes end for the readers when the child's copies close.
    inRead.Close();
    outWrite.Close();
    errWrite.Close();
    outFile.Close();
    if (!started)
        return result;
    CloseHandle(pi.hThread);

    // Both outputs are drained and the input fed each by a thread of its own, so a chatty child
    // never blocks on a full pipe.
    std::mutex lock;
    auto drain = [&lock](HANDLE From, std::string& To) {
        char buffer[4096];
        DWORD got = 0;
        while (ReadFile(From, buffer, sizeof buffer, &got, nullptr) && got > 0) {
            std::lock_guard<std::mutex> hold(lock);
            To.append(buffer, got);
        }
    };
    std::thread outReader, errReader, feeder;
    if (outRead.H)
        outReader = std::thread(drain, outRead.H, std::ref(result.Out));
    errReader = std::thread(drain, errRead.H, std::ref(result.Err));
    if (!Options.Input.empty() && !Options.CloseIn) {
        feeder = std::thread([&] {
            std::size_t written = 0;
            DWORD w = 0;
            while (written < Options.Input.size() &&
                   WriteFile(inWrite.H, Options.Input.data() + written,
                             static_cast<DWORD>(Options.Input.size() - written), &w, nullptr))
                written += w;
            if (!Options.KeepInputOpen)
                inWrite.Close();
        });
    } else if (!Options.KeepInputOpen) {
        inWrite.Close();
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(Options.HangGuardSeconds);
    bool killed = false;
    while (WaitForSingleObject(pi.hProcess, 200) == WAIT_TIMEOUT) {
        if (Options.WhileRunning) {
            std::string soFar;
            {
                std::lock_guard<std::mutex> hold(lock);
                soFar = result.Out;
            }
            Options.WhileRunning(static_cast<pid_t>(pi.dwProcessId), soFar);
        }
        if (!killed && std::chrono::steady_clock::now() > deadline) {
            TerminateProcess(pi.hProcess, 1);
            killed = true;
        }
    }
    // A write into a child that has ended fails (its end of the pipe is closed), and an input that
    // was kept open is closed only now.
    if (feeder.joinable())
        feeder.join();
    inWrite.Close();
    if (outReader.joinable())
        outReader.join();
    errReader.join();
    DWORD code = 0;
    if (!killed && GetExitCodeProcess(pi.hProcess, &code))
        result.ExitCode = static_cast<int>(code);
    CloseHandle(pi.hProcess);
    return result;
}
