#include "MainWindow.h"

#include "ControlIds.h"
#include <soundsystem/platform/ProgramFolder.h>

#include <commctrl.h>

#include <algorithm>
#include <iterator>

using namespace winform;

namespace {

constexpr UINT_PTR ReadOutTimer = 1;
constexpr int ClientWidth = 833, ClientHeight = 362, StatusBarHeight = 19;
constexpr DWORD MainStyle = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;

struct TLayout {
    TControlId Id;
    const wchar_t* Class;
    const wchar_t* Text;
    DWORD Style;
    DWORD ExStyle;
    int Left, Top, Width, Height;
};

constexpr DWORD Child = WS_CHILD | WS_VISIBLE;
constexpr DWORD Bar = Child | WS_TABSTOP | TBS_HORZ | TBS_BOTTOM | TBS_AUTOTICKS;
constexpr DWORD PushButton = Child | WS_TABSTOP | BS_PUSHBUTTON;
constexpr DWORD ReadOutLabel = Child | SS_CENTER | SS_NOPREFIX;

// The controls in the order the layout creates them; the status bar is placed along the bottom
// edge by Layout, whatever its row here says.
constexpr TLayout Controls[] = {
    {idLabel1, L"STATIC", L"Volume", Child | SS_NOPREFIX, 0, 124, 80, 34, 13},
    {idLabel2, L"STATIC", L"Pan", Child | SS_NOPREFIX, 0, 124, 148, 18, 13},
    {idLabel3, L"STATIC", L"Akt. Playposition", Child | SS_NOPREFIX, 0, 128, 12, 80, 13},
    {idLblAktVolume, L"STATIC", L"0 %", ReadOutLabel, 0, 240, 80, 73, 13},
    {idLblAktPan, L"STATIC", L"0 %", ReadOutLabel, 0, 240, 148, 73, 13},
    {idLblAktPitch, L"STATIC", L"1", ReadOutLabel, 0, 240, 216, 73, 13},
    {idLabel4, L"STATIC", L"Pitch", Child | SS_NOPREFIX, 0, 124, 216, 23, 13},
    {idTbPan, TRACKBAR_CLASSW, L"", Bar, 0, 124, 164, 300, 45},
    {idBtnLoadMVDb, L"BUTTON", L"Load MVDb", PushButton, 0, 8, 8, 75, 25},
    {idBtnPlay, L"BUTTON", L"Play", PushButton, 0, 8, 80, 75, 25},
    {idBtnStop, L"BUTTON", L"Stop", PushButton, 0, 8, 112, 75, 25},
    {idSbMain, STATUSCLASSNAMEW, L"", Child | CCS_NORESIZE | CCS_NOPARENTALIGN | CCS_NODIVIDER, 0, 0, 343,
     833, 19},
    {idBtnFadeIn, L"BUTTON", L"FadeIn", PushButton, 0, 8, 208, 75, 25},
    {idBtnFadeOut, L"BUTTON", L"FadeOut", PushButton, 0, 8, 240, 75, 25},
    {idTbVolume, TRACKBAR_CLASSW, L"", Bar, 0, 124, 96, 300, 45},
    {idEdPlayPos, L"EDIT", L"", Child | WS_TABSTOP | WS_DISABLED | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE, 128, 28,
     293, 24},
    {idLbMain, L"LISTBOX", L"",
     Child | WS_TABSTOP | WS_VSCROLL | LBS_NOTIFY | LBS_NOINTEGRALHEIGHT | LBS_HASSTRINGS, WS_EX_CLIENTEDGE,
     448, 12, 377, 321},
    {idCbLooped, L"BUTTON", L"Looped", Child | WS_TABSTOP | BS_AUTOCHECKBOX, 0, 124, 300, 97, 17},
    {idBtnStopAll, L"BUTTON", L"Stop All", PushButton, 0, 8, 144, 75, 25},
    {idTbPitch, TRACKBAR_CLASSW, L"", Bar, 0, 124, 232, 297, 45},
    {idBtnReset, L"BUTTON", L"Reset", PushButton, 0, 8, 176, 75, 25},
};
static_assert(std::size(Controls) == 21);

// Tab order, as numbered in the layout.
constexpr TControlId TabOrder[] = {idBtnLoadMVDb, idBtnPlay, idBtnStop,   idBtnFadeIn, idBtnFadeOut,
                                   idTbVolume,    idTbPan,   idEdPlayPos, idLbMain,    idCbLooped,
                                   idBtnStopAll,  idTbPitch, idBtnReset};

struct TBarSettings {
    TControlId Id;
    int Min, Max, Frequency, Position;
};
constexpr TBarSettings Bars[] = {
    {idTbVolume, 0, 100, 5, 0},
    {idTbPan, -100, 100, 10, -100},
    {idTbPitch, 5, 20, 1, 5},
};

std::size_t Slot(int Id) {
    return static_cast<std::size_t>(Id - idLabel1);
}

TControlId BarId(TMainFormView::TTrackBarId Bar) {
    switch (Bar) {
    case TMainFormView::TTrackBarId::tbVolume:
        return idTbVolume;
    case TMainFormView::TTrackBarId::tbPan:
        return idTbPan;
    case TMainFormView::TTrackBarId::tbPitch:
        break;
    }
    return idTbPitch;
}

std::size_t BarSlot(TMainFormView::TTrackBarId Bar) {
    return static_cast<std::size_t>(Bar);
}

std::wstring Wide(const std::string& Utf8) {
    if (Utf8.empty())
        return {};
    const int Length =
        MultiByteToWideChar(CP_UTF8, 0, Utf8.data(), static_cast<int>(Utf8.size()), nullptr, 0);
    std::wstring Out(static_cast<std::size_t>(std::max(Length, 0)), L'\0');
    if (Length > 0)
        MultiByteToWideChar(CP_UTF8, 0, Utf8.data(), static_cast<int>(Utf8.size()), Out.data(), Length);
    return Out;
}

// The folder where "Test.MVDb" is looked for: the running program's, ending in a separator.
std::string ArchiveFolder() {
    const std::string Folder = platform::ProgramFolder();
    return Folder.empty() ? Folder : Folder + '\\';
}

// The monitor-aware calls of Windows 10, looked up so that the program still starts where they are
// missing (it then runs at the system's DPI).
using TGetDpiForWindow = UINT(WINAPI*)(HWND);
using TAdjustWindowRectExForDpi = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);

