#pragma once
// Where the running program lies, as the file system names it.

#include <string>

// The folder of the running program, ending in '/', as the bytes of its path: a folder whose name is
// not valid UTF-8 keeps its bytes (a QString of it would not name it any more). Call it once the
// application object exists.
std::string ProgramFolder();
