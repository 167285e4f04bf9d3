#pragma once
// The terminal a standard descriptor may be.

namespace platform {

bool IsTerminal(int Fd);
// The width of the terminal on Fd in columns; 0 when Fd is no terminal or the width is unknown.
int TerminalColumns(int Fd);

} // namespace platform
