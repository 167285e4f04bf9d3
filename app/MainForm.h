#pragma once
// The test window drawn with Qt: a thin view over TMainFormLogic, which holds what every handler
// does. The window builds the controls, shows what the logic tells it, and binds each control's
// event to the logic's handler of the same name.

#include "MainFormLogic.h"

#include <QMainWindow>
#include <QString>

#include <array>
#include <memory>
#include <string>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStatusBar;
class QTimer;
class TListBox;
class TQtTimerHost;
class TTimerHost;
class TTrackBar;

class TfrmMain : public QMainWindow, private TMainFormView {
    Q_OBJECT

public:
    // ArchiveFolder is where "Test.MVDb" is looked for, as the bytes of its path, ending in a path
    // separator; empty means the folder of the running program.
    explicit TfrmMain(std::string ArchiveFolder = {}, QWidget* Parent = nullptr);
    ~TfrmMain() override;

    // The controls, named as in the window's layout.
    QLabel* Label1 = nullptr;
    QLabel* Label2 = nullptr;
    QLabel* Label3 = nullptr;
    QLabel* lblAktVolume = nullptr;
    QLabel* lblAktPan = nullptr;
    QLabel* lblAktPitch = nullptr;
    QLabel* Label4 = nullptr;
    TTrackBar* tbPan = nullptr;
    QPushButton* btnLoadMVDb = nullptr;
    QPushButton* btnPlay = nullptr;
    QPushButton* btnStop = nullptr;
    QStatusBar* sbMain = nullptr;
    QPushButton* btnFadeIn = nullptr;
    QPushButton* btnFadeOut = nullptr;
    TTrackBar* tbVolume = nullptr;
    QLineEdit* edPlayPos = nullptr;
    TListBox* lbMain = nullptr;
    QCheckBox* cbLooped = nullptr;
    QPushButton* btnStopAll = nullptr;
    TTrackBar* tbPitch = nullptr;
    QPushButton* btnReset = nullptr;

    // The handlers and the components they drive (SoundSystem, MVDb); destroyed explicitly,
    // before the controls and the timer host.
    std::unique_ptr<TMainFormLogic> Logic;
    QTimer* tmrMain = nullptr;

    // The text of status bar panel 0, 1 or 2.
    QString PanelText(int Panel) const;
    // The folder where "Test.MVDb" is looked for.
    const std::string& ArchiveFolder() const { return Logic->ArchiveFolder(); }

protected:
    void showEvent(QShowEvent* Event) override;

private:
    void CreateControls();
    void ApplySettings();
    void BindEvents();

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

    TTrackBar* Bar(TTrackBarId Which) const;

    // The component timers (fades) tick on this window's event loop while the window exists.
    std::unique_ptr<TQtTimerHost> FTimerHost;
    TTimerHost* FPreviousTimerHost = nullptr;
    std::array<QLabel*, 3> FPanels{};
};
