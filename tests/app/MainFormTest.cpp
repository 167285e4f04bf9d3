// The window as a user meets it, under the offscreen platform: its layout, and what its handlers
// and read-out show while they drive the real sound component on the engine's null device.
#include "MainForm.h"
#include "FormTestSupport.h"
#include "ListBox.h"
#include "TrackBar.h"

#include "RunProgram.h"
#include <soundsystem/archive/MVDbWriter.h>
#include <soundsystem/sound/SoundSystem.h>

#include <QApplication>
#include <QCheckBox>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSlider>
#include <QStatusBar>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <numbers>

// Readable QStrings in failure messages.
inline void PrintTo(const QString& S, std::ostream* Out) {
    *Out << '"' << S.toStdString() << '"';
}

namespace {

using formtest::MakeWav;

// One row of the expected layout: Name is the object name findChild looks up, the four numbers are
// pixels in client coordinates, and Caption is what CaptionOf returns, so a control without text
// has an empty string here.
struct TPlacement {
    const char* Name;
    int Left, Top, Width, Height;
    const char* Caption;
};

// Where the layout puts each control, and what it says.
constexpr TPlacement Placements[] = {
    {"lblAktVolume", 240, 80, 73, 13, "0 %"},   {"lblAktPan", 240, 148, 73, 13, "0 %"},
    {"lblAktPitch", 240, 216, 73, 13, "1"},     {"tbPan", 124, 164, 300, 45, ""},
    {"btnLoadMVDb", 8, 8, 75, 25, "Load MVDb"}, {"btnPlay", 8, 80, 75, 25, "Play"},
    {"btnStop", 8, 112, 75, 25, "Stop"},        {"btnFadeIn", 8, 208, 75, 25, "FadeIn"},
    {"btnFadeOut", 8, 240, 75, 25, "FadeOut"},  {"tbVolume", 124, 96, 300, 45, ""},
    {"edPlayPos", 128, 28, 293, 24, ""},        {"lbMain", 448, 12, 377, 321, ""},
    {"cbLooped", 124, 300, 97, 17, "Looped"},   {"btnStopAll", 8, 144, 75, 25, "Stop All"},
    {"tbPitch", 124, 232, 297, 45, ""},         {"btnReset", 8, 176, 75, 25, "Reset"},
};

// Caption labels size themselves to their text, so only their corner and caption are fixed.
constexpr TPlacement Captions[] = {
    {"Label1", 124, 80, 0, 0, "Volume"},
    {"Label2", 124, 148, 0, 0, "Pan"},
    {"Label3", 128, 12, 0, 0, "Akt. Playposition"},
    {"Label4", 124, 216, 0, 0, "Pitch"},
};

// Tries label, button and line edit in turn. QAbstractButton covers the push buttons and the check
// box alike.
QString CaptionOf(QWidget* W) {
    if (auto* L = qobject_cast<QLabel*>(W))
        return L->text();
    if (auto* B = qobject_cast<QAbstractButton*>(W))
        return B->text();
    if (auto* E = qobject_cast<QLineEdit*>(W))
        return E->text();
    // The track bars and the list end here. A null QString compares equal to "", so their empty
    // Caption in the table matches.
    return {};
}

// The window's position relative to the client area, where the layout's coordinates count from.
QRect InClient(const TfrmMain& F, QWidget* W) {
    // Maps the widget's own origin up to the window rather than reading its geometry, which counts
    // from the direct parent. That matters for the status bar's panels, which are looked up inside
    // sbMain and not directly in the window.
    return {W->mapTo(&F, QPoint(0, 0)), W->size()};
}

TEST(MainFormLayout, ControlsStandWhereTheLayoutPutsThem) {
    TfrmMain F;
    F.show();
    EXPECT_EQ(F.size(), QSize(833, 362));
    for (const TPlacement& P : Placements) {
        SCOPED_TRACE(P.Name);
        auto* W = F.findChild<QWidget*>(P.Name);
        // A name that is not found ends the test here, since the next lines go through the
        // pointer.
        ASSERT_NE(W, nullptr);
        EXPECT_EQ(InClient(F, W), QRect(P.Left, P.Top, P.Width, P.Height));
        EXPECT_EQ(CaptionOf(W), P.Caption);
    }
    for (const TPlacement& P : Captions) {
        SCOPED_TRACE(P.Name);
        auto* W = F.findChild<QLabel*>(P.Name);
        ASSERT_NE(W, nullptr);
        EXPECT_EQ(InClient(F, W).topLeft(), QPoint(P.Left, P.Top));
        EXPECT_EQ(W->text(), P.Caption);
        // The width need only be at least the text's advance in the label's own font, so the check
        // holds for whichever font the machine supplies and fails when a label is narrower than
        // its text.
        EXPECT_GE(W->width(), W->fontMetrics().horizontalAdvance(W->text())) << "caption cut short";
    }
}

TEST(MainFormLayout, TrackBarsAndOtherSettings) {
    // The expected range, tick spacing and starting value of one bar; the settings the three bars
    // share are checked as constants in the loop.
    struct TBar {
        QSlider* Bar;
        int Min, Max, Frequency, Position;
    };
    // The timer is already active, but nothing in this test runs the event loop, so no tick comes
    // and the bars still hold their starting values: tbPan stands at -100, its minimum, and moves
    // to 0 only at a read-out.
    TfrmMain F;
    for (const TBar& B :
         {TBar{F.tbVolume, 0, 100, 5, 0}, TBar{F.tbPan, -100, 100, 10, -100}, TBar{F.tbPitch, 5, 20, 1, 5}}) {
        SCOPED_TRACE(B.Bar->objectName().toStdString());
        EXPECT_EQ(B.Bar->orientation(), Qt::Horizontal);
        EXPECT_EQ(B.Bar->tickPosition(), QSlider::TicksBelow);
        EXPECT_EQ(B.Bar->minimum(), B.Min);
        EXPECT_EQ(B.Bar->maximum(), B.Max);
        EXPECT_EQ(B.Bar->tickInterval(), B.Frequency);
        EXPECT_EQ(B.Bar->value(), B.Position);
        EXPECT_EQ(B.Bar->singleStep(), 1);
        EXPECT_EQ(B.Bar->pageStep(), 2);
    }
    EXPECT_TRUE(F.cbLooped->isChecked());
    EXPECT_FALSE(F.edPlayPos->isEnabled());
    EXPECT_EQ(F.lbMain->selectionMode(), QAbstractItemView::SingleSelection);
    EXPECT_EQ(F.lbMain->count(), 0);
    EXPECT_TRUE(F.tmrMain->isActive());
    EXPECT_EQ(F.tmrMain->interval(), 10);
    for (int Panel = 0; Panel < 3; ++Panel)
        EXPECT_EQ(F.PanelText(Panel), "");
}

// The keys move the bars as on a track bar: Up and Page Up towards the minimum, Down and Page Down
// towards the maximum; a move stops at the ends.
TEST(MainFormLayout, TrackBarKeysMoveAsOnATrackBar) {
    // One key and the signed move it must cause. The arrows move by the single step of 1 and the
    // page keys by the page step of 2.
    struct TKey {
        Qt::Key Key;
        const char* Name;
        int Delta; // from the middle of the bar
    };
    const TKey Keys[] = {
        {Qt::Key_Up, "Up", -1},         {Qt::Key_Down, "Down", +1},
        {Qt::Key_PageUp, "PageUp", -2}, {Qt::Key_PageDown, "PageDown", +2},
        {Qt::Key_Left, "Left", -1},     {Qt::Key_Right, "Right", +1},
    };
    TfrmMain F;
    F.tmrMain->stop(); // the read-out would pull the bars back to the (absent) sound's values
    for (TTrackBar* Bar : {F.tbVolume, F.tbPan, F.tbPitch}) {
        SCOPED_TRACE(Bar->objectName().toStdString());
        // Integer division gives 50 for volume, 0 for pan and (5 + 20) / 2 = 12 for pitch. Each
        // leaves more than two steps on both sides, so no move from the middle is cut off by an
        // end.
        const int Middle = (Bar->minimum() + Bar->maximum()) / 2;
        for (const TKey& K : Keys) {
            SCOPED_TRACE(K.Name);
            // Set again for each key, so that the moves do not add up and Delta can be compared
            // with the same middle.
            Bar->setValue(Middle);
            QTest::keyClick(Bar, K.Key);
            EXPECT_EQ(Bar->value(), Middle + K.Delta);
            // At the end the key points away from, the bar stays.
            const int End = K.Delta < 0 ? Bar->minimum() : Bar->maximum();
            Bar->setValue(End);
            QTest::keyClick(Bar, K.Key);
            EXPECT_EQ(Bar->value(), End);
        }
        Bar->setValue(Middle);
        // Home and End go to the ends by value: Home to the minimum, End to the maximum, in line
        // with Up moving towards the minimum.
        QTest::keyClick(Bar, Qt::Key_Home);
        EXPECT_EQ(Bar->value(), Bar->minimum());
        QTest::keyClick(Bar, Qt::Key_End);
        EXPECT_EQ(Bar->value(), Bar->maximum());
    }
}

TEST(MainFormLayout, FontsAndColours) {
    TfrmMain F;
    // QFontInfo describes the font actually matched, while QFont would merely repeat what was
    // asked for.
    const QFontInfo Window(F.font());
    EXPECT_EQ(Window.pixelSize(), 11);
    // The family can only be checked where the font file is installed; elsewhere a substitute is
    // matched, and the pixel size is still required to be 11.
    if (std::filesystem::exists("/usr/share/wine/fonts/tahoma.ttf")) {
        EXPECT_EQ(Window.family(), "Tahoma");
    }
    const QFontInfo Position(F.edPlayPos->font());
    EXPECT_EQ(Position.pixelSize(), 13);
    EXPECT_TRUE(Position.bold());
    // The colour is read from the Disabled group because the field is disabled, and that group is
    // the one it is painted with.
    EXPECT_EQ(F.edPlayPos->palette().color(QPalette::Disabled, QPalette::Text), QColor(0, 0, 128));
    for (QLabel* L : {F.lblAktVolume, F.lblAktPan, F.lblAktPitch}) {
        EXPECT_EQ(L->palette().color(QPalette::WindowText), QColor(128, 128, 128));
        // The mask drops the vertical alignment bits, so only the horizontal part is compared.
        EXPECT_EQ(L->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);
    }
    // A caption label keeps the window's own text colour, in contrast to the grey of the three
    // value labels above.
    EXPECT_EQ(F.Label1->palette().color(QPalette::WindowText), F.palette().color(QPalette::WindowText));
}

TEST(MainFormLayout, TabOrderFollowsTheNumbering) {
    TfrmMain F;
    F.show();
    // focusWidget() yields null while no window of the application is active, so the window is
    // made active before the focus is set and followed.
    QApplication::setActiveWindow(&F);
    F.btnLoadMVDb->setFocus();
    // The disabled position field takes no focus; after the last control Tab comes round again.
    const QWidget* Expected[] = {F.btnPlay,    F.btnStop, F.btnFadeIn, F.btnFadeOut,
                                 F.tbVolume,   F.tbPan,   F.lbMain,    F.cbLooped,
                                 F.btnStopAll, F.tbPitch, F.btnReset,  F.btnLoadMVDb};
    // Starting from btnLoadMVDb, twelve Tabs visit the other eleven controls and come back to it.
    // Each key goes to whichever widget has the focus now, so one wrong stop shifts all the stops
    // after it.
    for (const QWidget* Next : Expected) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), Next) << Next->objectName().toStdString();
    }
}

