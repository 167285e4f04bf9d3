// The test program on Windows: one window of common controls over the sound component.
#include "MainWindow.h"
#include "Win32TimerHost.h"

#include <commctrl.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int ShowCommand) {
    // Version 6 of the common controls (the manifest asks for it) draws them in the system's style.
    INITCOMMONCONTROLSEX Classes{sizeof Classes, ICC_BAR_CLASSES | ICC_STANDARD_CLASSES | ICC_WIN95_CLASSES};
    InitCommonControlsEx(&Classes);

    // Fade timers tick on this thread's messages for as long as the window exists.
    TWin32TimerHost TimerHost;
    TTimerHost* Previous = SetTimerHost(&TimerHost);
    int ExitCode = 1;
    {
        TWinMainForm frmMain;
        if (frmMain.Created()) {
            frmMain.Show(ShowCommand);
            MSG Message;
            BOOL Got;
            while ((Got = GetMessageW(&Message, nullptr, 0, 0)) != 0 && Got != -1) {
                if (frmMain.PreTranslate(Message))
                    continue;
                TranslateMessage(&Message);
                DispatchMessageW(&Message);
            }
            ExitCode = Got == 0 ? static_cast<int>(Message.wParam) : 1;
        }
    }
    SetTimerHost(Previous);
    return ExitCode;
}
