#include "Inputs.h"

#include <soundsystem/platform/File.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

bool KeyFromPath(const std::string& Path, const TKeyRules& Rules, TKeyNotices& Notices, std::string& Key,
                 std::string& Reason) {
    std::vector<std::string> parts;
    bool dots = false;
    std::size_t start = platform::PathRootLength(Path, Rules.Syntax);
    if (start > 0 && !Notices.LeadingSlash) {
        Notices.LeadingSlash = true;
        // Told with one separator, however many the path has.
        Notices.Root = Path.substr(0, start);
        while (Notices.Root.size() > 1 && platform::IsPathSeparator(Notices.Root.back(), Rules.Syntax) &&
               platform::IsPathSeparator(Notices.Root[Notices.Root.size() - 2], Rules.Syntax))
            Notices.Root.pop_back();
    }
    const char* const separators = Rules.Syntax == platform::TPathSyntax::Windows ? "/\\" : "/";
    while (start <= Path.size()) {
        std::size_t end = Path.find_first_of(separators, start);
        if (end == std::string::npos)
            end = Path.size();
        std::string part = Path.substr(start, end - start);
        start = end + 1;
        if (part.empty())
            continue;
        if (part == ".") {
            dots = true;
            continue;
        }
        if (part == "..") {
            if (parts.empty()) {
                Reason = "refused: the key would climb out of its folder with \"..\"";
                return false;
            }
            parts.pop_back();
            dots = true;
            continue;
        }
        parts.push_back(std::move(part));
    }
    if (dots)
        Notices.DotSegments = true;
    if (Rules.StripComponents > 0) {
        if (parts.size() <= static_cast<std::size_t>(Rules.StripComponents)) {
            Reason = "refused: the path has no more than " + std::to_string(Rules.StripComponents) +
                     " components to strip";
            return false;
        }
        parts.erase(parts.begin(), parts.begin() + Rules.StripComponents);
    }
    if (parts.empty()) {
        Reason = "refused: the path leaves no name for a key";
        return false;
    }
    Key = Rules.Prefix;
    for (std::size_t i = 0; i < parts.size(); ++i)
        Key += (i ? "/" : "") + parts[i];
    return true;
}

bool ReadNameList(const std::string& ListFile, bool Null, std::vector<std::string>& Names, std::string& Reason) {
    const bool fromStdin = ListFile == "-";
    const int fd = fromStdin ? platform::StandardInput : platform::OpenFile(ListFile, platform::omRead);
    if (fd < 0) {
        Reason = std::strerror(errno);
        return false;
    }
    const char separator = Null ? '\0' : '\n';
    std::string current;
    char buffer[1 << 16];
    bool ok = true;
    for (;;) {
        const std::int64_t n = platform::ReadFile(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            Reason = std::strerror(errno);
            ok = false;
            break;
        }
        if (n == 0)
            break;
        for (std::int64_t i = 0; i < n; ++i) {
            if (buffer[i] == separator) {
                // A line that ends in CR LF, as text files on Windows do, ends there: no name
                // that a list means to give ends in a carriage return, and Windows allows none.
                if (!Null && !current.empty() && current.back() == '\r')
                    current.pop_back();
                if (!current.empty())
                    Names.push_back(std::move(current));
                current.clear();
            } else {
                current += buffer[i];
            }
        }
    }
    if (!Null && !current.empty() && current.back() == '\r')
        current.pop_back();
    if (!current.empty())
        Names.push_back(std::move(current));
    if (!fromStdin)
        platform::CloseFile(fd);
    return ok;
}

namespace {

struct TWalk {
    const TKeyRules& Rules;
    std::vector<TInputFile>& Files;
    const std::function<void(const std::string&)>& Notice;
    const std::function<void(const std::string&, const std::string&)>& Error;
    TKeyNotices Notices;
    bool Ok = true;

    void Fail(const std::string& Name, const std::string& Reason) {
        Error(Name, Reason);
        Ok = false;
    }

    void AddFile(const std::string& Path, const platform::TFileStatus& St) {
        if (St.Size == 0) {
            Fail(Path, "an empty file cannot be stored (a record of 0 bytes cannot be read back)");
            return;
        }
        if (static_cast<std::uint64_t>(St.Size) >= 0x80000000u) {
            Fail(Path, "a record holds less than 2 GiB");
            return;
        }
        std::string key, reason;
        if (!KeyFromPath(Path, Rules, Notices, key, reason)) {
            Fail(Path, reason);
            return;
        }
        Files.push_back({Path, std::move(key), static_cast<std::uint64_t>(St.Size), St.Device, St.Inode});
    }

    void Walk(const std::string& Folder) {
        std::vector<std::string> entries;
        if (!platform::ListFolder(Folder, entries)) {
            Fail(Folder, std::strerror(errno));
            return;
        }
        std::sort(entries.begin(), entries.end());
        // "C:" names drive C's current folder, and "C:/" its root: the one takes no separator.
        const bool bare = platform::IsPathSeparator(Folder.back(), Rules.Syntax) ||
                          (Rules.Syntax == platform::TPathSyntax::Windows && Folder.size() == 2 && Folder[1] == ':');
        const std::string base = bare ? Folder : Folder + "/";
        for (const auto& name : entries) {
            const std::string path = base + name;
            platform::TFileStatus link, target;
            if (!platform::PathStatus(path, link, false)) {
                Fail(path, std::strerror(errno));
                continue;
            }
            using platform::TFileKind;
            const bool isLink = link.Kind == TFileKind::Link;
            if (link.Kind == TFileKind::Folder) {
                Walk(path);
            } else if (link.Kind == TFileKind::Regular) {
                AddFile(path, link);
            } else if (isLink && platform::PathStatus(path, target) && target.Kind == TFileKind::Regular) {
                AddFile(path, target); // a link to a file stores the file's content
            } else if (isLink && platform::PathStatus(path, target) && target.Kind == TFileKind::Folder) {
                Notice(path + ": left out: a link to a folder is not followed");
            } else if (isLink) {
                Notice(path + ": left out: a link to nothing");
            } else {
                Notice(path + ": left out: not a regular file");
            }
        }
    }
};

} // namespace

bool CollectInputs(const std::vector<std::string>& Names, const TKeyRules& Rules,
                   std::vector<TInputFile>& Files, const std::function<void(const std::string&)>& Notice,
                   const std::function<void(const std::string& Name, const std::string& Reason)>& Error) {
    TWalk walk{Rules, Files, Notice, Error, {}};
    for (const auto& name : Names) {
        platform::TFileStatus st;
        if (!platform::PathStatus(name, st)) {
            walk.Fail(name, std::strerror(errno));
        } else if (st.Kind == platform::TFileKind::Folder) {
            walk.Walk(name);
        } else if (st.Kind == platform::TFileKind::Regular) {
            walk.AddFile(name, st);
        } else {
            walk.Fail(name, "not a regular file or a folder");
        }
    }
    // Told once, as the change applies to every key alike.
    if (walk.Notices.LeadingSlash)
        Notice("removing leading \"" + walk.Notices.Root + "\" from keys");
    if (walk.Notices.DotSegments)
        Notice("removing \".\" and \"..\" components from keys");
    return walk.Ok;
}
