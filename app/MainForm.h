#pragma once
// The test window: every control passes its request straight to the sound component, and a
// 10 ms timer mirrors the selected sound's position, volume, pan and pitch into the read-out.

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
class TMVDb;
class TListBox;
class TObject;
class TQtTimerHost;
class TSoundSystem;
class TTimerHost;
class TTrackBar;

class TfrmMain : public QMainWindow {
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

    // Destroyed explicitly, before the controls and the timer host.
    std::unique_ptr<TSoundSystem> SoundSystem;
    std::unique_ptr<TMVDb> MVDb;
    QTimer* tmrMain = nullptr;

    // The text of status bar panel 0, 1 or 2.
    QString PanelText(int Panel) const;
    // The folder where "Test.MVDb" is looked for.
    const std::string& ArchiveFolder() const { return FArchiveFolder; }

    // Handlers, bound to the controls' events.
    void FormShow();
    void btnLoadMVDbClick();
    void btnPlayClick();
    void btnStopClick();
    void btnStopAllClick();
    void btnResetClick();
    void cbLoopedClick();
    void btnFadeInClick();
    void btnFadeOutClick();
    void tbVolumeChange();
    void tbPanChange();
    void tbPitchChange();
    void SoundSystemLoad(TObject* Sender, std::int32_t Index, std::string& Name);
    void SoundSystemError(TObject* Sender, std::string ErrorText);
    void tmrMainTimer();

protected:
    void showEvent(QShowEvent* Event) override;

private:
    void CreateComponents();
    void CreateControls();
    void ApplySettings();
    void BindEvents();

    // The sound index every per-sound request passes: the selected entry of lbMain, -1 for none.
    std::int32_t SelectedIndex() const;
    void SetPanelText(int Panel, const QString& Text);
    void WriteStatusLine();

    // The component timers (fades) tick on this window's event loop while the window exists.
    std::unique_ptr<TQtTimerHost> FTimerHost;
    TTimerHost* FPreviousTimerHost = nullptr;
    std::string FArchiveFolder;
    std::array<QLabel*, 3> FPanels{};
};
