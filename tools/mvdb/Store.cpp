#include "Store.h"

#include "Progress.h"
#include "Text.h"

#include <soundsystem/archive/MVDbWriter.h>
#include <soundsystem/platform/ReplaceFile.h>

#include <algorithm>
#include <cstdio>
#include <unordered_map>


// The files to store, their keys checked: nothing is written unless every one can be.
bool GatherInputs(const std::string& Archive, const TStoreOptions& Options, std::vector<TInputFile>& Files) {
    bool ok = true;
    std::vector<std::string> names;
    for (const auto& name : Options.Names)
        if (name != "-")
            names.push_back(name);
    for (const auto& list : Options.ListFiles) {
        std::string reason;
        if (!ReadNameList(list, Options.Null, names, reason)) {
            Error(Archive, "the list " + ShownText(list == "-" ? "(standard input)" : list) + ": " + reason);
            ok = false;
        }
    }
    ok &= CollectInputs(
        names, Options.Rules, Files, [](const std::string& text) { Notice(ShownText(text)); },
        [&](const std::string& name, const std::string& reason) { Error(Archive, ShownText(name) + ": " + reason); });

    // The archive never stores itself (a folder that holds it may be named).
    platform::TFileStatus self;
    if (platform::PathStatus(Archive, self))
        std::erase_if(Files, [&](const TInputFile& f) {
            const bool same = f.Device == self.Device && f.Inode == self.Inode;
            if (same)
                Notice(ShownText(f.Path) + ": left out: it is the archive being written");
            return same;
        });

    // Keys are found without regard to ASCII case, so of two that differ only in case the second
    // could never be read.
    std::unordered_map<std::string, std::size_t> seen;
    for (std::size_t i = 0; i < Files.size(); ++i) {
        auto [it, fresh] = seen.emplace(Folded(Files[i].Key), i);
        if (!fresh) {
            Error(Archive, ShownText(Files[i].Path) + ": given twice: its key " + ShownText(Files[i].Key) +
                               " is that of " + ShownText(Files[it->second].Path) +
                               " (keys are found without regard to case)");
            ok = false;
        }
    }
    return ok;
}

namespace {

// Opens an input file and streams it into the writer as one record.
bool AddFile(TMVDbStreamWriter& Writer, const TInputFile& File, const TStoreOptions& Options,
             TReplaceFile& Target, const std::string& Archive, TProgress& Progress) {
    const int fd = platform::OpenFile(File.Path, platform::omRead);
    platform::TFileStatus st;
    if (fd < 0 || !platform::FileStatus(fd, st)) {
        Progress.Message("mvdb: " + ShownText(Archive) + ": " + ShownText(File.Path) + ": " + std::strerror(errno));
        if (fd >= 0)
            platform::CloseFile(fd);
        return false;
    }
    int readError = 0;
    const TMVDbSource source = [&](void* buffer, std::size_t count) -> std::int64_t {
        for (;;) {
            const std::int64_t n = platform::ReadFile(fd, buffer, count);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                readError = errno;
            return n;
        }
    };
    TMVDbRecordOptions record;
    record.Encrypt = !Options.Cipher->Empty();
    record.TimeStamp = TimeStampFromFileTime(st.Modified);
    record.Level = Options.Level;
    const bool added = Writer.Add(File.Key, source, record);
    platform::CloseFile(fd);
    if (added)
        return true;
    std::string reason;
    switch (Writer.Error()) {
    case TMVDbWriteError::Source:
        reason = ShownText(File.Path) + ": " + std::strerror(readError);
        break;
    case TMVDbWriteError::Output:
        reason = "cannot be written: " + Target.WriteError();
        break;
    case TMVDbWriteError::EmptyRecord:
    case TMVDbWriteError::RecordTooLarge:
        reason = ShownText(File.Path) + ": " + Writer.ErrorText();
        break;
    default:
        reason = "cannot be written: " + Writer.ErrorText() + " (at " + ShownText(File.Path) + ")";
        break;
    }
    Progress.Message("mvdb: " + ShownText(Archive) + ": " + reason);
    return false;
}

} // namespace