template <class T> T User32(const char* Name) {
    const HMODULE User = GetModuleHandleW(L"user32.dll");
    return User ? reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(User, Name))) : nullptr;
}

UINT DpiOf(HWND Window) {
    static const auto GetDpi = User32<TGetDpiForWindow>("GetDpiForWindow");
    if (GetDpi && Window)
        if (const UINT Dpi = GetDpi(Window))
            return Dpi;
    const HDC Screen = GetDC(nullptr);
    const int Dpi = Screen ? GetDeviceCaps(Screen, LOGPIXELSX) : 96;
    if (Screen)
        ReleaseDC(nullptr, Screen);
    return Dpi > 0 ? static_cast<UINT>(Dpi) : 96;
}

// The outer size of a window of the main window's style whose client area is Width x Height.
SIZE OuterSize(int Width, int Height, UINT Dpi) {
    static const auto Adjust = User32<TAdjustWindowRectExForDpi>("AdjustWindowRectExForDpi");
    RECT R{0, 0, Width, Height};
    if (!Adjust || !Adjust(&R, MainStyle, FALSE, 0, Dpi))
        AdjustWindowRectEx(&R, MainStyle, FALSE, 0);
    return {R.right - R.left, R.bottom - R.top};
}

HFONT MakeFont(int Height, bool Bold) {
    return CreateFontW(-Height, 0, 0, 0, Bold ? FW_BOLD : FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                       OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_SWISS,
                       L"Tahoma");
}

} // namespace

