#include "Common.h"

#include "Text.h"

#include <soundsystem/archive/MorvaneDb.h>
#include <soundsystem/platform/Pattern.h>

#include <algorithm>
#include <cstdio>

bool Quiet = false;
bool Verbose = false;

std::string ShownText(const std::string& Text) {
    constexpr std::size_t Longest = 200;
    std::string shown = DisplayText(Text);
    if (shown.size() <= Longest)
        return shown;
    // Cut at a character's start, so an escape or a UTF-8 sequence is not split.
    std::size_t cut = Longest;
    while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80)
        --cut;
    return shown.substr(0, cut) + "... (" + std::to_string(Text.size()) + " bytes)";
}

void Error(const std::string& Archive, const std::string& Text) {
    std::fprintf(stderr, "mvdb: %s: %s\n", ShownText(Archive).c_str(), Text.c_str());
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
    return "mvdb: " + ShownText(Archive) + ": " + ShownText(Key) + ": " + Text;
}


void TKey::Load(const std::string& FileName) {
    std::uint8_t buffer[MaxKeyBytes + 1];
    const int fd = platform::OpenFile(FileName, platform::omRead);
    if (fd < 0)
        throw EUsage{"key file " + ShownText(FileName) + ": " + std::strerror(errno)};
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
        throw EUsage{"key file " + ShownText(FileName) + ": " + std::strerror(error)};
    if (length < 1 || length > MaxKeyBytes)
        throw EUsage{"key file " + ShownText(FileName) + ": a key is 1 to 57 bytes, the file holds " +
                     (length > MaxKeyBytes ? std::string("more") : std::string("none"))};
    FLength = length;
}

namespace {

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

} // namespace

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

namespace {
// A read that may throw (out of memory): its failure, or what the reader says, becomes Reason.
template <class TRead> bool GuardedRead(TMVDb& Db, TRead Read, std::string& Reason) {
    bool ok = false;
    try {
        ok = Read();
    } catch (const std::exception& e) {
        Reason = std::string("cannot be read: ") + e.what();
        return false;
    }
    if (!ok)
        Reason = RecordFailure(Db);
    return ok;
}
} // namespace

// Reads one record through the reader. On failure Reason says why.
bool ReadRecordContent(TMVDb& Db, const std::string& Key, TMemoryStream& Content, std::string& Reason) {
    return GuardedRead(Db, [&] { return Db.ReadStream(Key, Content); }, Reason);
}

bool ReadRecordContent(TRecordLoad& Load, TMVDb& Db, const std::string& Key, std::shared_ptr<TMemoryStream>& Content,
                       std::string& Reason) {
    return GuardedRead(Db, [&] { return Load.Read(Key, Content); }, Reason);
}

std::string Folded(std::string Key) {
    for (char& c : Key)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return Key;
}

// ---- choosing records: keys and shell patterns -------------------------------------------------------

namespace {

bool IsPattern(const std::string& Text) {
    return Text.find_first_of("*?[") != std::string::npos;
}

// '/' and '\' both separate components in keys; a pattern matches either.
std::string ForMatching(std::string Text) {
    std::replace(Text.begin(), Text.end(), '\\', '/');
    return Text;
}

} // namespace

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

