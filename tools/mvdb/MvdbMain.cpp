// mvdb: makes, updates, lists, extracts and verifies archives.
//
// Exit status: 0 when everything asked for was done, 1 when an archive or a record could not be
// read, written or verified, 2 for a usage error (including an unusable key file).

#include "ExtractPath.h"
#include "Inputs.h"
#include "Output.h"
#include "Progress.h"
#include "Text.h"

#include "archive/MVDbWriter.h"
#include "archive/MorvaneDb.h"
#include "platform/File.h"
#include "platform/Memory.h"
#include "platform/Pattern.h"
#include "platform/ReplaceFile.h"
#include "platform/Stream.h"
#include "platform/Terminal.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <unordered_map>

namespace {

constexpr int ExitOk = 0;
constexpr int ExitFailed = 1;
constexpr int ExitUsage = 2;
constexpr std::size_t MaxKeyBytes = 57;

// A usage problem found after parsing (a key file that is no key); exit status 2.
struct EUsage {
    std::string Text;
};

// -q and -v.
bool Quiet = false;
bool Verbose = false;

void Error(const std::string& Archive, const std::string& Text) {
    std::fprintf(stderr, "mvdb: %s: %s\n", DisplayText(Archive).c_str(), Text.c_str());
}

// A notice that does not change the exit status; -q silences it.
void Notice(const std::string& Text) {
    if (!Quiet)
        std::fprintf(stderr, "mvdb: %s\n", Text.c_str());
}

// The standard output's verdict: a write that failed there fails the command.
int FinishOutput(int Status) {
    std::string reason;
    if (!TOutput::Finish(reason)) {
        std::fprintf(stderr, "mvdb: standard output: %s\n", reason.c_str());
        return ExitFailed;
    }
    return Status;
}

std::string RecordMessage(const std::string& Archive, const std::string& Key, const std::string& Text) {
    return "mvdb: " + DisplayText(Archive) + ": " + DisplayText(Key) + ": " + Text;
}

// The cipher key's bytes, wiped when it goes.
class TKey {
public:
    TKey() = default;
    TKey(const TKey&) = delete;
    TKey& operator=(const TKey&) = delete;
    ~TKey() { explicit_bzero(FBytes, sizeof FBytes); }
    bool Empty() const { return FLength == 0; }
    const std::uint8_t* Bytes() const { return FBytes; }
    int Length() const { return static_cast<int>(FLength); }