// Writes the planned archive to a temporary file and puts it in place of Archive.
int WriteArchive(const char* Verb, const std::string& Archive, const std::vector<TPlanItem>& Plan,
                 TStream* OldArchive, const TStoreOptions& Options) {
    std::uint64_t totalBytes = 0;
    for (const auto& item : Plan)
        totalBytes += item.File ? item.File->Size : item.Old->PackedSize;
    // An archive is only ever a regular file: a device, a pipe or a socket of that name is not
    // replaced by one (a folder is refused by the replacement itself).
    platform::TFileStatus existing;
    if (platform::PathStatus(Archive, existing) && existing.Kind != platform::TFileKind::Regular &&
        existing.Kind != platform::TFileKind::Folder) {
        const char* kind = existing.Kind == platform::TFileKind::Pipe     ? "a pipe"
                           : existing.Kind == platform::TFileKind::Socket ? "a socket"
                                                                          : "a device or other special file";
        Error(Archive, std::string("cannot be written: it is ") + kind +
                           ", not a regular file; an archive is written only to a regular file");
        return ExitFailed;
    }
    TProgress progress(Verb, Plan.size(), totalBytes);
    TReplaceFile target;
    std::string reason;
    if (!target.Begin(Archive, reason)) {
        Error(Archive, "cannot be written: " + reason);
        return ExitFailed;
    }
    TMVDbStreamWriter writer(target.Stream());
    if (!Options.Cipher->Empty())
        writer.SetCipherKey(Options.Cipher->Bytes(), Options.Cipher->Length());
    std::uint64_t done = 0;
    for (std::size_t i = 0; i < Plan.size(); ++i) {
        const TPlanItem& item = Plan[i];
        if (item.File) {
            progress.Step(i + 1, DisplayText(item.File->Path), done);
            if (!AddFile(writer, *item.File, Options, target, Archive, progress))
                return ExitFailed; // the temporary file goes with target
            done += item.File->Size;
            if (Verbose)
                TOutput::Print(DisplayText(item.File->Key) + "\n");
        } else {
            progress.Step(i + 1, DisplayText(item.Old->Key), done);
            if (!writer.Copy(*OldArchive, *item.Old)) {
                progress.Message("mvdb: " + ShownText(Archive) + ": " +
                                 (writer.Error() == TMVDbWriteError::Output
                                      ? "cannot be written: " + target.WriteError()
                                      : "cannot be written: " + writer.ErrorText() + " (record " +
                                            ShownText(item.Old->Key) + ")"));
                return ExitFailed;
            }
            done += item.Old->PackedSize;
        }
    }
    if (!writer.Finish()) {
        progress.Message("mvdb: " + ShownText(Archive) + ": cannot be written: " +
                         (writer.Error() == TMVDbWriteError::Output ? target.WriteError() : writer.ErrorText()));
        return ExitFailed;
    }
    if (!target.Commit(reason)) {
        progress.Message("mvdb: " + ShownText(Archive) + ": cannot be written: " + reason);
        return ExitFailed;
    }
    return ExitOk;
}


// Opens the archive to update; a missing one counts as empty when MayBeMissing.
bool OpenForUpdate(const std::string& Archive, bool MayBeMissing, TOldArchive& Old, bool& Missing) {
    Missing = false;
    platform::TFileStatus st;
    if (!platform::PathStatus(Archive, st) && errno == ENOENT && MayBeMissing) {
        Missing = true;
        return true;
    }
    Old.File = TFileStream::OpenRead(Archive);
    Old.Db.SetFileName(Archive);
    Old.Db.SetOpenMode(opReadOnly);
    bool read = false;
    try {
        // The table is read from the file that is copied; a file that does not open is opened
        // once more by name for the reader's reason.
        read = Old.File ? Old.Db.ReadTable(*Old.File) : Old.Db.ReadTable();
    } catch (const std::exception& e) {
        Error(Archive, std::string("cannot be read: ") + e.what());
        return false;
    }
    if (!read || !Old.File) {
        Error(Archive, OpenFailure(Old.Db));
        return false;
    }
    // Records are copied byte for byte: each must lie inside the file, and two may share their
    // bytes only as one record listed twice (the same offset). Copying overlapping records would
    // multiply the bytes they share.
    const auto& records = Old.Db.Records();
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
    const auto size = static_cast<std::uint64_t>(Old.File->Size());
    for (const auto& r : records) {
        const std::uint64_t end = std::uint64_t{r.Offset} + 44 + r.PackedSize;
        if (end > size) {
            Error(Archive, ShownText(r.Key) + ": the record reaches past the end of the file; the archive cannot be rewritten");
            return false;
        }
        spans.emplace_back(r.Offset, end);
    }
    std::sort(spans.begin(), spans.end());
    spans.erase(std::unique(spans.begin(), spans.end()), spans.end());
    for (std::size_t i = 1; i < spans.size(); ++i)
        if (spans[i].first < spans[i - 1].second) {
            Error(Archive, "records overlap; the archive cannot be rewritten");
            return false;
        }
    return true;
}

