#include "ProgramFolder.h"

#include <soundsystem/platform/ProgramFolder.h>

#include <QCoreApplication>
#include <QFile>

#include <filesystem>
#include <system_error>

std::string ProgramFolder() {
    // The system's own answer holds the path as bytes. Qt's application path is only the
    // fallback: it decodes the path as UTF-8 and comes back empty when that fails.
    if (const std::string Folder = platform::ProgramFolder(); !Folder.empty())
        return Folder + '/';
    return QFile::encodeName(QCoreApplication::applicationDirPath()).toStdString() + '/';
}

std::string DemoArchiveFolder() {
    const std::string Beside = ProgramFolder();
    std::error_code Error;
    if (std::filesystem::exists(Beside + "Test.MVDb", Error))
        return Beside;
    const std::string Installed = Beside + SS_DEMO_FOLDER_FROM_PROGRAM "/";
    if (std::filesystem::exists(Installed + "Test.MVDb", Error))
        return Installed;
    return Beside;
}
