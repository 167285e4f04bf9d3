#include "MainForm.h"

#include "KeyText.h"
#include "ListBox.h"
#include "ProgramFolder.h"
#include "QtTimerHost.h"
#include "TrackBar.h"
#include "archive/MorvaneDb.h"
#include "sound/SoundSystem.h"

#include <QCheckBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QStatusBar>
#include <QStyledItemDelegate>
#include <QTimer>

namespace {

// The layout was drawn in Tahoma at 11 pixels. Wine's metric-compatible copy is used where it is
// installed; otherwise the platform's sans-serif at the same pixel size keeps the captions inside
// their controls. Only the regular face is taken: Wine's bold file does not draw bold, while the
// emboldened regular face does.
QString FormFontFamily() {
    static const QString Family = [] {
        const int Regular =
            QFontDatabase::addApplicationFont(QStringLiteral("/usr/share/wine/fonts/tahoma.ttf"));
        if (Regular >= 0 && !QFontDatabase::applicationFontFamilies(Regular).isEmpty())
            return QFontDatabase::applicationFontFamilies(Regular).front();
        return QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
    }();
    return Family;
}

QFont FormFont(int PixelSize, bool Bold = false) {
    QFont Font(FormFontFamily());
    Font.setPixelSize(PixelSize);
    Font.setBold(Bold);
    return Font;
}

// List entries are 13 pixels high, whatever the style would make of the font.
class TFixedHeightDelegate final : public QStyledItemDelegate {
public:
    TFixedHeightDelegate(int Height, QObject* Parent) : QStyledItemDelegate(Parent), FHeight(Height) {}
    QSize sizeHint(const QStyleOptionViewItem& Option, const QModelIndex& Index) const override {
        return {QStyledItemDelegate::sizeHint(Option, Index).width(), FHeight};
    }

private:
    int FHeight;
};

template <class T> T* Place(QWidget* Parent, const char* Name, int Left, int Top, int Width, int Height) {
    auto* Control = new T(Parent);
    Control->setObjectName(QString::fromLatin1(Name));
    Control->setGeometry(Left, Top, Width, Height);
    return Control;
}

TTrackBar* TrackBar(QWidget* Parent, const char* Name, int Left, int Top, int Width, int Min, int Max,
                    int Frequency, int Position) {
    auto* Bar = Place<TTrackBar>(Parent, Name, Left, Top, Width, 45);
    Bar->setTickPosition(QSlider::TicksBelow);
    Bar->setTickInterval(Frequency);
    Bar->setSingleStep(1);
    Bar->setPageStep(2);
    Bar->setRange(Min, Max);
    Bar->setValue(Position);
    return Bar;
}

QPushButton* Button(QWidget* Parent, const char* Name, int Left, int Top, const char* Caption) {
    auto* B = Place<QPushButton>(Parent, Name, Left, Top, 75, 25);
    B->setText(QString::fromLatin1(Caption));
    return B;
}

QLabel* Label(QWidget* Parent, const char* Name, int Left, int Top, int Width, const char* Caption) {
    auto* L = Place<QLabel>(Parent, Name, Left, Top, Width, 13);
    L->setText(QString::fromLatin1(Caption));
    return L;
}

// A read-out label: centred in a fixed box, grey.
QLabel* ReadOut(QWidget* Parent, const char* Name, int Top, const char* Caption) {
    QLabel* L = Label(Parent, Name, 240, Top, 73, Caption);
    L->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    QPalette P = L->palette();
    P.setColor(QPalette::WindowText, QColor(128, 128, 128));
    L->setPalette(P);
    return L;
}

QString Text(const std::string& S) {
    return QString::fromUtf8(S.data(), static_cast<qsizetype>(S.size()));
}

} // namespace

