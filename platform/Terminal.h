#pragma once
// The terminal a standard descriptor may be.

#include <soundsystem/SoundSystemVersion.h>

namespace platform {

bool IsTerminal(int Fd);
// The width of the terminal on Fd in columns; 0 when Fd is no terminal or the width is unknown.
int TerminalColumns(int Fd);
// Makes a console show the program's output as UTF-8 and its control sequences ("\r\033[K") as
// controls, as a terminal does (Windows); the console's own settings come back when the program
// exits. Nothing where terminals do that anyway.
void PrepareTerminal();

} // namespace platform
