#pragma once
// What `mvdb create` and `mvdb add` store: the files named on the command line or in a list, the
// folders among them walked, and each file's key made from its path so that extraction can put it
// back below a folder.

#include <soundsystem/platform/Paths.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct TKeyRules {
    int StripComponents = 0; // leading path components dropped from every key
    std::string Prefix;      // put in front of every key, as it stands
    platform::TPathSyntax Syntax = platform::NativePathSyntax; // how the paths given are written
};

// Notices about keys, each given once per run: a leading "/" removed (on Windows also a drive, as
// "C:\", the first such root held in Root), "./" removed.
struct TKeyNotices {
    bool LeadingSlash = false;
    std::string Root = "/";
    bool DotSegments = false;
};

// The key for the file at Path: the root at the start (a "/"; on Windows also a drive or a share,
// and '\' separates as '/' does) and "." and empty components drop out, "x/.." cancels out, then StripComponents leading components go and Prefix comes in front. False, with
// the reason, for a path that climbs above its start with "..", or that has no name left.
bool KeyFromPath(const std::string& Path, const TKeyRules& Rules, TKeyNotices& Notices, std::string& Key,
                 std::string& Reason);

struct TInputFile {
    std::string Path; // where the content is read from
    std::string Key;
    std::uint64_t Size = 0;
    std::uint64_t Device = 0, Inode = 0; // which file it is, so the archive itself can be left out
};

// Reads names from a list file ("-": standard input), one a line, or separated by zero bytes when
// Null. Empty names are skipped. False with the system's reason when the list cannot be read.
bool ReadNameList(const std::string& ListFile, bool Null, std::vector<std::string>& Names, std::string& Reason);

// Turns names into files to store: a regular file (or a link to one) is taken as it is, a folder is
// walked in name order (links to folders are not followed; what is neither file nor folder is left
// out). Notice reports what was left out and how keys were changed; Error reports a name that cannot
// be stored and makes the result false, after every name has been looked at.
bool CollectInputs(const std::vector<std::string>& Names, const TKeyRules& Rules,
                   std::vector<TInputFile>& Files, const std::function<void(const std::string&)>& Notice,
                   const std::function<void(const std::string& Name, const std::string& Reason)>& Error);
