// Opens the window on the folder of this program, presses "Load MVDb", and prints the folder the
// window looks in and then each entry of its list, one a line: the window test copies it into
// folders of any name.
#include "ListBox.h"
#include "MainForm.h"

#include <QApplication>
#include <QPushButton>

#include <cstdio>

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication Application(argc, argv);
    TfrmMain F;
    F.btnLoadMVDb->click();
    std::fwrite(F.ArchiveFolder().data(), 1, F.ArchiveFolder().size(), stdout);
    std::fputc('\n', stdout);
    for (int i = 0; i < F.lbMain->count(); ++i)
        std::printf("%s\n", F.lbMain->item(i)->text().toUtf8().constData());
    return std::fflush(stdout) == 0 ? 0 : 1;
}
