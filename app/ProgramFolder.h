#pragma once
// Where the running program lies, as the file system names it.

#include <string>

// The folder of the running program, ending in '/', as the bytes of its path: a folder whose name is
// not valid UTF-8 keeps its bytes (a QString of it would not name it any more). Call it once the
// application object exists.
std::string ProgramFolder();

// The folder the window opens Test.MVDb from, ending in '/': the program's own folder when the
// archive lies there (the build tree, a program copied with its archive), else the installed data
// folder beside the program's (PREFIX/share/soundsystem/ for PREFIX/bin/) when it lies there, else
// the program's folder again.
std::string DemoArchiveFolder();
