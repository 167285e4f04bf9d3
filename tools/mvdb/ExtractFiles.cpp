#include "ExtractFiles.h"

#include "ExtractPath.h"
#include "Progress.h"
#include "Text.h"

#include <unordered_map>

// Writes the records at Indices into Dir, each under its key as a path. Returns the number of
// records that failed.
std::size_t ExtractInto(TMVDb& Db, const std::string& Archive, const std::vector<std::size_t>& Indices,
                        const std::string& Dir, const TExtractOptions& Options) {
    // Nothing to write makes no folder.
    if (Indices.empty())
        return 0;
    const int made = platform::MakeFolders(Dir) ? 0 : errno;
    const int dirFd = platform::OpenFile(Dir, platform::omRead | platform::omFolder);
    if (dirFd < 0) {
        // The reason the folder could not be made, where it could not; otherwise why it does not open.
        const std::string reason = std::strerror(made != 0 ? made : errno);
        Error(Archive, "cannot use the folder " + ShownText(Dir) + ": " + reason);
        return Indices.size();
    }
    // Keys and descriptors are taken from the table read at the start; each read runs the table
    // again, so an archive that changes meanwhile is read as it then stands.
    const std::vector<TRecordInfo> records = Db.Records();
    TProgress progress("extract", Indices.size(), 0);
    std::unordered_map<std::string, std::size_t> written; // path to the record that took it
    // One pass: a record under several keys is read, and charged to the budget, once, as verify
    // reads it; its bytes are written under each key.
    std::vector<bool> wanted(records.size());
    for (std::size_t i : Indices)
        wanted[i] = true;
    TRecordLoad load(Db, [&](std::size_t Index, const std::string&) { return Index < wanted.size() && wanted[Index]; }, false);
    std::size_t failed = 0;
    for (std::size_t n = 0; n < Indices.size(); ++n) {
        const std::size_t i = Indices[n];
        const std::string& key = records[i].Key;
        progress.Step(n + 1, DisplayText(key), 0);
        std::vector<std::string> parts;
        std::string reason;
        if (!KeyToRelativePath(key, parts, reason)) {
            progress.Message(RecordMessage(Archive, key, "refused: " + reason));
            ++failed;
            continue;
        }
        std::string path;
        for (const auto& p : parts)
            path += (path.empty() ? "" : "/") + p;
        if (auto it = written.find(path); it != written.end()) {
            progress.Message(RecordMessage(Archive, key,
                                           "collides with record " + std::to_string(it->second) + " (" +
                                               ShownText(records[it->second].Key) + ") at " +
                                               ShownText(path) + "; not written"));
            ++failed;
            continue;
        }
        std::shared_ptr<TMemoryStream> content;
        reason = HiddenReason(Db, key, i);
        if (!reason.empty() || !ReadRecordContent(load, Db, key, content, reason)) {
            progress.Message(RecordMessage(Archive, key, reason));
            ++failed;
            continue;
        }
        TWriteOptions write;
        write.KeepOld = Options.KeepOld;
        timespec modifiedAt{};
        // A stamp of 0 is the writer's "none given".
        if (records[i].TimeStamp != 0 && FileTimeFromTimeStamp(records[i].TimeStamp, modifiedAt))
            write.ModifiedAt = modifiedAt;
        if (!WriteBelow(dirFd, parts, content->Memory(), static_cast<std::size_t>(content->Size()), write, reason)) {
            progress.Message(RecordMessage(Archive, key, reason));
            ++failed;
            continue;
        }
        written.emplace(path, i);
        if (Verbose)
            TOutput::Print(DisplayText(path) + "\n");
    }
    platform::CloseFile(dirFd);
    return failed;
}

