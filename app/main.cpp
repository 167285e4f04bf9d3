// The test program: one window over the sound component.
#include "MainForm.h"
#include <soundsystem/SoundSystemVersion.h>

#include <soundsystem/platform/File.h>
#include <soundsystem/platform/Interrupt.h>

#include <QApplication>
#include <QIcon>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QSocketNotifier>

#include <cstdio>
#include <cstring>

namespace {

// The program's icon: a loudspeaker with two sound waves, drawn rather than stored.
QIcon ProgramIcon() {
    QPixmap Pixmap(64, 64);
    Pixmap.fill(Qt::transparent);
    QPainter P(&Pixmap);
    P.setRenderHint(QPainter::Antialiasing);
    P.setPen(Qt::NoPen);
    P.setBrush(QColor(0, 0, 128));
    P.drawRoundedRect(2, 2, 60, 60, 12, 12);
    QPainterPath Speaker;
    Speaker.moveTo(12, 25);
    Speaker.lineTo(22, 25);
    Speaker.lineTo(34, 14);
    Speaker.lineTo(34, 50);
    Speaker.lineTo(22, 39);
    Speaker.lineTo(12, 39);
    Speaker.closeSubpath();
    P.setBrush(Qt::white);
    P.drawPath(Speaker);
    P.setBrush(Qt::NoBrush);
    P.setPen(QPen(Qt::white, 4, Qt::SolidLine, Qt::RoundCap));
    P.drawArc(QRectF(28, 22, 16, 20), -50 * 16, 100 * 16);
    P.drawArc(QRectF(26, 14, 28, 36), -50 * 16, 100 * 16);
    return QIcon(Pixmap);
}

constexpr const char* HelpText =
    "Usage: soundsystem-test [OPTION]...\n"
    "Opens the test window of the sound component on the demo archive Test.MVDb: the one beside\n"
    "the program, or else the installed one (PREFIX/share/soundsystem/Test.MVDb).\n"
    "\n"
    "\"Load MVDb\" lists every sound of the archive; \"Play\", \"Stop\", \"Stop All\", \"Reset\",\n"
    "\"FadeIn\", \"FadeOut\" and the bars for volume, pan and pitch act on the selected title.\n"
    "\n"
    "  --help        print this help and exit\n"
    "  --version     print the version and exit\n"
    "Any other option is Qt's (for example -platform offscreen).\n"
    "\n"
    "Environment:\n"
    "  ADR_DEVICE, ADR_PARAMETERS   the output the engine opens (null, file with path=FILE, sdl)\n"
    "  ADR_LOG=0                    no line on standard error when the output is lost or back\n";

// --help and --version are answered before the application object exists, so they need no
// display. Returns true when one was asked for.
bool AnswerInformationOption(int argc, char** argv) {
    for (int I = 1; I < argc; ++I) {
        if (std::strcmp(argv[I], "--help") == 0) {
            std::fputs(HelpText, stdout);
            return true;
        }
        if (std::strcmp(argv[I], "--version") == 0) {
            std::printf("soundsystem-test %s\n", SOUNDSYSTEM_VERSION);
            return true;
        }
    }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    if (AnswerInformationOption(argc, argv))
        return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
    QApplication Application(argc, argv);
    QApplication::setWindowIcon(ProgramIcon());
    TfrmMain frmMain;

    // Ctrl+C or a polite kill closes the window like its close button, so the sound component
    // gives the audio device back and a recording device finishes its file.
    if (platform::CatchInterrupts(platform::TInterruptMode::Repeat)) {
        auto* Notifier = new QSocketNotifier(platform::InterruptFd(), QSocketNotifier::Read, &Application);
        QObject::connect(Notifier, &QSocketNotifier::activated, &frmMain, [&frmMain] {
            char Byte;
            [[maybe_unused]] const std::int64_t Read = platform::ReadFile(platform::InterruptFd(), &Byte, 1);
            frmMain.close();
        });
    }

    frmMain.show();
    return QApplication::exec();
}