TfrmMain::TfrmMain(std::string ArchiveFolder, QWidget* Parent)
    : QMainWindow(Parent), FTimerHost(std::make_unique<TQtTimerHost>()),
      FArchiveFolder(std::move(ArchiveFolder)) {
    FPreviousTimerHost = SetTimerHost(FTimerHost.get());
    if (FArchiveFolder.empty())
        FArchiveFolder = ProgramFolder();
    CreateComponents();
    CreateControls();
    ApplySettings();
    BindEvents();
    tmrMain->start();
}

TfrmMain::~TfrmMain() {
    // Nothing may call into the sound component while it goes: the read-out stops first, and
    // the controls, destroyed after this body, no longer report their changes.
    tmrMain->stop();
    for (QObject* Child : findChildren<QObject*>())
        Child->blockSignals(true);
    SoundSystem.reset();
    MVDb.reset();
    SetTimerHost(FPreviousTimerHost);
}

void TfrmMain::CreateComponents() {
    // The sound component opens the audio device here; its handlers are bound only later, so
    // what it reports while starting up reaches no one.
    SoundSystem = std::make_unique<TSoundSystem>();
    MVDb = std::make_unique<TMVDb>();
    tmrMain = new QTimer(this);
    tmrMain->setObjectName(QStringLiteral("tmrMain"));
}