TWinMainForm::TWinMainForm() {
    const HINSTANCE Instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW Class{};
    Class.cbSize = sizeof Class;
    Class.style = CS_HREDRAW | CS_VREDRAW;
    Class.lpfnWndProc = &TWinMainForm::WindowProc;
    Class.hInstance = Instance;
    Class.hIcon = LoadIconW(Instance, MAKEINTRESOURCEW(1));
    Class.hIconSm =
        static_cast<HICON>(LoadImageW(Instance, MAKEINTRESOURCEW(1), IMAGE_ICON,
                                      GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
    Class.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512)); // IDC_ARROW
    Class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    Class.lpszClassName = MainWindowClass;
    RegisterClassExW(&Class);

    // The window is made at its outer size for 96 dpi; once it knows its monitor it sets the
    // client size for that monitor's.
    const SIZE Outer = OuterSize(ClientWidth, ClientHeight, 96);
    CreateWindowExW(0, MainWindowClass, L"SoundSystem - Test", MainStyle, 0, 0, Outer.cx, Outer.cy, nullptr,
                    nullptr, Instance, this);
}

TWinMainForm::~TWinMainForm() {
    if (FWindow)
        DestroyWindow(FWindow);
    Destroy();
}

void TWinMainForm::Show(int ShowCommand) {
    ShowWindow(FWindow, ShowCommand);
    UpdateWindow(FWindow);
}

bool TWinMainForm::PreTranslate(MSG& Message) {
    return FWindow && IsDialogMessageW(FWindow, &Message);
}

HWND TWinMainForm::Control(int Id) const {
    return FControls[Slot(Id)].Window;
}

LRESULT CALLBACK TWinMainForm::WindowProc(HWND Window, UINT Message, WPARAM W, LPARAM L) {
    auto* Form = reinterpret_cast<TWinMainForm*>(GetWindowLongPtrW(Window, GWLP_USERDATA));
    if (Message == WM_NCCREATE) {
        Form = static_cast<TWinMainForm*>(reinterpret_cast<CREATESTRUCTW*>(L)->lpCreateParams);
        Form->FWindow = Window;
        SetWindowLongPtrW(Window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(Form));
    }
    if (!Form)
        return DefWindowProcW(Window, Message, W, L);
    // Nothing may unwind through the system's code that called us. The handlers report their
    // failures through the sound component; what escapes them still (memory running out) drops
    // the one message, and a window that cannot be made is refused.
    try {
        return Form->Handle(Message, W, L);
    } catch (...) {
        return Message == WM_CREATE ? -1 : 0;
    }
}