TEST(MainFormLayout, StatusBarFollowsTheBottomEdgeWhenResized) {
    TfrmMain F;
    F.show();
    // The window first grows and then shrinks. The last size, 900 by 400, stays in force for the
    // panel checks below the loop.
    for (const QSize Size : {QSize(833, 362), QSize(1000, 500), QSize(900, 400)}) {
        F.resize(Size);
        // Lets the resize and the layout work it causes run before the positions are read.
        QApplication::processEvents();
        // The bar is 19 pixels high and spans the window: at height 362 its top is at 343, at
        // height 500 at 481. The list and the button must stay where they were.
        EXPECT_EQ(InClient(F, F.sbMain), QRect(0, Size.height() - 19, Size.width(), 19));
        EXPECT_EQ(InClient(F, F.lbMain), QRect(448, 12, 377, 321));
        EXPECT_EQ(InClient(F, F.btnReset), QRect(8, 176, 75, 25));
    }
    // Panels 0 and 1 are 300 pixels wide; the last one runs on to the right end.
    int Left = 0;
    // Left takes the values 0, 300 and 600. A tolerance of 3 pixels on the edges leaves room for
    // the margins and gaps of the status bar.
    for (int Panel = 0; Panel < 3; ++Panel) {
        auto* L = F.sbMain->findChild<QLabel*>(QStringLiteral("sbMainPanel%1").arg(Panel));
        ASSERT_NE(L, nullptr);
        const QRect R = InClient(F, L);
        EXPECT_NEAR(R.left(), Left, 3) << Panel;
        if (Panel < 2) {
            EXPECT_EQ(R.width(), 300);
        } else {
            // QRect::right() is left + width - 1, so the right edge of a window 900 wide is 899.
            EXPECT_NEAR(R.right(), 899, 3);
        }
        Left += 300;
    }
}

