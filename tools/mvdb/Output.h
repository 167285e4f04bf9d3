#pragma once
// Standard output with its failures kept: a full disk, a closed descriptor or a broken pipe is
// noticed on the write that meets it, and the program reports it once at the end.

#include <cstddef>
#include <string>

class TOutput {
public:
    // Call first thing: a descriptor 0, 1 or 2 that was closed is taken by /dev/null, so no file
    // the program opens lands on it; a closed standard output still fails every write.
    static void GuardStandardDescriptors();

    static void Write(const void* Data, std::size_t Size);
    static void Print(const std::string& Text) { Write(Text.data(), Text.size()); }
    // Writes what is buffered.
    static void Flush();
    // Flushes; true when every write so far reached standard output. Otherwise Reason is the
    // system's, as "No space left on device".
    static bool Finish(std::string& Reason);
};
