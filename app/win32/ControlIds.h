#pragma once
// The identifiers of the window's controls, and the names of its window class, for the window
// and for the tests that find its controls from outside.

namespace winform {

enum TControlId : int {
    idLabel1 = 100,
    idLabel2,
    idLabel3,
    idLblAktVolume,
    idLblAktPan,
    idLblAktPitch,
    idLabel4,
    idTbPan,
    idBtnLoadMVDb,
    idBtnPlay,
    idBtnStop,
    idSbMain,
    idBtnFadeIn,
    idBtnFadeOut,
    idTbVolume,
    idEdPlayPos,
    idLbMain,
    idCbLooped,
    idBtnStopAll,
    idTbPitch,
    idBtnReset,
};

// The class of the main window.
inline constexpr wchar_t MainWindowClass[] = L"TfrmMain";

} // namespace winform