// An upper limit for waits on the event loop. qWaitFor returns as soon as its condition holds, so
// a large value costs time only when the condition never comes true.
constexpr int HangGuardMs = 20000;

// A window whose "Test.MVDb" lies in a folder of its own.
class MainFormTest : public testing::Test {
protected:
    std::string ArchivePath() const { return Folder + "/Test.MVDb"; }
    // The window is given its folder with the closing slash; ArchivePath names the file that is
    // expected inside it.
    std::string FolderArg() const { return Folder + "/"; }

    // Three sounds and a text, which is never listed.
    void WriteThreeTitles() {
        // The text stands between the sounds, so the tests also show that entries are numbered by
        // sound: sfx/mid.wav is the third key in the archive but entry 1 in the list.
        TMVDbWriter Writer;
        Writer.Add("sfx/low.wav", MakeWav(1.0, 220));
        Writer.Add("notes.txt", std::string("not a sound"));
        Writer.Add("sfx/mid.wav", MakeWav(1.0, 440));
        Writer.Add("sfx/high.wav", MakeWav(1.0, 880));
        ASSERT_TRUE(Writer.Save(ArchivePath()));
    }

    formtest::TTempFolder Temp;
    std::string Folder = Temp.Dir().string();
};

// Takes the rows in the order shown, so comparing the result checks text, order and count at once.
QStringList Entries(const TfrmMain& F) {
    QStringList L;
    for (int i = 0; i < F.lbMain->count(); ++i)
        L << F.lbMain->item(i)->text();
    return L;
}

