// Reads the running test window from outside, as a screen reader would, and prints what it shows:
//   window-probe.exe [--wait SECONDS] [--close]
// With --close it asks the window to close, as its close button does, and prints nothing; otherwise
// one line a fact: "caption TEXT", "client WIDTHxHEIGHT", "dpi N", then for each control
// "NAME LEFT TOP WIDTH HEIGHT" with its client rectangle, and "NAME.text TEXT", "tbX.position N",
// "tbX.range MIN MAX", "lbMain.count N", "lbMain.selected N", "lbMain.item.I TEXT",
// "sbMain.panel.I TEXT", "cbLooped.checked 0|1", "focus NAME". Texts are UTF-8. Exit 1 when no
// window is found.
//
// The status bar's panels are read through a buffer in the window's process: the system carries
// the buffers of the standard controls' messages across processes, but not those of the common
// controls.
#include "ControlIds.h"

#include <windows.h>
// After windows.h, which it needs.
#include <commctrl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace winform;

namespace {

struct TName {
    int Id;
    const char* Name;
};

constexpr TName Names[] = {
    {idLabel1, "Label1"},           {idLabel2, "Label2"},
    {idLabel3, "Label3"},           {idLblAktVolume, "lblAktVolume"},
    {idLblAktPan, "lblAktPan"},     {idLblAktPitch, "lblAktPitch"},
    {idLabel4, "Label4"},           {idTbPan, "tbPan"},
    {idBtnLoadMVDb, "btnLoadMVDb"}, {idBtnPlay, "btnPlay"},
    {idBtnStop, "btnStop"},         {idSbMain, "sbMain"},
    {idBtnFadeIn, "btnFadeIn"},     {idBtnFadeOut, "btnFadeOut"},
    {idTbVolume, "tbVolume"},       {idEdPlayPos, "edPlayPos"},
    {idLbMain, "lbMain"},           {idCbLooped, "cbLooped"},
    {idBtnStopAll, "btnStopAll"},   {idTbPitch, "tbPitch"},
    {idBtnReset, "btnReset"},
};

std::string Utf8(const std::wstring& Text) {
    if (Text.empty())
        return {};
    const int Length = WideCharToMultiByte(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), nullptr, 0,
                                           nullptr, nullptr);
    std::string Out(static_cast<std::size_t>(Length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), Out.data(), Length, nullptr,
                        nullptr);
    return Out;
}

// WM_GETTEXT and LB_GETTEXT are carried across processes by the system, buffer and all.
std::string WindowText(HWND Window) {
    wchar_t Buffer[1024] = {};
    SendMessageW(Window, WM_GETTEXT, 1024, reinterpret_cast<LPARAM>(Buffer));
    return Utf8(Buffer);
}

std::string ListItem(HWND List, int Item) {
    const LRESULT Length = SendMessageW(List, LB_GETTEXTLEN, static_cast<WPARAM>(Item), 0);
    if (Length == LB_ERR)
        return "?";
    std::vector<wchar_t> Buffer(static_cast<std::size_t>(Length) + 1, L'\0');
    SendMessageW(List, LB_GETTEXT, static_cast<WPARAM>(Item), reinterpret_cast<LPARAM>(Buffer.data()));
    return Utf8(Buffer.data());
}

// A buffer in the window's process, for messages that fill a caller's buffer.
class TRemoteBuffer {
public:
    explicit TRemoteBuffer(HWND Window) {
        DWORD Process = 0;
        GetWindowThreadProcessId(Window, &Process);
        FProcess = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, Process);
        if (FProcess)
            FMemory = VirtualAllocEx(FProcess, nullptr, Size, MEM_COMMIT, PAGE_READWRITE);
    }
    ~TRemoteBuffer() {
        if (FMemory)
            VirtualFreeEx(FProcess, FMemory, 0, MEM_RELEASE);
        if (FProcess)
            CloseHandle(FProcess);
    }
    // The text a message with (W, the remote buffer) writes there.
    std::string Text(HWND Control, UINT Message, WPARAM W) {
        if (!FMemory)
            return "?";
        std::vector<wchar_t> Zero(Size / sizeof(wchar_t), L'\0');
        WriteProcessMemory(FProcess, FMemory, Zero.data(), Size, nullptr);
        SendMessageW(Control, Message, W, reinterpret_cast<LPARAM>(FMemory));
        ReadProcessMemory(FProcess, FMemory, Zero.data(), Size - sizeof(wchar_t), nullptr);
        return Utf8(Zero.data());
    }