    // Reads a key file: its raw bytes are the key, 1 to 57 of them.
    void Load(const std::string& FileName) {
        std::uint8_t buffer[MaxKeyBytes + 1];
        const int fd = platform::OpenFile(FileName, platform::omRead);
        if (fd < 0)
            throw EUsage{"key file " + DisplayText(FileName) + ": " + std::strerror(errno)};
        std::size_t length = 0;
        bool failed = false;
        while (length < sizeof buffer) {
            const std::int64_t n = platform::ReadFile(fd, buffer + length, sizeof buffer - length);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                failed = true;
            if (n <= 0)
                break;
            length += static_cast<std::size_t>(n);
        }
        const int error = errno;
        platform::CloseFile(fd);
        if (!failed && length >= 1 && length <= MaxKeyBytes)
            std::memcpy(FBytes, buffer, length);
        platform::WipeMemory(buffer, sizeof buffer);
        if (failed)
            throw EUsage{"key file " + DisplayText(FileName) + ": " + std::strerror(error)};
        if (length < 1 || length > MaxKeyBytes)
            throw EUsage{"key file " + DisplayText(FileName) + ": a key is 1 to 57 bytes, the file holds " +
                         (length > MaxKeyBytes ? std::string("more") : std::string("none"))};
        FLength = length;
    }

private:
    std::uint8_t FBytes[MaxKeyBytes]{};
    std::size_t FLength = 0;
};

// Failures that concern the table, not one record.
bool IsTableFailure(TMVDbFailure Failure) {
    switch (Failure) {
    case TMVDbFailure::mfHeaderCutShort:
    case TMVDbFailure::mfTableOutOfBounds:
    case TMVDbFailure::mfTableCutShort:
    case TMVDbFailure::mfRecordHeaderBroken:
        return true;
    default:
        return false;
    }
}

// Why the reader could not open the archive, as it says: the system's reason for a file it could
// not open, or what is wrong with the bytes.
std::string OpenFailure(const TMVDb& Db) {
    if (Db.LastFailure() == TMVDbFailure::mfCannotOpen || Db.LastFailure() == TMVDbFailure::mfOutOfMemory)
        return Db.LastFailureText();
    return "is no readable archive: " + Db.LastFailureText();
}

// An archive opened for reading only: a missing file stays missing.
std::unique_ptr<TMVDb> OpenArchive(const std::string& Archive, const TKey& Key, std::string& Reason) {
    auto db = std::make_unique<TMVDb>();
    db->SetOpenMode(opReadOnly);
    db->SetFileName(Archive);
    if (!Key.Empty())
        db->SetCipherKey(Key.Bytes(), Key.Length());
    bool opened = false;
    try {
        opened = db->EnsureOpen();
    } catch (const std::exception& e) {
        Reason = std::string("cannot be read: ") + e.what();
        return nullptr;
    }
    if (!opened) {
        Reason = OpenFailure(*db);
        return nullptr;
    }
    return db;
}

// Why the reader did not read a record, as it says.
std::string RecordFailure(const TMVDb& Db) {
    const TMVDbFailure failure = Db.LastFailure();
    if (failure == TMVDbFailure::mfCannotOpen)
        return "the archive " + Db.LastFailureText();
    if (IsTableFailure(failure))
        return "the archive is no longer readable: " + Db.LastFailureText();
    if (failure == TMVDbFailure::mfNeedsKey)
        return Db.LastFailureText() + "; give its key with --key-file";
    if (failure == TMVDbFailure::mfNone)
        return "the record cannot be read";
    return Db.LastFailureText();
}

// The reader finds a record by its key, so a record whose key an earlier one has too (apart from
// ASCII case) cannot be reached: reading it would give the earlier record's content. Returns why,
// or an empty text when the record at Index is the one its key finds.
std::string HiddenReason(const TMVDb& Db, const std::string& Key, std::size_t Index) {
    const int first = Db.IndexOf(Key);
    if (first >= 0 && static_cast<std::size_t>(first) < Index)
        return "hidden by record " + std::to_string(first) + " under the same key";
    return {};
}

// Reads one record through the reader. On failure Reason says why.
bool ReadRecordContent(TMVDb& Db, const std::string& Key, TMemoryStream& Content, std::string& Reason) {
    bool ok = false;
    try {
        ok = Db.ReadStream(Key, Content);
    } catch (const std::exception& e) {
        Reason = std::string("cannot be read: ") + e.what();
        return false;
    }
    if (!ok)
        Reason = RecordFailure(Db);
    return ok;
}

std::string Folded(std::string Key) {
    for (char& c : Key)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return Key;
}

// ---- choosing records: keys and shell patterns -------------------------------------------------------

bool IsPattern(const std::string& Text) {
    return Text.find_first_of("*?[") != std::string::npos;
}

// '/' and '\' both separate components in keys; a pattern matches either.
std::string ForMatching(std::string Text) {
    std::replace(Text.begin(), Text.end(), '\\', '/');
    return Text;
}

// The records that Selectors name, in table order, each once. A selector is a key (found without
// regard to ASCII case, as the reader finds it) or, when it holds *, ? or [ and is no key, a shell
// pattern matched against every key without regard to case; '*' also matches '/'. AllUnderKey takes
// every entry with the key of a selector, the hidden ones too. Unmatched gets the selectors that
// name nothing.
std::vector<std::size_t> Select(const TMVDb& Db, const std::vector<std::string>& Selectors, bool AllUnderKey,
                                std::vector<std::string>& Unmatched) {
    const auto& records = Db.Records();
    std::vector<bool> chosen(records.size());
    for (const auto& selector : Selectors) {
        bool any = false;
        const int index = Db.IndexOf(selector);
        if (index >= 0) {
            chosen[static_cast<std::size_t>(index)] = true;
            any = true;
            if (AllUnderKey) {
                const std::string folded = Folded(selector);
                for (std::size_t i = 0; i < records.size(); ++i)
                    if (Folded(records[i].Key) == folded)
                        chosen[i] = true;
            }
        } else if (IsPattern(selector)) {
            const std::string pattern = ForMatching(selector);
            for (std::size_t i = 0; i < records.size(); ++i)
                if (platform::MatchPattern(pattern, ForMatching(records[i].Key))) {
                    chosen[i] = true;
                    any = true;
                }
        }
        if (!any)
            Unmatched.push_back(selector);
    }
    std::vector<std::size_t> result;
    for (std::size_t i = 0; i < chosen.size(); ++i)
        if (chosen[i])
            result.push_back(i);
    return result;
}

// ---- writing archives --------------------------------------------------------------------------------

struct TStoreOptions {
    const TKey* Cipher = nullptr;
    int Level = 6;
    TKeyRules Rules;
    std::vector<std::string> Names;
    std::vector<std::string> ListFiles; // --files-from, and "-" among the names
    bool Null = false;
};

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
            Error(Archive, "the list " + DisplayText(list == "-" ? "(standard input)" : list) + ": " + reason);
            ok = false;
        }
    }
    ok &= CollectInputs(
        names, Options.Rules, Files, [](const std::string& text) { Notice(DisplayText(text)); },
        [&](const std::string& name, const std::string& reason) { Error(Archive, DisplayText(name) + ": " + reason); });

    // The archive never stores itself (a folder that holds it may be named).
    platform::TFileStatus self;
    if (platform::PathStatus(Archive, self))
        std::erase_if(Files, [&](const TInputFile& f) {
            const bool same = f.Device == self.Device && f.Inode == self.Inode;
            if (same)
                Notice(DisplayText(f.Path) + ": left out: it is the archive being written");
            return same;
        });

    // Keys are found without regard to ASCII case, so of two that differ only in case the second
    // could never be read.
    std::unordered_map<std::string, std::size_t> seen;
    for (std::size_t i = 0; i < Files.size(); ++i) {
        auto [it, fresh] = seen.emplace(Folded(Files[i].Key), i);
        if (!fresh) {
            Error(Archive, DisplayText(Files[i].Path) + ": given twice: its key " + DisplayText(Files[i].Key) +
                               " is that of " + DisplayText(Files[it->second].Path) +
                               " (keys are found without regard to case)");
            ok = false;
        }
    }
    return ok;
}

