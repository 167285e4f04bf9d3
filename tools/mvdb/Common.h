#pragma once
// What every command of mvdb shares: exit statuses, messages, the cipher key, opening an archive,
// reading a record with the reason of a failure, and choosing records by key or pattern.

#include "Output.h"

#include <soundsystem/archive/MorvaneDb.h>
#include <soundsystem/archive/RecordLoad.h>
#include <soundsystem/platform/File.h>
#include <soundsystem/platform/Memory.h>
#include <soundsystem/platform/Stream.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

constexpr int ExitOk = 0;
constexpr int ExitFailed = 1;
constexpr int ExitUsage = 2;
constexpr std::size_t MaxKeyBytes = 57;

// A usage problem found after parsing (a key file that is no key); exit status 2.
struct EUsage {
    std::string Text;
};

// -q and -v.
extern bool Quiet;
extern bool Verbose;

// A name or other outside text as messages show it: escaped (DisplayText), and cut short with its
// length given when it is longer than a line.
std::string ShownText(const std::string& Text);
void Error(const std::string& Archive, const std::string& Text);
// A notice that does not change the exit status; -q silences it.
void Notice(const std::string& Text);
// The standard output's verdict: a write that failed there fails the command.
int FinishOutput(int Status);
std::string RecordMessage(const std::string& Archive, const std::string& Key, const std::string& Text);

// The cipher key's bytes, wiped when it goes.
class TKey {
public:
    TKey() = default;
    TKey(const TKey&) = delete;
    TKey& operator=(const TKey&) = delete;
    ~TKey() { platform::WipeMemory(FBytes, sizeof FBytes); }
    bool Empty() const { return FLength == 0; }
    const std::uint8_t* Bytes() const { return FBytes; }
    int Length() const { return static_cast<int>(FLength); }

    // Reads a key file: its raw bytes are the key, 1 to 57 of them. Raises EUsage when it is none.
    void Load(const std::string& FileName);

private:
    std::uint8_t FBytes[MaxKeyBytes]{};
    std::size_t FLength = 0;
};

// Why the reader could not open the archive, as it says.
std::string OpenFailure(const TMVDb& Db);
// An archive opened for reading only: a missing file stays missing.
std::unique_ptr<TMVDb> OpenArchive(const std::string& Archive, const TKey& Key, std::string& Reason);
// Why the reader did not read a record, as it says.
std::string RecordFailure(const TMVDb& Db);
// Why the record at Index cannot be reached by its key (an earlier one has it), or "".
std::string HiddenReason(const TMVDb& Db, const std::string& Key, std::size_t Index);
// Reads one record through the reader. On failure Reason says why.
bool ReadRecordContent(TMVDb& Db, const std::string& Key, TMemoryStream& Content, std::string& Reason);
// The same through a pass over several records, which reads a record named by several keys once.
bool ReadRecordContent(TRecordLoad& Load, TMVDb& Db, const std::string& Key, std::shared_ptr<TMemoryStream>& Content,
                       std::string& Reason);
// Key with the ASCII letters A to Z folded to lower case, as the reader compares keys.
std::string Folded(std::string Key);
// The records that Selectors name (keys, or shell patterns), in table order, each once.
std::vector<std::size_t> Select(const TMVDb& Db, const std::vector<std::string>& Selectors, bool AllUnderKey,
                                std::vector<std::string>& Unmatched);