private:
    static constexpr SIZE_T Size = 8192;
    HANDLE FProcess = nullptr;
    void* FMemory = nullptr;
};

} // namespace

int main(int argc, char** argv) {
    double Wait = 0;
    bool Close = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--wait") == 0 && i + 1 < argc) {
            Wait = std::atof(argv[++i]);
        } else if (std::strcmp(argv[i], "--close") == 0) {
            Close = true;
        } else {
            std::fprintf(stderr, "usage: window-probe [--wait SECONDS] [--close]\n");
            return 2;
        }
    }
    HWND Window = nullptr;
    for (DWORD Start = GetTickCount();;) {
        Window = FindWindowW(MainWindowClass, nullptr);
        if (Window || GetTickCount() - Start >= Wait * 1000)
            break;
        Sleep(50);
    }
    if (!Window) {
        std::fprintf(stderr, "no window of class TfrmMain\n");
        return 1;
    }
    if (Close)
        return PostMessageW(Window, WM_CLOSE, 0, 0) ? 0 : 1;
    std::printf("caption %s\n", WindowText(Window).c_str());
    RECT Client;
    GetClientRect(Window, &Client);
    std::printf("client %ldx%ld\n", Client.right, Client.bottom);
    TRemoteBuffer Remote(Window);
    DWORD Thread = GetWindowThreadProcessId(Window, nullptr);
    GUITHREADINFO Gui{};
    Gui.cbSize = sizeof Gui;
    const HWND Focus = GetGUIThreadInfo(Thread, &Gui) ? Gui.hwndFocus : nullptr;
    for (const TName& N : Names) {
        const HWND C = GetDlgItem(Window, N.Id);
        if (!C) {
            std::printf("%s missing\n", N.Name);
            continue;
        }
        RECT R;
        GetWindowRect(C, &R);
        MapWindowPoints(nullptr, Window, reinterpret_cast<POINT*>(&R), 2);
        std::printf("%s %ld %ld %ld %ld\n", N.Name, R.left, R.top, R.right - R.left, R.bottom - R.top);
        if (C == Focus)
            std::printf("focus %s\n", N.Name);
        std::printf("%s.enabled %d\n", N.Name, IsWindowEnabled(C) ? 1 : 0);
        if (N.Id == idTbVolume || N.Id == idTbPan || N.Id == idTbPitch) {
            std::printf("%s.position %d\n", N.Name, static_cast<int>(SendMessageW(C, TBM_GETPOS, 0, 0)));
            std::printf("%s.range %d %d\n", N.Name, static_cast<int>(SendMessageW(C, TBM_GETRANGEMIN, 0, 0)),
                        static_cast<int>(SendMessageW(C, TBM_GETRANGEMAX, 0, 0)));
        } else if (N.Id == idLbMain) {
            const int Count = static_cast<int>(SendMessageW(C, LB_GETCOUNT, 0, 0));
            std::printf("lbMain.count %d\n", Count);
            std::printf("lbMain.selected %d\n", static_cast<int>(SendMessageW(C, LB_GETCURSEL, 0, 0)));
            for (int i = 0; i < Count; ++i)
                std::printf("lbMain.item.%d %s\n", i, ListItem(C, i).c_str());
        } else if (N.Id == idSbMain) {
            for (int i = 0; i < 3; ++i)
                std::printf("sbMain.panel.%d %s\n", i,
                            Remote.Text(C, SB_GETTEXTW, static_cast<WPARAM>(i)).c_str());
        } else if (N.Id == idCbLooped) {
            std::printf("cbLooped.checked %d\n", SendMessageW(C, BM_GETCHECK, 0, 0) == BST_CHECKED ? 1 : 0);
            std::printf("cbLooped.text %s\n", WindowText(C).c_str());
        } else {
            std::printf("%s.text %s\n", N.Name, WindowText(C).c_str());
        }
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