// Opens an input file and streams it into the writer as one record.
bool AddFile(TMVDbStreamWriter& Writer, const TInputFile& File, const TStoreOptions& Options,
             TReplaceFile& Target, const std::string& Archive, TProgress& Progress) {
    const int fd = platform::OpenFile(File.Path, platform::omRead);
    platform::TFileStatus st;
    if (fd < 0 || !platform::FileStatus(fd, st)) {
        Progress.Message("mvdb: " + DisplayText(Archive) + ": " + DisplayText(File.Path) + ": " + std::strerror(errno));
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
        reason = DisplayText(File.Path) + ": " + std::strerror(readError);
        break;
    case TMVDbWriteError::Output:
        reason = "cannot be written: " + Target.WriteError();
        break;
    case TMVDbWriteError::EmptyRecord:
    case TMVDbWriteError::RecordTooLarge:
        reason = DisplayText(File.Path) + ": " + Writer.ErrorText();
        break;
    default:
        reason = "cannot be written: " + Writer.ErrorText() + " (at " + DisplayText(File.Path) + ")";
        break;
    }
    Progress.Message("mvdb: " + DisplayText(Archive) + ": " + reason);
    return false;
}

// One entry of a rewritten archive: a record copied from the old one, or a file to store.
struct TPlanItem {
    const TRecordInfo* Old = nullptr;
    const TInputFile* File = nullptr;
};