TEST_F(MainFormTest, CaptionShowsTheLibraryVersionOnceShown) {
    TfrmMain F(FolderArg());
    EXPECT_EQ(F.windowTitle(), "SoundSystem - Test");
    F.show();
    EXPECT_EQ(F.windowTitle(), "   Soundlibrary - DLL  Version: " +
                                   QString::fromStdString(F.Logic->SoundSystem->GetVersion()));
    EXPECT_FALSE(F.Logic->SoundSystem->GetVersion().empty()) << "the audio library did not load";
}

// The component reports a device that cannot be opened while it is being created, before the
// window binds its handler: the window shows nothing of it and still lists the titles.
TEST_F(MainFormTest, StartUpFailureIsNotShownAndLoadingStillWorks) {
    WriteThreeTitles();
    const QByteArray Device = qgetenv("ADR_DEVICE");
    qputenv("ADR_DEVICE", "no-such-device");
    TfrmMain F(FolderArg());
    if (Device.isNull())
        qunsetenv("ADR_DEVICE");
    else
        qputenv("ADR_DEVICE", Device);
    EXPECT_EQ(F.PanelText(2), "");
    F.btnLoadMVDb->click();
    EXPECT_EQ(F.PanelText(2), "Titles loaded: 3");
    F.btnPlay->click();
    EXPECT_EQ(F.PanelText(2), "Titles loaded: 3") << "a Play without a device reports nothing";
    EXPECT_EQ(F.Logic->SoundSystem->GetVolume(0), -1);
}

TEST_F(MainFormTest, FirstTickWithNothingLoaded) {
    TfrmMain F(FolderArg());
    // The timer runs from the start: its first tick comes from the event loop.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !F.edPlayPos->text().isEmpty(); }, HangGuardMs));
    EXPECT_EQ(F.edPlayPos->text(), "0");
    EXPECT_EQ(F.lblAktVolume->text(), "0 %");
    EXPECT_EQ(F.lblAktPan->text(), "0 %");
    EXPECT_EQ(F.lblAktPitch->text(), "0");
    // The volume bar already stands at 0 and the pitch bar already at 5, so the read-out changes
    // neither, and a slider signals only real changes. The pan bar's move from -100 to 0 is the
    // one change that runs a handler.
    EXPECT_EQ(F.tbVolume->value(), 0);
    EXPECT_EQ(F.tbPan->value(), 0) << "moved from -100 by the read-out";
    EXPECT_EQ(F.tbPitch->value(), 5) << "0 clamps to the minimum";
    // The panel shows the value read, 0, and not the 5 to which the pitch bar is clamped.
    EXPECT_EQ(F.PanelText(1), "Volume: 0   Pan: 0   Pitch: 0")
        << "written by the pan handler inside the read-out";
    EXPECT_EQ(F.PanelText(0), "");
    EXPECT_EQ(F.PanelText(2), "");
}