LRESULT TWinMainForm::Handle(UINT Message, WPARAM W, LPARAM L) {
    switch (Message) {
    case WM_CREATE:
        // The components first (the sound component opens the audio device, and what it reports
        // then reaches no one), then the controls and their settings, then the events.
        FLogic = std::make_unique<TMainFormLogic>(static_cast<TMainFormView&>(*this), ArchiveFolder());
        FDpi = DpiOf(FWindow);
        CreateControls();
        ApplySettings();
        FLogic->BindEvents();
        SetTimer(FWindow, ReadOutTimer, 10, nullptr);
        return 0;
    case WM_SHOWWINDOW:
        if (W && !FShown) {
            FShown = true;
            FLogic->FormShow();
            SetFocus(Control(idBtnLoadMVDb));
        }
        break;
    case WM_TIMER:
        if (W == ReadOutTimer && FLogic) {
            FLogic->tmrMainTimer();
            return 0;
        }
        break;
    case WM_COMMAND:
        if (L != 0) {
            OnCommand(LOWORD(W), HIWORD(W));
            return 0;
        }
        break;
    case WM_HSCROLL:
        if (L != 0) {
            OnScroll(reinterpret_cast<HWND>(L));
            return 0;
        }
        break;
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLOREDIT:
        if (const HBRUSH Brush = OnColour(reinterpret_cast<HDC>(W), reinterpret_cast<HWND>(L)))
            return reinterpret_cast<LRESULT>(Brush);
        break;
    case WM_SIZE:
        Layout();
        return 0;
    case WM_DPICHANGED: {
        // Everything is laid out again for the new monitor, at the size Windows suggests for it.
        FDpi = HIWORD(W);
        ApplySettings();
        const RECT* Suggested = reinterpret_cast<const RECT*>(L);
        SetWindowPos(FWindow, nullptr, Suggested->left, Suggested->top, Suggested->right - Suggested->left,
                     Suggested->bottom - Suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
    }
    case WM_ACTIVATE:
        // The focus goes back to the control that had it, as in a dialog.
        if (LOWORD(W) == WA_INACTIVE) {
            FFocus = GetFocus();
        } else if (FFocus && IsChild(FWindow, FFocus)) {
            SetFocus(FFocus);
            return 0;
        }
        break;
    case WM_DESTROY:
        Destroy();
        PostQuitMessage(0);
        return 0;
    case WM_NCDESTROY:
        SetWindowLongPtrW(FWindow, GWLP_USERDATA, 0);
        FWindow = nullptr;
        return 0;
    default:
        break;
    }
    return DefWindowProcW(FWindow, Message, W, L);
}

void TWinMainForm::Destroy() {
    // Nothing may call into the sound component while it goes: the read-out stops first.
    if (FWindow)
        KillTimer(FWindow, ReadOutTimer);
    FLogic.reset();
    for (HGDIOBJ* Object : {reinterpret_cast<HGDIOBJ*>(&FFont), reinterpret_cast<HGDIOBJ*>(&FPositionFont),
                            reinterpret_cast<HGDIOBJ*>(&FEditBrush)})
        if (*Object) {
            DeleteObject(*Object);
            *Object = nullptr;
        }
}

void TWinMainForm::CreateControls() {
    const HINSTANCE Instance = GetModuleHandleW(nullptr);
    for (const TLayout& C : Controls) {
        TControl& Slot = FControls[::Slot(C.Id)];
        Slot = {nullptr, C.Left, C.Top, C.Width, C.Height};
        Slot.Window = CreateWindowExW(C.ExStyle, C.Class, C.Text, C.Style, Scale(C.Left), Scale(C.Top),
                                      Scale(C.Width), Scale(C.Height), FWindow,
                                      reinterpret_cast<HMENU>(static_cast<INT_PTR>(C.Id)), Instance, nullptr);
    }
    // Tab follows the layout's numbering: the order of the controls among their siblings.
    HWND After = HWND_TOP;
    for (const TControlId Id : TabOrder) {
        SetWindowPos(Control(Id), After, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
        After = Control(Id);
    }
    for (const TBarSettings& B : Bars) {
        const HWND Bar = Control(B.Id);
        SendMessageW(Bar, TBM_SETRANGEMIN, FALSE, B.Min);
        SendMessageW(Bar, TBM_SETRANGEMAX, FALSE, B.Max);
        SendMessageW(Bar, TBM_SETTICFREQ, static_cast<WPARAM>(B.Frequency), 0);
        SendMessageW(Bar, TBM_SETLINESIZE, 0, 1);
        SendMessageW(Bar, TBM_SETPAGESIZE, 0, 2);
        SendMessageW(Bar, TBM_SETPOS, TRUE, B.Position);
    }
    FBarPositions = {Bars[0].Position, Bars[1].Position, Bars[2].Position};
    SendMessageW(Control(idCbLooped), BM_SETCHECK, BST_CHECKED, 0);
}

void TWinMainForm::ApplySettings() {
    // The fonts at the monitor's density; every control takes the window's, the position field
    // its own larger bold one.
    for (HFONT Font : {FFont, FPositionFont})
        if (Font)
            DeleteObject(Font);
    FFont = MakeFont(Scale(11), false);
    FPositionFont = MakeFont(Scale(13), true);
    for (const TControl& C : FControls)
        SendMessageW(C.Window, WM_SETFONT, reinterpret_cast<WPARAM>(FFont), FALSE);
    SendMessageW(Control(idEdPlayPos), WM_SETFONT, reinterpret_cast<WPARAM>(FPositionFont), FALSE);
    SendMessageW(Control(idLbMain), LB_SETITEMHEIGHT, 0, Scale(13));

    for (const TControl& C : FControls)
        SetWindowPos(C.Window, nullptr, Scale(C.Left), Scale(C.Top), Scale(C.Width), Scale(C.Height),
                     SWP_NOZORDER | SWP_NOACTIVATE);
    // Caption labels size themselves to their text from their top-left corner, so a font whose
    // letters run a little wider than the one the layout was drawn with never cuts one short.
    for (const TControlId Id : {idLabel1, idLabel2, idLabel3, idLabel4})
        FitToText(Id);
    // Panels 0 and 1 are 300 pixels wide; the last one runs on to the right end of the bar, so a
    // message there is not cut off at its 50 pixels.
    const int Parts[3] = {Scale(300), Scale(600), -1};
    SendMessageW(Control(idSbMain), SB_SETPARTS, 3, reinterpret_cast<LPARAM>(Parts));

    // The client area is the layout's at this density.
    const SIZE Outer = OuterSize(Scale(ClientWidth), Scale(ClientHeight), FDpi);
    SetWindowPos(FWindow, nullptr, 0, 0, Outer.cx, Outer.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    Layout();
    InvalidateRect(FWindow, nullptr, TRUE);
}

void TWinMainForm::FitToText(int Id) {
    const HWND Label = Control(Id);
    wchar_t Text[256] = {};
    const int Length = GetWindowTextW(Label, Text, 256);
    const HDC Dc = GetDC(Label);
    if (!Dc)
        return;
    const HGDIOBJ Old = SelectObject(Dc, FFont);
    SIZE Extent{};
    const BOOL Measured = GetTextExtentPoint32W(Dc, Text, Length, &Extent);
    SelectObject(Dc, Old);
    ReleaseDC(Label, Dc);
    if (Measured)
        SetWindowPos(Label, nullptr, 0, 0, Extent.cx, std::max<int>(Extent.cy, Scale(13)),
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void TWinMainForm::Layout() {
    // The status bar stays along the bottom edge at full width; every other control keeps its place.
    const HWND Status = Control(idSbMain);
    if (!Status)
        return;
    RECT Client;
    GetClientRect(FWindow, &Client);
    const int Height = Scale(StatusBarHeight);
    SetWindowPos(Status, nullptr, 0, Client.bottom - Height, Client.right, Height,
                 SWP_NOZORDER | SWP_NOACTIVATE);
}

void TWinMainForm::OnCommand(int Id, int Code) {
    if (!FLogic || Code != BN_CLICKED)
        return;
    switch (Id) {
    case idBtnLoadMVDb:
        FLogic->btnLoadMVDbClick();
        break;
    case idBtnPlay:
        FLogic->btnPlayClick();
        break;
    case idBtnStop:
        FLogic->btnStopClick();
        break;
    case idBtnStopAll:
        FLogic->btnStopAllClick();
        break;
    case idBtnReset:
        FLogic->btnResetClick();
        break;
    case idCbLooped:
        FLogic->cbLoopedClick();
        break;
    case idBtnFadeIn:
        FLogic->btnFadeInClick();
        break;
    case idBtnFadeOut:
        FLogic->btnFadeOutClick();
        break;
    default:
        break;
    }
}

void TWinMainForm::OnScroll(HWND Bar) {
    // A track bar reports every key, click and drag; its change is raised only when one of them
    // moved the position.
    for (const TTrackBarId Which : {TTrackBarId::tbVolume, TTrackBarId::tbPan, TTrackBarId::tbPitch}) {
        if (Control(BarId(Which)) != Bar)
            continue;
        const int Position = static_cast<int>(SendMessageW(Bar, TBM_GETPOS, 0, 0));
        if (Position == FBarPositions[BarSlot(Which)] || !FLogic)
            return;
        FBarPositions[BarSlot(Which)] = Position;
        switch (Which) {
        case TTrackBarId::tbVolume:
            FLogic->tbVolumeChange();
            break;
        case TTrackBarId::tbPan:
            FLogic->tbPanChange();
            break;
        case TTrackBarId::tbPitch:
            FLogic->tbPitchChange();
            break;
        }
        return;
    }
}

HBRUSH TWinMainForm::OnColour(HDC Dc, HWND Window) {
    const int Id = GetDlgCtrlID(Window);
    if (Id == idLblAktVolume || Id == idLblAktPan || Id == idLblAktPitch) {
        SetTextColor(Dc, RGB(128, 128, 128));
        SetBkColor(Dc, GetSysColor(COLOR_BTNFACE));
        return GetSysColorBrush(COLOR_BTNFACE);
    }
    if (Id == idEdPlayPos) {
        // Windows draws a disabled field's text in its own grey whatever colour is set here; the
        // navy is kept for the systems that honour it.
        if (!FEditBrush)
            FEditBrush = CreateSolidBrush(GetSysColor(COLOR_WINDOW));
        SetTextColor(Dc, RGB(0, 0, 128));
        SetBkColor(Dc, GetSysColor(COLOR_WINDOW));
        return FEditBrush;
    }
    return nullptr;
}

void TWinMainForm::SetCaption(const std::string& Text) {
    SetWindowTextW(FWindow, Wide(Text).c_str());
}

void TWinMainForm::SetPlayPosText(const std::string& Text) {
    SetWindowTextW(Control(idEdPlayPos), Wide(Text).c_str());
}

void TWinMainForm::SetReadOut(TReadOutId Label, const std::string& Text) {
    const int Id = Label == TReadOutId::lblAktVolume ? idLblAktVolume
                   : Label == TReadOutId::lblAktPan  ? idLblAktPan
                                                     : idLblAktPitch;
    SetWindowTextW(Control(Id), Wide(Text).c_str());
}

void TWinMainForm::SetPanelText(int Panel, const std::string& Text) {
    if (Panel < 0 || Panel > 2)
        return;
    SendMessageW(Control(idSbMain), SB_SETTEXTW, static_cast<WPARAM>(Panel),
                 reinterpret_cast<LPARAM>(Wide(Text).c_str()));
}

int TWinMainForm::TrackBarPosition(TTrackBarId Bar) const {
    return FBarPositions[BarSlot(Bar)];
}

void TWinMainForm::SetTrackBarPosition(TTrackBarId Bar, int Value) {
    // A track bar set by the program clamps, and raises its change only when the position moves.
    const HWND Window = Control(BarId(Bar));
    const int Min = static_cast<int>(SendMessageW(Window, TBM_GETRANGEMIN, 0, 0));
    const int Max = static_cast<int>(SendMessageW(Window, TBM_GETRANGEMAX, 0, 0));
    Value = std::clamp(Value, Min, Max);
    if (Value == FBarPositions[BarSlot(Bar)])
        return;
    SendMessageW(Window, TBM_SETPOS, TRUE, Value);
    // Reported through the same path as a user's move, so the handler runs once, here.
    OnScroll(Window);
}

bool TWinMainForm::LoopedChecked() const {
    return SendMessageW(Control(idCbLooped), BM_GETCHECK, 0, 0) == BST_CHECKED;
}

int TWinMainForm::SelectedEntry() const {
    const LRESULT Selected = SendMessageW(Control(idLbMain), LB_GETCURSEL, 0, 0);
    return Selected == LB_ERR ? -1 : static_cast<int>(Selected);
}

void TWinMainForm::AddEntry(const std::string& Text) {
    SendMessageW(Control(idLbMain), LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Wide(Text).c_str()));
}

void TWinMainForm::SelectEntry(int Entry) {
    SendMessageW(Control(idLbMain), LB_SETCURSEL, static_cast<WPARAM>(Entry), 0);
}
