// The window's handlers without a window: TMainFormLogic drives the real sound component on the
// engine's null device, and shows what it does on a view that records every call and behaves as
// the controls do (a track bar clamps and raises its change only when its position changes). Fade
// timers run on a manual clock, so a fade is stepped tick by tick.
#include "FormTestSupport.h"
#include "KeyText.h"
#include "MainFormLogic.h"

#include <soundsystem/archive/MVDbWriter.h>
#include <soundsystem/platform/Timer.h>
#include <soundsystem/sound/SoundSystem.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

namespace {

using formtest::MakeWav;
using TBar = TMainFormView::TTrackBarId;
using TReadOut = TMainFormView::TReadOutId;
using TLog = std::vector<std::string>;

const char* BarName(TBar Bar) {
    return Bar == TBar::tbVolume ? "tbVolume" : Bar == TBar::tbPan ? "tbPan" : "tbPitch";
}

const char* ReadOutName(TReadOut Label) {
    return Label == TReadOut::lblAktVolume ? "lblAktVolume"
           : Label == TReadOut::lblAktPan  ? "lblAktPan"
                                           : "lblAktPitch";
}

// The controls' state as the layout starts them, and a log line for every call.
class TRecordingView final : public TMainFormView {
public:
    struct TTrackBarState {
        int Min, Max, Position;
    };

    TMainFormLogic* Logic = nullptr;
    TLog Log;
    std::string Caption = "SoundSystem - Test", PlayPos;
    std::array<std::string, 3> ReadOuts{"0 %", "0 %", "1"};
    std::array<std::string, 3> Panels;
    std::array<TTrackBarState, 3> Bars{{{0, 100, 0}, {-100, 100, -100}, {5, 20, 5}}};
    std::vector<std::string> Entries;
    int Selection = -1;
    bool Looped = true;

    TTrackBarState& State(TBar Bar) { return Bars[static_cast<std::size_t>(Bar)]; }
    const std::string& ReadOut(TReadOut Label) const { return ReadOuts[static_cast<std::size_t>(Label)]; }

    void SetCaption(const std::string& Text) override {
        Log.push_back("Caption " + Text);
        Caption = Text;
    }
    void SetPlayPosText(const std::string& Text) override {
        Log.push_back("edPlayPos " + Text);
        PlayPos = Text;
    }
    void SetReadOut(TReadOut Label, const std::string& Text) override {
        Log.push_back(std::string(ReadOutName(Label)) + " " + Text);
        ReadOuts[static_cast<std::size_t>(Label)] = Text;
    }
    void SetPanelText(int Panel, const std::string& Text) override {
        Log.push_back("Panel" + std::to_string(Panel) + " " + Text);
        Panels.at(static_cast<std::size_t>(Panel)) = Text;
    }
    int TrackBarPosition(TBar Bar) const override { return Bars[static_cast<std::size_t>(Bar)].Position; }
    void SetTrackBarPosition(TBar Bar, int Value) override {
        Log.push_back(std::string(BarName(Bar)) + " := " + std::to_string(Value));
        Move(Bar, Value);
    }
    bool LoopedChecked() const override { return Looped; }
    int SelectedEntry() const override { return Selection; }
    void AddEntry(const std::string& Text) override {
        Log.push_back("Add " + Text);
        Entries.push_back(Text);
    }
    void SelectEntry(int Entry) override {
        Log.push_back("Select " + std::to_string(Entry));
        Selection = Entry;
    }

