/*
 * Carries out each window event as a call on the sound component, with the row selected in the
 * list as the sound index. State flows back two ways: the component's load and error events write
 * to the view, and the timer handler polls position, volume, pan and pitch into the read-outs and
 * bars. Moving a bar from the timer runs the same change handlers as a user's drag, so both paths
 * end in the status line.
 */
#include "MainFormLogic.h"

#include "KeyText.h"
#include <soundsystem/archive/MorvaneDb.h>
#include <soundsystem/sound/SoundSystem.h>

namespace {

using TTrackBar = TMainFormView::TTrackBarId;
using TReadOut = TMainFormView::TReadOutId;

std::string Number(std::int32_t Value) {
    return std::to_string(Value);
}

} // namespace

// The view is only stored here, not called. SoundSystem is declared before MVDb, so it is created
// first and destroyed last.
TMainFormLogic::TMainFormLogic(TMainFormView& View, std::string ArchiveFolder)
    : SoundSystem(std::make_unique<TSoundSystem>()), MVDb(std::make_unique<TMVDb>()), FView(View),
      FArchiveFolder(std::move(ArchiveFolder)) {
    MVDb->SetOpenMode(opUpdate);
}

TMainFormLogic::~TMainFormLogic() {
    SoundSystem->OnLoad = nullptr;
    SoundSystem->OnError = nullptr;
}

// The lambdas hold a bare this, which is why the destructor clears both. The handlers write to the
// view, so its controls must exist before this call.
void TMainFormLogic::BindEvents() {
    SoundSystem->OnLoad = [this](TObject* Sender, std::int32_t Index, std::string& Name) {
        SoundSystemLoad(Sender, Index, Name);
    };
    SoundSystem->OnError = [this](TObject* Sender, std::string ErrorText) {
        SoundSystemError(Sender, std::move(ErrorText));
    };
}

// Asked anew for each request and never cached; -1 is passed on unchecked, leaving the component
// to deal with it.
std::int32_t TMainFormLogic::Selected() const {
    return FView.SelectedEntry();
}

void TMainFormLogic::FormShow() {
    FView.SetCaption("   Soundlibrary - DLL  Version: " + SoundSystem->GetVersion());
}

void TMainFormLogic::btnLoadMVDbClick() {
    MVDb->SetFileName(FArchiveFolder + "Test.MVDb");
    SoundSystem->LoadFromArchive(*MVDb);
}

void TMainFormLogic::btnPlayClick() {
    SoundSystem->Play(Selected(), FView.LoopedChecked());
}

void TMainFormLogic::btnStopClick() {
    SoundSystem->Stop(Selected());
}

void TMainFormLogic::btnStopAllClick() {
    SoundSystem->StopAll();
}

void TMainFormLogic::btnResetClick() {
    SoundSystem->Reset(Selected());
}

void TMainFormLogic::cbLoopedClick() {
    SoundSystem->SetLooped(Selected(), FView.LoopedChecked());
}

void TMainFormLogic::btnFadeInClick() {
    SoundSystem->FadeIn(Selected(), 30);
}

void TMainFormLogic::btnFadeOutClick() {
    SoundSystem->FadeOut(Selected(), 30);
}

void TMainFormLogic::tbVolumeChange() {
    SoundSystem->SetVolume(Selected(), FView.TrackBarPosition(TTrackBar::tbVolume));
    WriteStatusLine();
}

void TMainFormLogic::tbPanChange() {
    SoundSystem->SetPan(Selected(), FView.TrackBarPosition(TTrackBar::tbPan));
    WriteStatusLine();
}

void TMainFormLogic::tbPitchChange() {
    SoundSystem->SetPitch(Selected(), FView.TrackBarPosition(TTrackBar::tbPitch));
    WriteStatusLine();
}

// Reads the values back from the component rather than from the bars, so the line shows what the
// component now reports.
void TMainFormLogic::WriteStatusLine() {
    const std::string Volume = Number(SoundSystem->GetVolume(Selected()));
    const std::string Pan = Number(SoundSystem->GetPan(Selected()));
    const std::string Pitch = Number(SoundSystem->GetPitch(Selected()));
    FView.SetPanelText(1, "Volume: " + Volume + "   Pan: " + Pan + "   Pitch: " + Pitch);
}

// Index appears only in the entry's text, as in "3  Door"; later requests use the row, so the two
// agree only while entries arrive in index order from 0. Each load puts the selection back on the
// first row.
void TMainFormLogic::SoundSystemLoad(TObject*, std::int32_t Index, std::string& Name) {
    FView.SetPanelText(2, "Titles loaded: " + Number(SoundSystem->Count()));
    FView.AddEntry(Number(Index) + "  " + KeyText(Name));
    FView.SelectEntry(0);
}

void TMainFormLogic::SoundSystemError(TObject*, std::string ErrorText) {
    // The component's messages may quote a key.
    FView.SetPanelText(2, KeyText(ErrorText));
}

void TMainFormLogic::tmrMainTimer() {
    // Each value is read afresh for its bar: moving a bar runs its change handler right here,
    // which hands the value back to the sound and rewrites the status line.
    FView.SetPlayPosText(Number(SoundSystem->GetPosition(Selected())));
    FView.SetReadOut(TReadOut::lblAktVolume, Number(SoundSystem->GetVolume(Selected())) + " %");
    // If a fade has taken the volume from 40 to 41, the bar moves to 41 and tbVolumeChange sets 41
    // again; an unchanged value runs no handler.
    FView.SetTrackBarPosition(TTrackBar::tbVolume, SoundSystem->GetVolume(Selected()));
    FView.SetReadOut(TReadOut::lblAktPan, Number(SoundSystem->GetPan(Selected())) + " %");
    FView.SetTrackBarPosition(TTrackBar::tbPan, SoundSystem->GetPan(Selected()));
    FView.SetReadOut(TReadOut::lblAktPitch, Number(SoundSystem->GetPitch(Selected())));
    FView.SetTrackBarPosition(TTrackBar::tbPitch, SoundSystem->GetPitch(Selected()));
}