TEST_F(MainFormTest, PlayWithAnEmptyListReportsIndexMinusOne) {
    TfrmMain F(FolderArg());
    // With no entries the list has no current row, which Qt reports as -1, and that index ends up
    // in the message.
    F.btnPlay->click();
    EXPECT_EQ(F.PanelText(2), "Unable to play sound no.:  -1");
}

TEST_F(MainFormTest, MissingArchiveIsCreatedEmpty) {
    TfrmMain F(FolderArg());
    F.btnLoadMVDb->click();
    std::ifstream In(ArchivePath(), std::ios::binary);
    const std::vector<std::uint8_t> Bytes((std::istreambuf_iterator<char>(In)), {});
    // The file is compared byte for byte, so its length counts too. A file that was not created
    // would read as an empty vector and fail here.
    EXPECT_EQ(Bytes, (std::vector<std::uint8_t>{0x4D, 0x56, 0x44, 0x62, 0, 0, 0, 0, 0x0C, 0, 0, 0}));
    EXPECT_EQ(F.lbMain->count(), 0);
    // Loading no titles leaves the panel empty rather than announcing a count of 0.
    EXPECT_EQ(F.PanelText(2), "");
}

TEST_F(MainFormTest, FirstLoadListsTheTitlesAndASecondAddsNothing) {
    WriteThreeTitles();
    TfrmMain F(FolderArg());
    F.btnLoadMVDb->click();
    const QStringList Expected = {"0  sfx/low.wav", "1  sfx/mid.wav", "2  sfx/high.wav"};
    EXPECT_EQ(Entries(F), Expected);
    EXPECT_EQ(F.PanelText(2), "Titles loaded: 3");
    // The size is asserted first because front() on the next line needs an element. Loading
    // selects the first entry by itself.
    ASSERT_EQ(F.lbMain->selectedItems().size(), 1);
    EXPECT_EQ(F.lbMain->row(F.lbMain->selectedItems().front()), 0);

    // Moving off row 0 makes a reselection visible: if the second load selected the first entry
    // again, the current row would be 0 and not 2.
    F.lbMain->setCurrentRow(2);
    F.btnLoadMVDb->click();
    EXPECT_EQ(Entries(F), Expected);
    EXPECT_EQ(F.lbMain->currentRow(), 2) << "nothing was added, so nothing reselected";
}

TEST_F(MainFormTest, NeverPlayedTitleReadsMinusOne) {
    WriteThreeTitles();
    TfrmMain F(FolderArg());
    F.btnLoadMVDb->click();
    F.Logic->tmrMainTimer();
    EXPECT_EQ(F.edPlayPos->text(), "-1");
    EXPECT_EQ(F.lblAktVolume->text(), "-1 %");
    EXPECT_EQ(F.lblAktPan->text(), "-1 %");
    EXPECT_EQ(F.lblAktPitch->text(), "-1");
    EXPECT_EQ(F.tbVolume->value(), 0);
    EXPECT_EQ(F.tbPan->value(), -1);
    EXPECT_EQ(F.tbPitch->value(), 5);
    EXPECT_EQ(F.PanelText(1), "Volume: -1   Pan: -1   Pitch: -1");
}

// The controls act on the selected entry, and the read-out pulls the bars to the playing sound,
// running their handlers as it goes.
TEST_F(MainFormTest, PlayingTheSelectedTitleMovesTheBars) {
    WriteThreeTitles();
    TfrmMain F(FolderArg());
    F.btnLoadMVDb->click();
    F.lbMain->setCurrentRow(1);
    F.btnPlay->click();
    EXPECT_EQ(F.Logic->SoundSystem->GetVolume(1), 100);
    EXPECT_EQ(F.Logic->SoundSystem->GetVolume(0), -1)
        << "the first entry was played instead of the selected one";
    F.Logic->tmrMainTimer();
    EXPECT_EQ(F.lblAktVolume->text(), "100 %");
    EXPECT_EQ(F.tbVolume->value(), 100);
    EXPECT_EQ(F.lblAktPan->text(), "0 %");
    EXPECT_EQ(F.lblAktPitch->text(), "10");
    EXPECT_EQ(F.tbPitch->value(), 10);
    EXPECT_EQ(F.PanelText(1), "Volume: 100   Pan: 0   Pitch: 10");
    EXPECT_GE(F.edPlayPos->text().toInt(), 0);

    // A user's move of a bar goes to the sound and the status line.
    F.tbPitch->setValue(15);
    EXPECT_EQ(F.Logic->SoundSystem->GetPitch(1), 15);
    EXPECT_EQ(F.PanelText(1), "Volume: 100   Pan: 0   Pitch: 15");
    F.btnStop->click();
    EXPECT_EQ(F.Logic->SoundSystem->GetVolume(1), -1);
}