// Writes the planned archive to a temporary file and puts it in place of Archive.
int WriteArchive(const char* Verb, const std::string& Archive, const std::vector<TPlanItem>& Plan,
                 TStream* OldArchive, const TStoreOptions& Options) {
    std::uint64_t totalBytes = 0;
    for (const auto& item : Plan)
        totalBytes += item.File ? item.File->Size : item.Old->PackedSize;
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
                progress.Message("mvdb: " + DisplayText(Archive) + ": " +
                                 (writer.Error() == TMVDbWriteError::Output
                                      ? "cannot be written: " + target.WriteError()
                                      : "cannot be written: " + writer.ErrorText() + " (record " +
                                            DisplayText(item.Old->Key) + ")"));
                return ExitFailed;
            }
            done += item.Old->PackedSize;
        }
    }
    if (!writer.Finish()) {
        progress.Message("mvdb: " + DisplayText(Archive) + ": cannot be written: " +
                         (writer.Error() == TMVDbWriteError::Output ? target.WriteError() : writer.ErrorText()));
        return ExitFailed;
    }
    if (!target.Commit(reason)) {
        progress.Message("mvdb: " + DisplayText(Archive) + ": cannot be written: " + reason);
        return ExitFailed;
    }
    return ExitOk;
}

int Create(const std::string& Archive, const TStoreOptions& Options) {
    std::vector<TInputFile> files;
    if (!GatherInputs(Archive, Options, files))
        return ExitFailed;
    std::vector<TPlanItem> plan;
    for (const auto& f : files)
        plan.push_back({nullptr, &f});
    TFolderLock lock(Archive);
    return WriteArchive("create", Archive, plan, nullptr, Options);
}

// The old archive of an update, held open (and so locked against writers) while it is copied.
struct TOldArchive {
    std::unique_ptr<TFileStream> File;
    TMVDb Db;
};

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
            Error(Archive, DisplayText(r.Key) + ": the record reaches past the end of the file; the archive cannot be rewritten");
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

int Add(const std::string& Archive, const TStoreOptions& Options) {
    std::vector<TInputFile> files;
    if (!GatherInputs(Archive, Options, files))
        return ExitFailed;
    TFolderLock lock(Archive); // held until the new archive is in place
    TOldArchive old;
    bool missing = false;
    if (!OpenForUpdate(Archive, true, old, missing))
        return ExitFailed;
    // A file whose key the archive has takes the place of the first record under that key, and
    // every other record under it goes; the rest of the files come after the kept records.
    std::unordered_map<std::string, const TInputFile*> byKey;
    for (const auto& f : files)
        byKey.emplace(Folded(f.Key), &f);
    std::set<const TInputFile*> placed;
    std::vector<TPlanItem> plan;
    for (const auto& r : old.Db.Records()) {
        auto it = byKey.find(Folded(r.Key));
        if (it == byKey.end()) {
            plan.push_back({&r, nullptr});
        } else if (placed.insert(it->second).second) {
            plan.push_back({nullptr, it->second});
        }
    }
    for (const auto& f : files)
        if (!placed.count(&f))
            plan.push_back({nullptr, &f});
    return WriteArchive("add", Archive, plan, old.File.get(), Options);
}

int Remove(const std::string& Archive, const std::vector<std::string>& Selectors) {
    TFolderLock lock(Archive); // held until the new archive is in place
    TOldArchive old;
    bool missing = false;
    if (!OpenForUpdate(Archive, false, old, missing))
        return ExitFailed;
    std::vector<std::string> unmatched;
    const std::vector<std::size_t> chosen = Select(old.Db, Selectors, true, unmatched);
    for (const auto& u : unmatched)
        Error(Archive, DisplayText(u) + ": no such record");
    if (!unmatched.empty())
        return ExitFailed; // nothing is removed unless everything named is there
    std::vector<bool> drop(old.Db.Records().size());
    for (std::size_t i : chosen)
        drop[i] = true;
    std::vector<TPlanItem> plan;
    for (std::size_t i = 0; i < drop.size(); ++i) {
        if (!drop[i])
            plan.push_back({&old.Db.Records()[i], nullptr});
        else if (Verbose)
            TOutput::Print(DisplayText(old.Db.Records()[i].Key) + "\n");
    }
    TKey none;
    TStoreOptions options;
    options.Cipher = &none;
    return WriteArchive("remove", Archive, plan, old.File.get(), options);
}

