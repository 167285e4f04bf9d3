#pragma once
// Where extract-all puts a record: the key as a path below the extraction folder, and a writer that
// never leaves that folder, whatever the key says or what links are planted inside it.

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

// Splits a record key into the components of a relative path. Both '/' and '\' separate, "." and
// empty components drop out and ".." takes back the component before it. Returns false, with the
// reason, for a key that starts at a root or a drive, climbs above the folder, holds a zero byte or
// names a folder rather than a file ("dir/", "dir/.").
bool KeyToRelativePath(const std::string& Key, std::vector<std::string>& Parts, std::string& Reason);

struct TWriteOptions {
    bool KeepOld = false;                      // refuse to replace anything that stands under the name
    std::optional<timespec> ModifiedAt;   // the file's modification time; otherwise now
};

// Writes Size bytes as the file Parts below the folder open as DirFd, making the folders on the way.
// No symbolic link is followed, neither on the way nor at the end (an existing link or file of that
// name is replaced, not written through). A read-only file is not replaced, nor, with KeepOld,
// anything at all. The file appears whole or not at all.
bool WriteBelow(int DirFd, const std::vector<std::string>& Parts, const std::uint8_t* Data, std::size_t Size,
                const TWriteOptions& Options, std::string& Reason);