// Each button reaches the selected sound and only that one ("Stop All" every sound).
TEST_F(MainFormTest, ButtonsActOnTheSelectedTitle) {
    WriteThreeTitles();
    TfrmMain F(FolderArg());
    F.btnLoadMVDb->click();
    auto PlayEntry = [&](int Row) {
        F.lbMain->setCurrentRow(Row);
        F.btnPlay->click();
        ASSERT_EQ(F.Logic->SoundSystem->GetVolume(Row), 100);
    };
    PlayEntry(2);
    PlayEntry(1);
    F.btnFadeIn->click();
    EXPECT_EQ(F.Logic->SoundSystem->GetVolume(1), 0) << "a fade-in starts from silence";
    EXPECT_EQ(F.Logic->SoundSystem->GetVolume(2), 100);
    F.btnStop->click();
    EXPECT_EQ(F.Logic->SoundSystem->GetVolume(1), -1);
    EXPECT_EQ(F.Logic->SoundSystem->GetVolume(2), 100);

    PlayEntry(1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return F.Logic->SoundSystem->GetPosition(1) > 4000; }, HangGuardMs));
    const int Before = F.Logic->SoundSystem->GetPosition(1);
    F.btnReset->click();
    EXPECT_LT(F.Logic->SoundSystem->GetPosition(1), Before) << "not rewound";

    F.btnStopAll->click();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(F.Logic->SoundSystem->GetVolume(i), -1) << i;
}

// "Looped" ticked while a short sound plays keeps it going past its end.
TEST_F(MainFormTest, LoopedCheckBoxReachesThePlayingSound) {
    TMVDbWriter Writer;
    Writer.Add("blip.wav", MakeWav(0.2, 660));
    ASSERT_TRUE(Writer.Save(ArchivePath()));
    TfrmMain F(FolderArg());
    F.btnLoadMVDb->click();
    F.cbLooped->click();
    ASSERT_FALSE(F.cbLooped->isChecked());
    F.btnPlay->click();
    F.cbLooped->click();
    ASSERT_TRUE(F.cbLooped->isChecked());
    QTest::qWait(1000); // five times the sound's length
    EXPECT_GE(F.Logic->SoundSystem->GetPosition(0), 0) << "the sound ended: it was not set to repeat";
    F.cbLooped->click();
    EXPECT_TRUE(QTest::qWaitFor([&] { return F.Logic->SoundSystem->GetPosition(0) < 0; }, HangGuardMs))
        << "unticked, the sound should end";
}

TEST_F(MainFormTest, FadeOutMovesTheVolumeBarDownUntilTheSoundStops) {
    WriteThreeTitles();
    TfrmMain F(FolderArg());
    F.btnLoadMVDb->click();
    ASSERT_TRUE(F.cbLooped->isChecked());
    F.btnPlay->click();
    F.Logic->tmrMainTimer();
    ASSERT_EQ(F.tbVolume->value(), 100);
    F.btnFadeOut->click();
    // The fade's timer and the read-out both tick on the event loop.
    ASSERT_TRUE(QTest::qWaitFor([&] { return F.tbVolume->value() < 90; }, HangGuardMs));
    EXPECT_GT(F.tbVolume->value(), 0);
    EXPECT_EQ(F.lblAktVolume->text(), QString::number(F.tbVolume->value()) + " %");
    ASSERT_TRUE(QTest::qWaitFor([&] { return F.lblAktVolume->text() == "-1 %"; }, HangGuardMs));
    EXPECT_EQ(F.tbVolume->value(), 0);
    EXPECT_EQ(F.edPlayPos->text(), "-1");
}