// ---- list ------------------------------------------------------------------------------------------

// The JSON text of a string; bytes that are not UTF-8 become U+FFFD.
std::string JsonString(const std::string& Text) {
    return nlohmann::json(Text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

int List(const std::string& Archive, bool Json) {
    TKey none;
    std::string reason;
    auto db = OpenArchive(Archive, none, reason);
    if (!db) {
        Error(Archive, reason);
        return ExitFailed;
    }
    const auto& records = db->Records();
    if (Json) {
        // Written record by record: a table of a million entries never stands in memory as text.
        TOutput::Print("{\n  \"archive\": " + JsonString(Archive) + ",\n  \"records\": [");
        for (std::size_t i = 0; i < records.size(); ++i) {
            const TRecordInfo& r = records[i];
            nlohmann::ordered_json item = {{"index", i},
                                           {"key", r.Key},
                                           {"unpacked_size", r.UnpackedSize},
                                           {"packed_size", r.PackedSize},
                                           {"encrypted", r.Encrypted},
                                           {"record_type", r.RecordType}};
            // JSON text is Unicode: a key of other bytes is given in hex as well.
            if (!IsUtf8(r.Key)) {
                std::string hex;
                for (unsigned char c : r.Key) {
                    char h[3];
                    std::snprintf(h, sizeof h, "%02x", c);
                    hex += h;
                }
                item["key_hex"] = hex;
            }
            if (std::isfinite(r.TimeStamp))
                item["time_stamp"] = r.TimeStamp;
            else
                item["time_stamp"] = nullptr;
            const std::string date = FormatTimeStamp(r.TimeStamp);
            item["date"] = date.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(date);
            TOutput::Print((i ? ",\n    " : "\n    ") +
                           item.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
        }
        TOutput::Print(records.empty() ? "]\n}\n" : "\n  ]\n}\n");
        return FinishOutput(ExitOk);
    }
    std::size_t width = 3;
    for (const auto& r : records)
        width = std::max(width, DisplayText(r.Key).size());
    char line[512];
    std::snprintf(line, sizeof line, "%5s  %-*s  %10s  %10s  %-10s  %5s  %s\n", "index", static_cast<int>(width),
                  "key", "unpacked", "packed", "cipher", "type", "time stamp");
    TOutput::Print(line);
    for (std::size_t i = 0; i < records.size(); ++i) {
        const TRecordInfo& r = records[i];
        std::string date = FormatTimeStamp(r.TimeStamp);
        if (date.empty()) {
            char raw[40];
            std::snprintf(raw, sizeof raw, "(%g)", r.TimeStamp);
            date = raw;
        }
        const std::string key = DisplayText(r.Key);
        std::string padded = key + std::string(width - std::min(width, key.size()), ' ');
        std::snprintf(line, sizeof line, "%5zu  ", i);
        std::string text = line + padded;
        std::snprintf(line, sizeof line, "  %10u  %10u  %-10s  %5u  %s\n", static_cast<unsigned>(r.UnpackedSize),
                      static_cast<unsigned>(r.PackedSize), r.Encrypted ? "enciphered" : "plain",
                      static_cast<unsigned>(r.RecordType), date.c_str());
        TOutput::Print(text + line);
    }
    return FinishOutput(ExitOk);
}

// ---- extract ---------------------------------------------------------------------------------------

bool WriteFd(int Fd, const std::uint8_t* Data, std::size_t Size) {
    while (Size > 0) {
        const std::int64_t n = platform::WriteFile(Fd, Data, Size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        Data += n;
        Size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Writes one record's content to the file Out. A regular file (or a new one) is replaced whole, so
// a failed write leaves no partial file and an older file as it was; anything else (a device, a
// pipe) is written in place.
bool WriteOutputFile(const std::string& Out, const TMemoryStream& Content, std::string& Reason) {
    platform::TFileStatus st;
    const auto size = static_cast<std::size_t>(const_cast<TMemoryStream&>(Content).Size());
    if (platform::PathStatus(Out, st) && st.Kind != platform::TFileKind::Regular &&
        st.Kind != platform::TFileKind::Folder) {
        const int fd = platform::OpenFile(Out, platform::omWrite);
        const bool written = fd >= 0 && WriteFd(fd, Content.Memory(), size);
        const int error = errno;
        if (fd >= 0)
            platform::CloseFile(fd);
        if (!written)
            Reason = std::strerror(error);
        return written;
    }
    TReplaceFile file;
    if (!file.Begin(Out, Reason))
        return false;
    if (!WriteFd(file.Fd(), Content.Memory(), size)) {
        Reason = std::strerror(errno);
        return false; // file removes the temporary file
    }
    return file.Commit(Reason);
}

struct TExtractOptions {
    std::optional<std::string> Out; // -o
    std::optional<std::string> Dir; // -C, or extract-all's folder
    bool KeepOld = false;
};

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

int Extract(const std::string& Archive, const std::vector<std::string>& Selectors, const TExtractOptions& Options,
            const TKey& Cipher) {
    std::string reason;
    auto db = OpenArchive(Archive, Cipher, reason);
    if (!db) {
        Error(Archive, reason);
        return ExitFailed;
    }
    // One pass over the archive inflates at most what its size allows, however its records overlap.
    TInflateBudget budget(*db);
    std::vector<std::string> unmatched;
    const std::vector<std::size_t> chosen = Select(*db, Selectors, false, unmatched);
    std::size_t failed = unmatched.size();
    for (const auto& u : unmatched)
        std::fprintf(stderr, "%s\n", RecordMessage(Archive, u, "no such record").c_str());

    if (Options.Dir) {
        failed += ExtractInto(*db, Archive, chosen, *Options.Dir, Options);
        return FinishOutput(failed ? ExitFailed : ExitOk);
    }
    const bool toFile = Options.Out && *Options.Out != "-";
    if (toFile && chosen.size() > 1) {
        Error(Archive, "-o takes one record, and " + std::to_string(chosen.size()) +
                           " match; use -C DIR to extract several");
        return ExitFailed;
    }
    for (std::size_t i : chosen) {
        const std::string key = db->Records()[i].Key;
        TMemoryStream content;
        reason = HiddenReason(*db, key, i);
        if (!reason.empty() || !ReadRecordContent(*db, key, content, reason)) {
            std::fprintf(stderr, "%s\n", RecordMessage(Archive, key, reason).c_str());
            ++failed;
            continue;
        }
        if (toFile) {
            if (!WriteOutputFile(*Options.Out, content, reason)) {
                std::fprintf(stderr, "%s\n",
                             RecordMessage(Archive, key, "cannot write " + DisplayText(*Options.Out) + ": " + reason)
                                 .c_str());
                ++failed;
            }
        } else {
            TOutput::Write(content.Memory(), static_cast<std::size_t>(content.Size()));
        }
    }
    return FinishOutput(failed ? ExitFailed : ExitOk);
}

int ExtractAll(const std::string& Archive, const TExtractOptions& Options, const TKey& Cipher) {
    std::string reason;
    auto db = OpenArchive(Archive, Cipher, reason);
    if (!db) {
        Error(Archive, reason);
        return ExitFailed;
    }
    TInflateBudget budget(*db);
    std::vector<std::size_t> all(db->Records().size());
    for (std::size_t i = 0; i < all.size(); ++i)
        all[i] = i;
    const std::size_t failed = ExtractInto(*db, Archive, all, *Options.Dir, Options);
    return FinishOutput(failed ? ExitFailed : ExitOk);
}

// ---- verify ----------------------------------------------------------------------------------------

int Verify(const std::string& Archive, const TKey& Cipher) {
    std::string reason;
    auto db = OpenArchive(Archive, Cipher, reason);
    if (!db) {
        Error(Archive, reason);
        return ExitFailed;
    }
    TInflateBudget budget(*db);
    std::vector<TRecordInfo> records = db->Records();
    std::uint64_t totalBytes = 0;
    for (const auto& r : records)
        totalBytes += r.PackedSize;
    TProgress progress("verify", records.size(), totalBytes);
    // The OK and FAILED lines share the screen with the read-out when both go to the terminal.
    const bool stdoutIsTerminal = platform::IsTerminal(platform::StandardOutput);
    std::uint64_t done = 0;
    std::size_t failed = 0;
    std::unordered_map<std::uint32_t, std::pair<bool, std::string>> checked; // offset to verdict
    for (std::size_t i = 0; i < records.size(); ++i) {
        const std::string& key = records[i].Key;
        progress.Step(i + 1, DisplayText(key), done);
        done += records[i].PackedSize;
        reason = HiddenReason(*db, key, i);
        bool ok = false;
        // Entries with one offset are one record listed under several keys: it is read once.
        const auto alias = checked.find(records[i].Offset);
        if (reason.empty() && alias != checked.end()) {
            ok = alias->second.first;
            reason = alias->second.second;
        } else if (reason.empty()) {
            TMemoryStream content;
            ok = ReadRecordContent(*db, key, content, reason);
            checked.emplace(records[i].Offset, std::make_pair(ok, reason));
        }
        if (stdoutIsTerminal)
            progress.Clear();
        if (ok) {
            if (!Quiet)
                TOutput::Print("OK      " + DisplayText(key) + "\n");
        } else {
            ++failed;
            TOutput::Print("FAILED  " + DisplayText(key) + ": " + reason + "\n");
            TOutput::Flush();
            progress.Message(RecordMessage(Archive, key, reason));
        }
        if (stdoutIsTerminal)
            TOutput::Flush();
    }
    if (failed > 0) {
        progress.Message("mvdb: " + DisplayText(Archive) + ": " + std::to_string(failed) + " of " +
                         std::to_string(records.size()) + " records failed");
        return FinishOutput(ExitFailed);
    }
    return FinishOutput(ExitOk);
}

} // namespace

int main(int argc, char** argv) {
    TOutput::GuardStandardDescriptors();
    static const char* const commands[] = {"create", "add", "remove", "list", "extract", "extract-all", "verify"};
    // The command is the first word that is no option (the program's own options take no value).
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word.empty() || word[0] == '-')
            continue;
        if (std::find(std::begin(commands), std::end(commands), word) == std::end(commands)) {
            std::fprintf(stderr, "mvdb: unknown command \"%s\"\nRun 'mvdb --help' for usage.\n",
                         DisplayText(word).c_str());
            return ExitUsage;
        }
        break;
    }

    CLI::App app{"mvdb: makes, updates, lists, extracts and verifies MVDb archives", "mvdb"};
    app.require_subcommand(1);
    app.fallthrough(true);
    app.set_version_flag("--version", std::string("mvdb ") + MVDB_VERSION);
    app.add_flag("-q,--quiet", Quiet, "no notices, no OK lines, no progress");
    app.add_flag("-v,--verbose", Verbose, "name each record as it is written");

    std::string archive, keyFile;
    std::vector<std::string> selectors;
    TStoreOptions store;
    TExtractOptions extractOptions;
    std::string dir;
    bool json = false;

    const auto storeOptions = [&](CLI::App* command) {
        command->add_option("ARCHIVE", archive, "the archive to write")->required();
        command->add_option("FILE", store.Names, "files and folders to store (\"-\": names from standard input)");
        command->add_option("--key-file", keyFile, "encipher the records under the key in this file (1 to 57 bytes)");
        command->add_option("--level", store.Level, "compression level, 0 (none) to 9 (best)")
            ->check(CLI::Range(0, 9))
            ->capture_default_str();
        command->add_option("-T,--files-from", store.ListFiles, "read names to store from this file, one a line");
        command->add_flag("--null", store.Null, "names in lists are separated by zero bytes, not lines");
        command->add_option("--strip-components", store.Rules.StripComponents,
                            "drop this many leading components from each key")
            ->check(CLI::NonNegativeNumber);
        command->add_option("--prefix", store.Rules.Prefix, "put this in front of each key (\"sounds/\")");
    };
    auto* create = app.add_subcommand("create", "make a new archive of FILEs and folders, each under its path as key");
    storeOptions(create);
    auto* add = app.add_subcommand("add", "add FILEs to an archive, replacing records under the same keys");
    storeOptions(add);

    auto* remove = app.add_subcommand("remove", "remove the records KEY (keys or shell patterns) from an archive");
    remove->add_option("ARCHIVE", archive, "the archive to rewrite")->required();
    remove->add_option("KEY", selectors, "keys or shell patterns")->required();

    auto* list = app.add_subcommand("list", "show the records of an archive");
    list->add_option("ARCHIVE", archive, "the archive to read")->required();
    list->add_flag("--json", json, "print JSON");

    auto* extract = app.add_subcommand(
        "extract", "write the records KEY (keys or shell patterns such as 'sounds/*.wav') to standard output, "
                   "OUT or DIR");
    extract->add_option("ARCHIVE", archive, "the archive to read")->required();
    extract->add_option("KEY", selectors, "keys or shell patterns")->required();
    auto* outOption = extract->add_option("-o,--output", extractOptions.Out, "file to write one record to");
    extract->add_option("-C,--directory", extractOptions.Dir, "folder to write the records into, each under its key")
        ->excludes(outOption);
    extract->add_option("--key-file", keyFile, "decipher with the key in this file");
    extract->add_flag("--keep-old-files", extractOptions.KeepOld, "with -C: replace no file that exists");

    auto* extractAll = app.add_subcommand("extract-all", "write every record into DIR");
    extractAll->add_option("ARCHIVE", archive, "the archive to read")->required();
    extractAll->add_option("DIR", dir, "the folder to write into")->required();
    extractAll->add_option("--key-file", keyFile, "decipher with the key in this file");
    extractAll->add_flag("--keep-old-files", extractOptions.KeepOld, "replace no file that exists");

    auto* verify = app.add_subcommand("verify", "read and check every record");
    verify->add_option("ARCHIVE", archive, "the archive to read")->required();
    verify->add_option("--key-file", keyFile, "decipher with the key in this file");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        TOutput::Print(app.help());
        return FinishOutput(ExitOk);
    } catch (const CLI::CallForVersion& e) {
        TOutput::Print(std::string(e.what()) + "\n");
        return FinishOutput(ExitOk);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0)
            return app.exit(e);
        std::fprintf(stderr, "mvdb: %s\nRun 'mvdb --help' for usage.\n", e.what());
        return ExitUsage;
    }
    if (Quiet && Verbose) {
        std::fprintf(stderr, "mvdb: -q and -v cannot go together\n");
        return ExitUsage;
    }
    if (Quiet)
        TProgress::Silence();

    try {
        TKey cipher;
        if (!keyFile.empty())
            cipher.Load(keyFile);
        store.Cipher = &cipher;
        for (const auto& name : store.Names)
            if (name == "-")
                store.ListFiles.push_back("-");
        if (create->parsed() || add->parsed()) {
            if (store.Names.empty() && store.ListFiles.empty())
                throw EUsage{"no files named (give FILEs, \"-\" or --files-from)"};
            const int status = create->parsed() ? Create(archive, store) : Add(archive, store);
            return FinishOutput(status);
        }
        if (remove->parsed())
            return FinishOutput(Remove(archive, selectors));
        if (list->parsed())
            return List(archive, json);
        if (extract->parsed())
            return Extract(archive, selectors, extractOptions, cipher);
        if (extractAll->parsed()) {
            extractOptions.Dir = dir;
            return ExtractAll(archive, extractOptions, cipher);
        }
        return Verify(archive, cipher);
    } catch (const EUsage& e) {
        std::fprintf(stderr, "mvdb: %s\n", e.Text.c_str());
        return ExitUsage;
    } catch (const std::exception& e) {
        Error(archive, e.what());
        return ExitFailed;
    }
}