void TfrmMain::CreateControls() {
    auto* Client = new QWidget(this);
    Client->setObjectName(QStringLiteral("Client"));
    setCentralWidget(Client);

    Label1 = Label(Client, "Label1", 124, 80, 34, "Volume");
    Label2 = Label(Client, "Label2", 124, 148, 18, "Pan");
    Label3 = Label(Client, "Label3", 128, 12, 80, "Akt. Playposition");
    lblAktVolume = ReadOut(Client, "lblAktVolume", 80, "0 %");
    lblAktPan = ReadOut(Client, "lblAktPan", 148, "0 %");
    lblAktPitch = ReadOut(Client, "lblAktPitch", 216, "1");
    Label4 = Label(Client, "Label4", 124, 216, 23, "Pitch");
    tbPan = TrackBar(Client, "tbPan", 124, 164, 300, -100, 100, 10, -100);
    btnLoadMVDb = Button(Client, "btnLoadMVDb", 8, 8, "Load MVDb");
    btnPlay = Button(Client, "btnPlay", 8, 80, "Play");
    btnStop = Button(Client, "btnStop", 8, 112, "Stop");

    sbMain = new QStatusBar(this);
    sbMain->setObjectName(QStringLiteral("sbMain"));
    sbMain->setSizeGripEnabled(false);
    sbMain->setFixedHeight(19);
    auto* Panels = new QWidget(sbMain);
    auto* Row = new QHBoxLayout(Panels);
    Row->setContentsMargins(0, 0, 0, 0);
    Row->setSpacing(0);
    // The last panel runs on to the right end of the bar, as a status bar's last part does, so a
    // message there is not cut off at its 50 pixels.
    static constexpr int PanelWidths[3] = {300, 300, 50};
    for (int i = 0; i < 3; ++i) {
        auto* Panel = new QLabel(Panels);
        Panel->setObjectName(QStringLiteral("sbMainPanel%1").arg(i));
        if (i < 2)
            Panel->setFixedWidth(PanelWidths[i]);
        else
            Panel->setMinimumWidth(PanelWidths[i]);
        Panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        Panel->setIndent(2);
        Row->addWidget(Panel, i < 2 ? 0 : 1);
        FPanels[i] = Panel;
    }
    sbMain->addWidget(Panels, 1);
    setStatusBar(sbMain);

    btnFadeIn = Button(Client, "btnFadeIn", 8, 208, "FadeIn");
    btnFadeOut = Button(Client, "btnFadeOut", 8, 240, "FadeOut");
    tbVolume = TrackBar(Client, "tbVolume", 124, 96, 300, 0, 100, 5, 0);

    edPlayPos = Place<QLineEdit>(Client, "edPlayPos", 128, 28, 293, 24);
    edPlayPos->setEnabled(false);
    QPalette Navy = edPlayPos->palette();
    for (QPalette::ColorGroup Group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        Navy.setColor(Group, QPalette::Text, QColor(0, 0, 128));
    edPlayPos->setPalette(Navy);

    lbMain = Place<TListBox>(Client, "lbMain", 448, 12, 377, 321);
    lbMain->setUniformItemSizes(true);
    lbMain->setItemDelegate(new TFixedHeightDelegate(13, lbMain));

    cbLooped = Place<QCheckBox>(Client, "cbLooped", 124, 300, 97, 17);
    cbLooped->setText(QStringLiteral("Looped"));
    cbLooped->setChecked(true);

    btnStopAll = Button(Client, "btnStopAll", 8, 144, "Stop All");
    tbPitch = TrackBar(Client, "tbPitch", 124, 232, 297, 5, 20, 1, 5);
    btnReset = Button(Client, "btnReset", 8, 176, "Reset");
}

void TfrmMain::ApplySettings() {
    setObjectName(QStringLiteral("frmMain"));
    setWindowTitle(QStringLiteral("SoundSystem - Test"));
    // The window's font, which the controls take; the position field's own is larger and bold.
    setFont(FormFont(11));
    edPlayPos->setFont(FormFont(13, true));
    // Caption labels size themselves to their text from their top-left corner, so a font whose
    // letters run a little wider than the one the layout was drawn with never cuts one short.
    for (QLabel* L : {Label1, Label2, Label3, Label4})
        L->adjustSize();
    move(0, 0);
    resize(833, 362);

    // Tab order, as numbered in the layout.
    QWidget* Order[] = {btnLoadMVDb, btnPlay, btnStop,  btnFadeIn,  btnFadeOut, tbVolume, tbPan,
                        edPlayPos,   lbMain,  cbLooped, btnStopAll, tbPitch,    btnReset};
    for (std::size_t i = 0; i + 1 < std::size(Order); ++i)
        setTabOrder(Order[i], Order[i + 1]);

    MVDb->SetOpenMode(opUpdate);
    tmrMain->setInterval(10);
}

void TfrmMain::BindEvents() {
    connect(tbPan, &QSlider::valueChanged, this, &TfrmMain::tbPanChange);
    connect(btnLoadMVDb, &QPushButton::clicked, this, &TfrmMain::btnLoadMVDbClick);
    connect(btnPlay, &QPushButton::clicked, this, &TfrmMain::btnPlayClick);
    connect(btnStop, &QPushButton::clicked, this, &TfrmMain::btnStopClick);
    connect(btnFadeIn, &QPushButton::clicked, this, &TfrmMain::btnFadeInClick);
    connect(btnFadeOut, &QPushButton::clicked, this, &TfrmMain::btnFadeOutClick);
    connect(tbVolume, &QSlider::valueChanged, this, &TfrmMain::tbVolumeChange);
    connect(cbLooped, &QCheckBox::clicked, this, &TfrmMain::cbLoopedClick);
    connect(btnStopAll, &QPushButton::clicked, this, &TfrmMain::btnStopAllClick);
    connect(tbPitch, &QSlider::valueChanged, this, &TfrmMain::tbPitchChange);
    connect(btnReset, &QPushButton::clicked, this, &TfrmMain::btnResetClick);
    SoundSystem->OnLoad = [this](TObject* Sender, std::int32_t Index, std::string& Name) {
        SoundSystemLoad(Sender, Index, Name);
    };
    SoundSystem->OnError = [this](TObject* Sender, std::string ErrorText) {
        SoundSystemError(Sender, std::move(ErrorText));
    };
    connect(tmrMain, &QTimer::timeout, this, &TfrmMain::tmrMainTimer);
}

QString TfrmMain::PanelText(int Panel) const {
    return FPanels.at(static_cast<std::size_t>(Panel))->text();
}

void TfrmMain::SetPanelText(int Panel, const QString& Text) {
    FPanels.at(static_cast<std::size_t>(Panel))->setText(Text);
}

std::int32_t TfrmMain::SelectedIndex() const {
    const QModelIndexList Selected = lbMain->selectionModel()->selectedIndexes();
    return Selected.isEmpty() ? -1 : Selected.front().row();
}

void TfrmMain::showEvent(QShowEvent* Event) {
    QMainWindow::showEvent(Event);
    if (!Event->spontaneous())
        FormShow();
}

void TfrmMain::FormShow() {
    setWindowTitle(QStringLiteral("   Soundlibrary - DLL  Version: ") + Text(SoundSystem->GetVersion()));
}

void TfrmMain::btnLoadMVDbClick() {
    MVDb->SetFileName(FArchiveFolder + "Test.MVDb");
    SoundSystem->LoadFromArchive(*MVDb);
}

void TfrmMain::btnPlayClick() {
    SoundSystem->Play(SelectedIndex(), cbLooped->isChecked());
}
void TfrmMain::btnStopClick() {
    SoundSystem->Stop(SelectedIndex());
}
void TfrmMain::btnStopAllClick() {
    SoundSystem->StopAll();
}
void TfrmMain::btnResetClick() {
    SoundSystem->Reset(SelectedIndex());
}
void TfrmMain::cbLoopedClick() {
    SoundSystem->SetLooped(SelectedIndex(), cbLooped->isChecked());
}
void TfrmMain::btnFadeInClick() {
    SoundSystem->FadeIn(SelectedIndex(), 30);
}
void TfrmMain::btnFadeOutClick() {
    SoundSystem->FadeOut(SelectedIndex(), 30);
}

void TfrmMain::tbVolumeChange() {
    SoundSystem->SetVolume(SelectedIndex(), tbVolume->value());
    WriteStatusLine();
}

void TfrmMain::tbPanChange() {
    SoundSystem->SetPan(SelectedIndex(), tbPan->value());
    WriteStatusLine();
}

void TfrmMain::tbPitchChange() {
    SoundSystem->SetPitch(SelectedIndex(), tbPitch->value());
    WriteStatusLine();
}

void TfrmMain::WriteStatusLine() {
    const QString Volume = QString::number(SoundSystem->GetVolume(SelectedIndex()));
    const QString Pan = QString::number(SoundSystem->GetPan(SelectedIndex()));
    const QString Pitch = QString::number(SoundSystem->GetPitch(SelectedIndex()));
    SetPanelText(1, QStringLiteral("Volume: ") + Volume + QStringLiteral("   Pan: ") + Pan +
                        QStringLiteral("   Pitch: ") + Pitch);
}

void TfrmMain::SoundSystemLoad(TObject*, std::int32_t Index, std::string& Name) {
    SetPanelText(2, QStringLiteral("Titles loaded: ") + QString::number(SoundSystem->Count()));
    lbMain->addItem(QString::number(Index) + QStringLiteral("  ") + KeyText(Name));
    lbMain->setCurrentRow(0);
}

void TfrmMain::SoundSystemError(TObject*, std::string ErrorText) {
    // The component's messages may quote a key.
    SetPanelText(2, KeyText(ErrorText));
}

void TfrmMain::tmrMainTimer() {
    // Each value is read afresh for its bar: moving a bar runs its change handler right here,
    // which hands the value back to the sound and rewrites the status line.
    edPlayPos->setText(QString::number(SoundSystem->GetPosition(SelectedIndex())));
    lblAktVolume->setText(QString::number(SoundSystem->GetVolume(SelectedIndex())) + QStringLiteral(" %"));
    tbVolume->setValue(SoundSystem->GetVolume(SelectedIndex()));
    lblAktPan->setText(QString::number(SoundSystem->GetPan(SelectedIndex())) + QStringLiteral(" %"));
    tbPan->setValue(SoundSystem->GetPan(SelectedIndex()));
    lblAktPitch->setText(QString::number(SoundSystem->GetPitch(SelectedIndex())));
    tbPitch->setValue(SoundSystem->GetPitch(SelectedIndex()));
}
