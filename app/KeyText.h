#pragma once
// How the window shows a key of the archive, or a message that quotes one.
//
// A key is bytes. Valid UTF-8 is read as UTF-8; anything else is read as Windows-1252, the code
// page that archives written on Windows use for their keys. Control characters (C0, DEL and C1)
// would break a line or show nothing; each of their bytes is shown as \xNN instead, as the
// command-line programs show them. The result is always valid UTF-8.

#include <string>

std::string KeyText(const std::string& Bytes);
