#include "ExtractFiles.h"

#include "ExtractPath.h"
#include "Progress.h"
#include "Text.h"

#include <filesystem>
#include <unordered_map>

// Writes the records at Indices into Dir, each under its key as a path. Returns the number of
// records that failed.
std::size_t ExtractInto(TMVDb& Db, const std::string& Archive, const std::vector<std::size_t>& Indices,
                        const std::string& Dir, const TExtractOptions& Options) {
    std::error_code ec;
    std::filesystem::create_directories(Dir, ec);
    const int dirFd = platform::OpenFile(Dir, platform::omRead | platform::omFolder);
    if (dirFd < 0) {
        Error(Archive, "cannot use the folder " + DisplayText(Dir) + ": " + std::strerror(errno));
        return Indices.size() ? Indices.size() : 1;
    }
    // Keys and descriptors are taken from the table read at the start; each read runs the table
    // again, so an archive that changes meanwhile is read as it then stands.
    const std::vector<TRecordInfo> records = Db.Records();
    TProgress progress("extract", Indices.size(), 0);
    std::unordered_map<std::string, std::size_t> written; // path to the record that took it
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
                                               DisplayText(records[it->second].Key) + ") at " +
                                               DisplayText(path) + "; not written"));
            ++failed;
            continue;
        }
        TMemoryStream content;
        reason = HiddenReason(Db, key, i);
        if (!reason.empty() || !ReadRecordContent(Db, key, content, reason)) {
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
        if (!WriteBelow(dirFd, parts, content.Memory(), static_cast<std::size_t>(content.Size()), write, reason)) {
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

