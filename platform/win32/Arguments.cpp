#include <soundsystem/platform/Arguments.h>

#include <soundsystem/platform/win32/Win32.h>

#include <shellapi.h>

namespace platform {

// The wide command line split as the C runtime splits it for argv; argv itself when that fails.
TArguments::TArguments(int Count, char** Values) {
    int WideCount = 0;
    if (wchar_t** Wide = ::CommandLineToArgvW(::GetCommandLineW(), &WideCount)) {
        for (int I = 0; I < WideCount; ++I)
            FTexts.push_back(win32::Narrow(Wide[I]));
        ::LocalFree(Wide);
    } else {
        FTexts.assign(Values, Values + (Count > 0 ? Count : 0));
    }
    for (auto& Text : FTexts)
        FPointers.push_back(Text.data());
    FPointers.push_back(nullptr);
}

} // namespace platform
