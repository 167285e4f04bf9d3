// The test program: one window over the sound component.
#include "MainForm.h"

#include "platform/File.h"
#include "platform/Interrupt.h"

#include <QApplication>
#include <QIcon>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QSocketNotifier>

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

} // namespace

int main(int argc, char** argv) {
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