// Whatever the user clicks in the list, the title selected stays selected, so the buttons keep
// acting on it.
TEST_F(MainFormTest, ListNeverLosesItsSelection) {
    WriteThreeTitles();
    TfrmMain F(FolderArg());
    F.show();
    F.btnLoadMVDb->click();
    ASSERT_EQ(F.lbMain->count(), 3);
    QWidget* View = F.lbMain->viewport();
    const QPoint Below(View->width() / 2, View->height() - 4);
    ASSERT_FALSE(F.lbMain->indexAt(Below).isValid()) << "no empty space below the entries";
    auto Centre = [&](int Row) { return F.lbMain->visualItemRect(F.lbMain->item(Row)).center(); };
    auto Selected = [&] {
        std::vector<int> Rows;
        for (const QModelIndex& I : F.lbMain->selectionModel()->selectedIndexes())
            Rows.push_back(I.row());
        return Rows;
    };

    struct TAction {
        const char* Name;
        std::function<void()> Do;
    };
    const TAction Actions[] = {
        {"click below the last entry", [&] { QTest::mouseClick(View, Qt::LeftButton, {}, Below); }},
        {"Ctrl+click below the last entry",
         [&] { QTest::mouseClick(View, Qt::LeftButton, Qt::ControlModifier, Below); }},
        {"double click below the last entry", [&] { QTest::mouseDClick(View, Qt::LeftButton, {}, Below); }},
        {"Ctrl+click on the selected entry",
         [&] {
             QTest::mouseClick(View, Qt::LeftButton, Qt::ControlModifier, Centre(F.lbMain->currentRow()));
         }},
        {"Ctrl+Space on the selected entry",
         [&] { QTest::keyClick(F.lbMain, Qt::Key_Space, Qt::ControlModifier); }},
        {"press on the entry, release below",
         [&] {
             QTest::mousePress(View, Qt::LeftButton, {}, Centre(F.lbMain->currentRow()));
             QTest::mouseMove(View, Below);
             QTest::mouseRelease(View, Qt::LeftButton, {}, Below);
         }},
    };
    for (const int Row : {2, 0}) {
        for (const TAction& A : Actions) {
            SCOPED_TRACE(A.Name);
            // An ordinary click, or a Ctrl+click, on another entry selects it as in any list.
            QTest::mouseClick(View, Qt::LeftButton, {}, Centre(1));
            QTest::mouseClick(View, Qt::LeftButton, Row == 0 ? Qt::ControlModifier : Qt::KeyboardModifiers{},
                              Centre(Row));
            ASSERT_EQ(Selected(), std::vector<int>{Row});
            A.Do();
            EXPECT_EQ(Selected(), std::vector<int>{Row});
            EXPECT_EQ(F.lbMain->currentRow(), Row);
        }
    }

    // The buttons still reach the title that stayed selected.
    QTest::mouseClick(View, Qt::LeftButton, {}, Centre(1));
    QTest::mouseClick(View, Qt::LeftButton, {}, Below);
    F.btnPlay->click();
    EXPECT_EQ(F.PanelText(2), "Titles loaded: 3");
    EXPECT_EQ(F.Logic->SoundSystem->GetVolume(1), 100);
    QTest::mouseClick(View, Qt::LeftButton, Qt::ControlModifier, Centre(1));
    F.btnStop->click();
    EXPECT_EQ(F.Logic->SoundSystem->GetVolume(1), -1) << "Stop did not reach the playing title";
}

TEST_F(MainFormTest, KeysWithOddBytesAreListedOnOneLine) {
    TMVDbWriter Writer;
    Writer.Add("line\nfeed.wav", MakeWav(0.2, 440));
    Writer.Add("caf\xE9.wav", MakeWav(0.2, 440));
    Writer.Add("caf\xC3\xA9.wav", MakeWav(0.2, 440));
    ASSERT_TRUE(Writer.Save(ArchivePath()));
    TfrmMain F(FolderArg());
    F.btnLoadMVDb->click();
    const QStringList Expected = {"0  line\\x0Afeed.wav", QString::fromUtf8("1  caf\xC3\xA9.wav"),
                                  QString::fromUtf8("2  caf\xC3\xA9.wav")};
    EXPECT_EQ(Entries(F), Expected);
    // The component's messages quote keys too.
    F.Logic->SoundSystemError(nullptr, "Error while loading caf\xE9\n.wav !");
    EXPECT_EQ(F.PanelText(2), QString::fromUtf8("Error while loading caf\xC3\xA9\\x0A.wav !"));
}

