#include "MainForm.h"

#include "ListBox.h"
#include "ProgramFolder.h"
#include "QtTimerHost.h"
#include "TrackBar.h"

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
    : QMainWindow(Parent), FTimerHost(std::make_unique<TQtTimerHost>()) {
    FPreviousTimerHost = SetTimerHost(FTimerHost.get());
    if (ArchiveFolder.empty())
        ArchiveFolder = DemoArchiveFolder();
    // The sound component opens the audio device here; its handlers are bound only later, so
    // what it reports while starting up reaches no one.
    Logic = std::make_unique<TMainFormLogic>(static_cast<TMainFormView&>(*this), std::move(ArchiveFolder));
    tmrMain = new QTimer(this);
    tmrMain->setObjectName(QStringLiteral("tmrMain"));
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
    Logic.reset();
    SetTimerHost(FPreviousTimerHost);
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

    tmrMain->setInterval(10);
}

void TfrmMain::BindEvents() {
    TMainFormLogic* L = Logic.get();
    connect(tbPan, &QSlider::valueChanged, this, [L] { L->tbPanChange(); });
    connect(btnLoadMVDb, &QPushButton::clicked, this, [L] { L->btnLoadMVDbClick(); });
    connect(btnPlay, &QPushButton::clicked, this, [L] { L->btnPlayClick(); });
    connect(btnStop, &QPushButton::clicked, this, [L] { L->btnStopClick(); });
    connect(btnFadeIn, &QPushButton::clicked, this, [L] { L->btnFadeInClick(); });
    connect(btnFadeOut, &QPushButton::clicked, this, [L] { L->btnFadeOutClick(); });
    connect(tbVolume, &QSlider::valueChanged, this, [L] { L->tbVolumeChange(); });
    connect(cbLooped, &QCheckBox::clicked, this, [L] { L->cbLoopedClick(); });
    connect(btnStopAll, &QPushButton::clicked, this, [L] { L->btnStopAllClick(); });
    connect(tbPitch, &QSlider::valueChanged, this, [L] { L->tbPitchChange(); });
    connect(btnReset, &QPushButton::clicked, this, [L] { L->btnResetClick(); });
    Logic->BindEvents();
    connect(tmrMain, &QTimer::timeout, this, [L] { L->tmrMainTimer(); });
}

QString TfrmMain::PanelText(int Panel) const {
    return FPanels.at(static_cast<std::size_t>(Panel))->text();
}

void TfrmMain::showEvent(QShowEvent* Event) {
    QMainWindow::showEvent(Event);
    if (!Event->spontaneous())
        Logic->FormShow();
}

void TfrmMain::SetCaption(const std::string& Caption) {
    setWindowTitle(Text(Caption));
}

void TfrmMain::SetPlayPosText(const std::string& Position) {
    edPlayPos->setText(Text(Position));
}

void TfrmMain::SetReadOut(TReadOutId Label, const std::string& Caption) {
    QLabel* L = Label == TReadOutId::lblAktVolume ? lblAktVolume
                : Label == TReadOutId::lblAktPan  ? lblAktPan
                                                  : lblAktPitch;
    L->setText(Text(Caption));
}

void TfrmMain::SetPanelText(int Panel, const std::string& Caption) {
    FPanels.at(static_cast<std::size_t>(Panel))->setText(Text(Caption));
}

TTrackBar* TfrmMain::Bar(TTrackBarId Which) const {
    return Which == TTrackBarId::tbVolume ? tbVolume : Which == TTrackBarId::tbPan ? tbPan : tbPitch;
}

int TfrmMain::TrackBarPosition(TTrackBarId Which) const {
    return Bar(Which)->value();
}

void TfrmMain::SetTrackBarPosition(TTrackBarId Which, int Value) {
    // The slider clamps, and signals a change (which runs the bar's handler) only when there is one.
    Bar(Which)->setValue(Value);
}

bool TfrmMain::LoopedChecked() const {
    return cbLooped->isChecked();
}

int TfrmMain::SelectedEntry() const {
    const QModelIndexList Selected = lbMain->selectionModel()->selectedIndexes();
    return Selected.isEmpty() ? -1 : Selected.front().row();
}

void TfrmMain::AddEntry(const std::string& Entry) {
    lbMain->addItem(Text(Entry));
}

void TfrmMain::SelectEntry(int Entry) {
    lbMain->setCurrentRow(Entry);
}
