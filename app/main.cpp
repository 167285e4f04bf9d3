// The test program: one window over the sound component.
#include "MainForm.h"

#include <QApplication>
#include <QSocketNotifier>

#include <csignal>
#include <unistd.h>

namespace {

int SignalPipe[2] = {-1, -1};

void OnQuitSignal(int) {
    const char Byte = 1;
    [[maybe_unused]] const ssize_t Written = write(SignalPipe[1], &Byte, 1);
}

} // namespace

int main(int argc, char** argv) {
    QApplication Application(argc, argv);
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
