// The test program: one window over the sound component.
#include "MainForm.h"

#include <QApplication>
#include <QIcon>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QSocketNotifier>

#include <csignal>
#include <unistd.h>

namespace {

int SignalPipe[2] = {-1, -1};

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

void OnQuitSignal(int) {
    const char Byte = 1;
    [[maybe_unused]] const ssize_t Written = write(SignalPipe[1], &Byte, 1);
}

} // namespace

int main(int argc, char** argv) {
    QApplication Application(argc, argv);
    QApplication::setWindowIcon(ProgramIcon());
    TfrmMain frmMain;

    // Ctrl+C or a polite kill closes the window like its close button, so the sound component
    // gives the audio device back and a recording device finishes its file.
    if (pipe(SignalPipe) == 0) {
        auto* Notifier = new QSocketNotifier(SignalPipe[0], QSocketNotifier::Read, &Application);
        QObject::connect(Notifier, &QSocketNotifier::activated, &frmMain, [&frmMain] {
            char Byte;
            [[maybe_unused]] const ssize_t Read = read(SignalPipe[0], &Byte, 1);
            frmMain.close();
        });
        std::signal(SIGTERM, OnQuitSignal);
        std::signal(SIGINT, OnQuitSignal);
    }

    frmMain.show();
    return QApplication::exec();
}