// The archive's folder is named by bytes: one that is not UTF-8 works as any other.
TEST_F(MainFormTest, FolderWhoseNameIsNotUtf8) {
    // The byte E9 followed by "n" cannot be UTF-8, so a path that went through a Unicode string
    // and back would no longer name this folder.
    const std::string Latin = Folder + "/lat\xE9n/";
    ASSERT_TRUE(std::filesystem::create_directory(Latin));
    {
        // This window lives in a block of its own, so it is gone before the archive it created is
        // written anew; a second window then loads the new one.
        TfrmMain F(Latin);
        F.btnLoadMVDb->click();
        EXPECT_EQ(F.lbMain->count(), 0);
    }
    EXPECT_TRUE(std::filesystem::exists(Latin + "Test.MVDb")) << "the missing archive was not created";
    TMVDbWriter Writer;
    Writer.Add("tone.wav", MakeWav(0.2, 440));
    ASSERT_TRUE(Writer.Save(Latin + "Test.MVDb"));
    TfrmMain F(Latin);
    F.btnLoadMVDb->click();
    EXPECT_EQ(Entries(F), QStringList{"0  tone.wav"});
}

// The program itself in such a folder finds the archive beside it.
TEST_F(MainFormTest, ProgramInAFolderWhoseNameIsNotUtf8) {
    const std::string Latin = Folder + "/lat\xE9n/";
    ASSERT_TRUE(std::filesystem::create_directory(Latin));
    // The program is copied because it looks for the archive in the folder it stands in, and that
    // folder is what this test varies.
    std::filesystem::copy_file(LIST_TITLES_PROGRAM, Latin + "list-titles");
    std::filesystem::create_symlink(AUDIO_LIBRARY, Latin + "libaudiere.so");
    TRunOptions Options;
    // The child process gets the null sound device and the offscreen platform, so it needs neither
    // a sound card nor a display.
    Options.Env = {"ADR_DEVICE=null", "QT_QPA_PLATFORM=offscreen"};

    // No archive yet: an empty one is made beside the program.
    TRunResult R = RunProgram({Latin + "list-titles"}, Options);
    ASSERT_EQ(R.ExitCode, 0) << R.Err;
    // The first output line is the folder, slash included, in its original bytes; with an empty
    // archive no entry follows.
    EXPECT_EQ(R.Out, Latin + "\n");
    EXPECT_TRUE(std::filesystem::exists(Latin + "Test.MVDb"));

    TMVDbWriter Writer;
    Writer.Add("sfx/low.wav", MakeWav(0.2, 220));
    Writer.Add("sfx/high.wav", MakeWav(0.2, 880));
    ASSERT_TRUE(Writer.Save(Latin + "Test.MVDb"));
    // The same copy runs again, now with two sounds beside it, and prints each row as the list
    // shows it: the number, two spaces and the key.
    R = RunProgram({Latin + "list-titles"}, Options);
    ASSERT_EQ(R.ExitCode, 0) << R.Err;
    EXPECT_EQ(R.Out, Latin + "\n0  sfx/low.wav\n1  sfx/high.wav\n");
}

// Installed, the program lies in PREFIX/bin/ and the demo archive in PREFIX/share/soundsystem/:
// the window opens that one when there is none beside it, and the one beside it when there is.
TEST_F(MainFormTest, ProgramFindsTheInstalledDemoArchive) {
    const std::string Bin = Folder + "/prefix/bin/";
    const std::string Share = Folder + "/prefix/share/soundsystem/";
    ASSERT_TRUE(std::filesystem::create_directories(Bin));
    ASSERT_TRUE(std::filesystem::create_directories(Share));
    std::filesystem::copy_file(LIST_TITLES_PROGRAM, Bin + "list-titles");
    std::filesystem::create_symlink(AUDIO_LIBRARY, Bin + "libaudiere.so");
    TMVDbWriter Installed;
    Installed.Add("installed.wav", MakeWav(0.2, 440));
    ASSERT_TRUE(Installed.Save(Share + "Test.MVDb"));
    TRunOptions Options;
    Options.Env = {"ADR_DEVICE=null", "QT_QPA_PLATFORM=offscreen"};

    TRunResult R = RunProgram({Bin + "list-titles"}, Options);
    ASSERT_EQ(R.ExitCode, 0) << R.Err;
    EXPECT_EQ(R.Out, Bin + "../share/soundsystem/\n0  installed.wav\n");
    EXPECT_FALSE(std::filesystem::exists(Bin + "Test.MVDb")) << "an archive was made beside the program";

    TMVDbWriter Beside;
    Beside.Add("beside.wav", MakeWav(0.2, 880));
    ASSERT_TRUE(Beside.Save(Bin + "Test.MVDb"));
    R = RunProgram({Bin + "list-titles"}, Options);
    ASSERT_EQ(R.ExitCode, 0) << R.Err;
    EXPECT_EQ(R.Out, Bin + "\n0  beside.wav\n");
}

} // namespace