    // A track bar's Position, set by the program or by the user's move: clamped, and the change
    // handler runs when the position changes.
    void Move(TBar Bar, int Value) {
        TTrackBarState& S = State(Bar);
        Value = std::clamp(Value, S.Min, S.Max);
        if (Value == S.Position)
            return;
        S.Position = Value;
        Log.push_back(std::string(BarName(Bar)) + "Change");
        switch (Bar) {
        case TBar::tbVolume:
            Logic->tbVolumeChange();
            break;
        case TBar::tbPan:
            Logic->tbPanChange();
            break;
        case TBar::tbPitch:
            Logic->tbPitchChange();
            break;
        }
    }
};

// Sets or (with nullptr) removes an environment variable of this process.
void SetEnvironment(const char* Name, const char* Value) {
#ifdef _WIN32
    _putenv_s(Name, Value ? Value : "");
#else
    if (Value)
        setenv(Name, Value, 1);
    else
        unsetenv(Name);
#endif
}

// Polls a condition that the engine's own thread makes true, up to a bound that only a hang
// reaches.
bool WaitFor(const std::function<bool()>& Condition) {
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!Condition()) {
        if (std::chrono::steady_clock::now() > Deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The window's components and handlers over a recording view, the archive in a folder of the
// test's own, fade timers on a manual clock.
class FormLogicTest : public testing::Test {
protected:
    FormLogicTest() : Previous(SetTimerHost(&Clock)) {}
    ~FormLogicTest() override {
        Form.reset();
        SetTimerHost(Previous);
    }

    // Creates the components, then binds their events, as the window does.
    void Create() {
        Form = std::make_unique<TMainFormLogic>(View, Folder.Path());
        View.Logic = Form.get();
        Form->BindEvents();
    }
    std::string ArchivePath() const { return Folder.Path() + "Test.MVDb"; }

    // Three sounds and a text, which is never listed.
    void WriteThreeTitles() {
        TMVDbWriter Writer;
        Writer.Add("sfx/low.wav", MakeWav(1.0, 220));
        Writer.Add("notes.txt", std::string("not a sound"));
        Writer.Add("sfx/mid.wav", MakeWav(1.0, 440));
        Writer.Add("sfx/high.wav", MakeWav(1.0, 880));
        ASSERT_TRUE(Writer.Save(ArchivePath()));
    }
    void LoadThreeTitles() {
        WriteThreeTitles();
        Create();
        Form->btnLoadMVDbClick();
        ASSERT_EQ(View.Entries.size(), 3u);
    }
    TSoundSystem& Sound() { return *Form->SoundSystem; }
    audiere::OutputStream* Stream(int Index) {
        return Sound().Sounds().at(static_cast<std::size_t>(Index))->SoundStream();
    }

    formtest::TTempFolder Folder;
    TManualTimerHost Clock;
    TTimerHost* Previous;
    TRecordingView View;
    std::unique_ptr<TMainFormLogic> Form;
};

TEST_F(FormLogicTest, FormShowPutsTheLibraryVersionInTheCaption) {
    Create();
    ASSERT_FALSE(Sound().GetVersion().empty()) << "the audio library did not load";
    EXPECT_EQ(View.Caption, "SoundSystem - Test") << "nothing is shown before FormShow";
    Form->FormShow();
    EXPECT_EQ(View.Caption, "   Soundlibrary - DLL  Version: " + Sound().GetVersion());
}

// A device that cannot be opened is reported while the component is created, before its events
// are bound: the view is told nothing, and loading still works.
TEST_F(FormLogicTest, WhatTheComponentReportsBeforeBindingReachesNoOne) {
    WriteThreeTitles();
    const char* Device = std::getenv("ADR_DEVICE");
    const std::string Saved = Device ? Device : "";
    SetEnvironment("ADR_DEVICE", "no-such-device");
    Create();
    SetEnvironment("ADR_DEVICE", Device ? Saved.c_str() : nullptr);
    EXPECT_EQ(View.Log, TLog{});
    Form->btnLoadMVDbClick();
    EXPECT_EQ(View.Panels[2], "Titles loaded: 3");
}

// Each title announced is listed as "index  key", the count goes to panel 2, and entry 0 is
// selected again after every entry; a second load finds nothing new and leaves the selection.
TEST_F(FormLogicTest, LoadListsEachTitleAndSelectsTheFirst) {
    WriteThreeTitles();
    Create();
    Form->btnLoadMVDbClick();
    EXPECT_EQ(Form->MVDb->FileName(), ArchivePath());
    const TLog Expected = {
        "Panel2 Titles loaded: 1", "Add 0  sfx/low.wav",  "Select 0",
        "Panel2 Titles loaded: 2", "Add 1  sfx/mid.wav",  "Select 0",
        "Panel2 Titles loaded: 3", "Add 2  sfx/high.wav", "Select 0",
    };
    EXPECT_EQ(View.Log, Expected);

    View.Selection = 2;
    View.Log.clear();
    Form->btnLoadMVDbClick();
    EXPECT_EQ(View.Log, TLog{}) << "nothing was added, so nothing is shown or reselected";
    EXPECT_EQ(View.Selection, 2);
}

TEST_F(FormLogicTest, LoadWithNoArchiveCreatesAnEmptyOneAndShowsNothing) {
    Create();
    Form->btnLoadMVDbClick();
    std::ifstream In(ArchivePath(), std::ios::binary);
    const std::vector<std::uint8_t> Bytes((std::istreambuf_iterator<char>(In)), {});
    EXPECT_EQ(Bytes, (std::vector<std::uint8_t>{0x4D, 0x56, 0x44, 0x62, 0, 0, 0, 0, 0x0C, 0, 0, 0}));
    EXPECT_EQ(View.Log, TLog{});
}

// Keys and messages that quote them reach the view as one line of valid UTF-8.
TEST_F(FormLogicTest, KeysAndMessagesAreShownOnOneLine) {
    TMVDbWriter Writer;
    Writer.Add("line\nfeed.wav", MakeWav(0.2, 440));
    Writer.Add("caf\xE9.wav", MakeWav(0.2, 440));
    Writer.Add("caf\xC3\xA9.wav", MakeWav(0.2, 440));
    ASSERT_TRUE(Writer.Save(ArchivePath()));
    Create();
    Form->btnLoadMVDbClick();
    const std::vector<std::string> Expected = {"0  line\\x0Afeed.wav", "1  caf\xC3\xA9.wav",
                                               "2  caf\xC3\xA9.wav"};
    EXPECT_EQ(View.Entries, Expected);
    Form->SoundSystemError(nullptr, "Error while loading caf\xE9\n.wav !");
    EXPECT_EQ(View.Panels[2], "Error while loading caf\xC3\xA9\\x0A.wav !");
}

TEST_F(FormLogicTest, PlayWithNothingSelectedReportsIndexMinusOne) {
    Create();
    Form->btnPlayClick();
    EXPECT_EQ(View.Log, TLog{"Panel2 Unable to play sound no.:  -1"});
}

// Every button reaches the selected title and only that one ("Stop All" every title).
TEST_F(FormLogicTest, ButtonsActOnTheSelectedTitle) {
    LoadThreeTitles();
    View.Selection = 2;
    View.Looped = false;
    Form->btnPlayClick();
    ASSERT_NE(Stream(2), nullptr);
    EXPECT_FALSE(Stream(2)->getRepeat()) << "Play passes Looped as it is checked";
    View.Selection = 1;
    View.Looped = true;
    Form->btnPlayClick();
    ASSERT_NE(Stream(1), nullptr);
    EXPECT_TRUE(Stream(1)->getRepeat());
    EXPECT_EQ(Sound().GetVolume(0), -1) << "the first entry was played instead of the selected one";

    Form->btnFadeInClick();
    EXPECT_EQ(Sound().GetVolume(1), 0) << "a fade-in starts from silence";
    Clock.Advance(30 * 40);
    EXPECT_EQ(Sound().GetVolume(1), 40) << "one percent every 30 ms";
    EXPECT_EQ(Sound().GetVolume(2), 100);

    ASSERT_TRUE(WaitFor([&] { return Sound().GetPosition(1) > 4000; }));
    const int Before = Sound().GetPosition(1);
    Form->btnResetClick();
    EXPECT_LT(Sound().GetPosition(1), Before) << "not rewound";

    Form->btnStopClick();
    EXPECT_EQ(Sound().GetVolume(1), -1);
    EXPECT_EQ(Sound().GetVolume(2), 100);
    Form->btnPlayClick();
    Form->btnStopAllClick();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Sound().GetVolume(i), -1) << i;
    EXPECT_EQ(View.Panels[2], "Titles loaded: 3") << "no request failed";
}

TEST_F(FormLogicTest, LoopedReachesThePlayingTitle) {
    LoadThreeTitles();
    View.Selection = 1;
    Form->btnPlayClick();
    ASSERT_NE(Stream(1), nullptr);
    ASSERT_TRUE(Stream(1)->getRepeat());
    View.Looped = false;
    Form->cbLoopedClick();
    EXPECT_FALSE(Stream(1)->getRepeat());
    View.Looped = true;
    Form->cbLoopedClick();
    EXPECT_TRUE(Stream(1)->getRepeat());
}

// A bar moved by the user hands its position to the selected sound, then panel 1 shows all three
// values as the sound reports them, the pitch always after "   Pitch: ".
TEST_F(FormLogicTest, TrackBarsSetTheSelectedSoundAndWriteTheStatusLine) {
    LoadThreeTitles();
    View.Selection = 1;
    Form->btnPlayClick();
    struct TCase {
        TBar Bar;
        int Value;
        const char* StatusLine;
    };
    const TCase Cases[] = {
        {TBar::tbVolume, 40, "Volume: 40   Pan: 0   Pitch: 10"},
        {TBar::tbPan, -30, "Volume: 40   Pan: -30   Pitch: 10"},
        {TBar::tbPitch, 15, "Volume: 40   Pan: -30   Pitch: 15"},
        {TBar::tbPan, 100, "Volume: 40   Pan: 100   Pitch: 15"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(BarName(C.Bar));
        View.Log.clear();
        View.Move(C.Bar, C.Value);
        EXPECT_EQ(View.Log,
                  (TLog{std::string(BarName(C.Bar)) + "Change", std::string("Panel1 ") + C.StatusLine}));
    }
    EXPECT_EQ(Sound().GetVolume(1), 40);
    EXPECT_EQ(Sound().GetPan(1), 100);
    EXPECT_EQ(Sound().GetPitch(1), 15);
    EXPECT_EQ(Sound().GetVolume(2), -1) << "only the selected title is set";

    // With nothing selected the setters do nothing and the getters give 0.
    View.Selection = -1;
    View.Move(TBar::tbVolume, 70);
    EXPECT_EQ(View.Panels[1], "Volume: 0   Pan: 0   Pitch: 0");
    EXPECT_EQ(Sound().GetVolume(1), 40);
}

// Right after start: every read-out shows what index -1 gives, in the order the refresh takes,
// and the pan bar, moved from -100 to 0, runs its handler inside the refresh.
TEST_F(FormLogicTest, FirstTickWithNothingLoaded) {
    Create();
    Form->tmrMainTimer();
    const TLog Expected = {
        "edPlayPos 0",
        "lblAktVolume 0 %",
        "tbVolume := 0",
        "lblAktPan 0 %",
        "tbPan := 0",
        "tbPanChange",
        "Panel1 Volume: 0   Pan: 0   Pitch: 0",
        "lblAktPitch 0",
        "tbPitch := 0",
    };
    EXPECT_EQ(View.Log, Expected);
    EXPECT_EQ(View.State(TBar::tbVolume).Position, 0);
    EXPECT_EQ(View.State(TBar::tbPan).Position, 0);
    EXPECT_EQ(View.State(TBar::tbPitch).Position, 5) << "0 clamps to the minimum";
    View.Log.clear();
    Form->tmrMainTimer();
    EXPECT_EQ(std::count_if(View.Log.begin(), View.Log.end(),
                            [](const std::string& L) { return L.ends_with("Change"); }),
              0)
        << "the bars agree with the sound now";
}

TEST_F(FormLogicTest, TickOnANeverPlayedTitleReadsMinusOne) {
    LoadThreeTitles();
    Form->tmrMainTimer();
    EXPECT_EQ(View.PlayPos, "-1");
    EXPECT_EQ(View.ReadOut(TReadOut::lblAktVolume), "-1 %");
    EXPECT_EQ(View.ReadOut(TReadOut::lblAktPan), "-1 %");
    EXPECT_EQ(View.ReadOut(TReadOut::lblAktPitch), "-1");
    EXPECT_EQ(View.State(TBar::tbVolume).Position, 0);
    EXPECT_EQ(View.State(TBar::tbPan).Position, -1);
    EXPECT_EQ(View.State(TBar::tbPitch).Position, 5);
    EXPECT_EQ(View.Panels[1], "Volume: -1   Pan: -1   Pitch: -1");
}

// The read-out pulls the bars to the playing sound, and follows a fade-out down until the sound
// stops by itself.
TEST_F(FormLogicTest, TickFollowsThePlayingSoundThroughAFadeOut) {
    LoadThreeTitles();
    View.Selection = 1;
    Form->btnPlayClick();
    Form->tmrMainTimer();
    EXPECT_EQ(View.ReadOut(TReadOut::lblAktVolume), "100 %");
    EXPECT_EQ(View.State(TBar::tbVolume).Position, 100);
    EXPECT_EQ(View.ReadOut(TReadOut::lblAktPan), "0 %");
    EXPECT_EQ(View.ReadOut(TReadOut::lblAktPitch), "10");
    EXPECT_EQ(View.State(TBar::tbPitch).Position, 10);
    EXPECT_EQ(View.Panels[1], "Volume: 100   Pan: 0   Pitch: 10");
    EXPECT_GE(std::stoi(View.PlayPos), 0);
    EXPECT_EQ(Sound().GetVolume(1), 100) << "handing the value read back changes nothing";

    Form->btnFadeOutClick();
    Clock.Advance(30 * 10);
    Form->tmrMainTimer();
    EXPECT_EQ(View.ReadOut(TReadOut::lblAktVolume), "90 %");
    EXPECT_EQ(View.State(TBar::tbVolume).Position, 90);
    EXPECT_EQ(View.Panels[1], "Volume: 90   Pan: 0   Pitch: 10");
    Clock.Advance(30 * 100);
    Form->tmrMainTimer();
    EXPECT_EQ(View.ReadOut(TReadOut::lblAktVolume), "-1 %");
    EXPECT_EQ(View.State(TBar::tbVolume).Position, 0);
    EXPECT_EQ(View.PlayPos, "-1");
}

// Keys are shown as the command-line programs show them: control characters as \xNN, a key that
// is not UTF-8 read as Windows-1252.
TEST(KeyText, ShowsEveryKeyOnOneLine) {
    struct TCase {
        const char* Name;
        std::string Bytes;
        std::string Shown;
    };
    const TCase Cases[] = {
        {"plain", "sfx/low.wav", "sfx/low.wav"},
        {"empty", "", ""},
        {"UTF-8", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5"},
        {"line feed", "a\nb.wav", "a\\x0Ab.wav"},
        {"NUL, tab, CR, ESC, DEL", std::string("\0\t\r\x1B\x7F", 5), "\\x00\\x09\\x0D\\x1B\\x7F"},
        {"C1 control in UTF-8", "a\xC2\x85z", "a\\xC2\\x85z"},
        {"byte-order mark kept",
         "\xEF\xBB\xBF"
         "a",
         "\xEF\xBB\xBF"
         "a"},
        {"Latin-1 letter", "caf\xE9.wav", "caf\xC3\xA9.wav"},
        {"Windows-1252 signs", "\x80\x99\x9C\x8A", "\xE2\x82\xAC\xE2\x84\xA2\xC5\x93\xC5\xA0"},
        {"undefined Windows-1252 bytes", "\x81\x8D\x8F\x90\x9D", "\\x81\\x8D\\x8F\\x90\\x9D"},
        {"control in a Windows-1252 key", "\xE9\n", "\xC3\xA9\\x0A"},
        {"cut-off sequence", "ab\xC3", "ab\xC3\x83"},
        {"overlong form", "\xC0\xAF", "\xC3\x80\xC2\xAF"},
        {"encoded surrogate", "\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xE2\x82\xAC"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\xC3\xB4\\x90\xE2\x82\xAC\xE2\x82\xAC"},
        {"highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"stray continuation byte", "a\xA9", "a\xC2\xA9"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        EXPECT_EQ(KeyText(C.Bytes), C.Shown);
    }
}

} // namespace
