#pragma once
// The test window made of Windows' common controls: a thin view over TMainFormLogic, which holds
// what every handler does. The window builds the controls from the layout (positions designed at
// 96 pixels per inch, scaled to the monitor's), shows what the logic tells it, and calls the
// logic's handler for each control's event; its 10 ms read-out is a window timer.

#include "MainFormLogic.h"

#include <windows.h>

#include <array>
#include <memory>
#include <string>

class TWinMainForm final : private TMainFormView {
public:
    // Registers the window class (once) and creates the window with its components and controls,
    // hidden; Show shows it. Created() is false when the system refused the window.
    TWinMainForm();
    ~TWinMainForm() override;
    TWinMainForm(const TWinMainForm&) = delete;
    TWinMainForm& operator=(const TWinMainForm&) = delete;

    bool Created() const { return FWindow != nullptr; }
    HWND Window() const { return FWindow; }
    void Show(int ShowCommand);
    // For the message loop: Tab, Shift+Tab and the keys of the focused control, as in a dialog.
    bool PreTranslate(MSG& Message);

private:
    struct TControl {
        HWND Window = nullptr;
        int Left, Top, Width, Height;
    };

    static LRESULT CALLBACK WindowProc(HWND Window, UINT Message, WPARAM W, LPARAM L);
    LRESULT Handle(UINT Message, WPARAM W, LPARAM L);
    void CreateControls();
    void ApplySettings();
    void Layout();
    void FitToText(int Id);
    void OnCommand(int Id, int Code);
    void OnScroll(HWND Bar);
    HBRUSH OnColour(HDC Dc, HWND Control);
    void Destroy();

    int Scale(int Pixels) const { return MulDiv(Pixels, static_cast<int>(FDpi), 96); }
    HWND Control(int Id) const;

    // TMainFormView
    void SetCaption(const std::string& Text) override;
    void SetPlayPosText(const std::string& Text) override;
    void SetReadOut(TReadOutId Label, const std::string& Text) override;
    void SetPanelText(int Panel, const std::string& Text) override;
    int TrackBarPosition(TTrackBarId Bar) const override;
    void SetTrackBarPosition(TTrackBarId Bar, int Value) override;
    bool LoopedChecked() const override;
    int SelectedEntry() const override;
    void AddEntry(const std::string& Text) override;
    void SelectEntry(int Entry) override;

    HWND FWindow = nullptr;
    UINT FDpi = 96;
    bool FShown = false;
    HFONT FFont = nullptr;         // Tahoma, 11 pixels at 96 dpi
    HFONT FPositionFont = nullptr; // Tahoma bold, 13 pixels at 96 dpi
    HBRUSH FEditBrush = nullptr;
    HWND FFocus = nullptr; // the control that had the focus when the window was deactivated
    // Each bar's position as the handlers last saw it: a scroll message that leaves it as it is
    // raises no change.
    std::array<int, 3> FBarPositions{};
    std::array<TControl, 21> FControls{};
    std::unique_ptr<TMainFormLogic> FLogic;
};
