#pragma once
// What the test window does, apart from how it is drawn: the window's handlers, each passing its
// request straight to the sound component, and the 10 ms read-out. A window (Qt on Linux, Windows'
// common controls on Windows) is a thin view: it builds its controls, implements TMainFormView over
// them, and calls the handler of TMainFormLogic that each control's event is bound to.
//
// Texts handed to the view are UTF-8; keys and the messages that quote them come through KeyText.

#include <cstdint>
#include <memory>
#include <string>

class TMVDb;
class TObject;
class TSoundSystem;

// What the handlers need of the window's controls.
class TMainFormView {
public:
    enum class TTrackBarId { tbVolume, tbPan, tbPitch };
    enum class TReadOutId { lblAktVolume, lblAktPan, lblAktPitch };

    virtual ~TMainFormView() = default;

    virtual void SetCaption(const std::string& Text) = 0;
    // edPlayPos's text.
    virtual void SetPlayPosText(const std::string& Text) = 0;
    virtual void SetReadOut(TReadOutId Label, const std::string& Text) = 0;
    // The text of status bar panel 0, 1 or 2.
    virtual void SetPanelText(int Panel, const std::string& Text) = 0;
    virtual int TrackBarPosition(TTrackBarId Bar) const = 0;
    // As a track bar's Position: clamps Value into the bar's range, and when that differs from the
    // bar's position, moves the bar and runs its change handler (tbVolumeChange, ...) before
    // returning.
    virtual void SetTrackBarPosition(TTrackBarId Bar, int Value) = 0;
    virtual bool LoopedChecked() const = 0;
    // lbMain: the position of the selected entry, -1 when none is selected; appending an entry;
    // making an entry the selected one.
    virtual int SelectedEntry() const = 0;
    virtual void AddEntry(const std::string& Text) = 0;
    virtual void SelectEntry(int Entry) = 0;
};

class TMainFormLogic {
public:
    // Creates the window's components: the sound component (which loads the audio library and
    // opens the device) and the archive component, set to opUpdate. ArchiveFolder, ending in a
    // path separator, is where "Test.MVDb" is looked for. The view is only called from the
    // handlers, so it may build its controls after this.
    TMainFormLogic(TMainFormView& View, std::string ArchiveFolder);
    // Unbinds the sound component's events first, so nothing it reports while it goes reaches the
    // view.
    ~TMainFormLogic();
    TMainFormLogic(const TMainFormLogic&) = delete;
    TMainFormLogic& operator=(const TMainFormLogic&) = delete;

    // Binds the sound component's OnLoad and OnError to SoundSystemLoad and SoundSystemError. What
    // it reported before (while opening the device) reached no one.
    void BindEvents();

    std::unique_ptr<TSoundSystem> SoundSystem;
    std::unique_ptr<TMVDb> MVDb;
    const std::string& ArchiveFolder() const { return FArchiveFolder; }

    // Handlers, each bound to the control's event of the same name.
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

private:
    // The sound index every per-sound request passes: the selected entry of lbMain, -1 for none.
    std::int32_t Selected() const;
    void WriteStatusLine();

    TMainFormView& FView;
    std::string FArchiveFolder;
};
