#pragma once
// The archive component: one archive file (12-byte header, a table of keyed entries, and per record
// a 44-byte record header followed by its payload), opened according to its open mode, its table
// kept as one TRecordInfo per entry, and records read by key.
//
// Operations return false on failure; LastFailure and LastFailureText then say why. Only a failed
// allocation, or an error raised by the caller's stream, leaves them as an exception. Every operation
// that touches the file opens it and closes it again within the call.

#include <soundsystem/SoundSystemVersion.h>

#include <soundsystem/platform/Stream.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

enum TOpenModes : std::int32_t { opUpdate = 0, opOverwrite = 1, opReadOnly = 2 };

// The in-memory descriptor of one record. A new one has an empty key and every other field zero.
struct TRecordInfo {
    std::string Key;
    std::uint32_t Offset = 0;       // of the record header
    std::uint32_t RecordType = 0;   // the stored 16-bit value, kept and not interpreted
    std::uint32_t UnpackedSize = 0; // of the content
    std::uint32_t PackedSize = 0;   // of the payload
    double TimeStamp = 0;           // kept and not interpreted
    std::uint8_t Digest[16] = {};   // MD5 of the content
    bool Encrypted = false;         // the low-order byte of the stored flag is non-zero
    std::uint8_t InitVector[8] = {};
};

// The archive header, as the 12 bytes at the start of the file.
struct TMVDbHeader {
    char Magic[4] = {};
    std::uint32_t RecordCount = 0;
    std::uint32_t TableOffset = 0;
};

constexpr std::int32_t MVDbHeaderSize = 12;
constexpr std::int32_t MVDbRecordHeaderSize = 44;
constexpr std::int32_t MVDbMaxCipherKey = 57;
// Deflate codes at most 258 bytes in 2 bits, so no stream inflates to more than 1032 times its size.
constexpr std::uint64_t MVDbMaxInflateRatio = 1032;

// The 12 bytes of Header as they stand at the start of an archive file.
void StoreHeader(const TMVDbHeader& Header, std::uint8_t (&Bytes)[MVDbHeaderSize]);

// A cipher key of at most 57 bytes, as the component and the writers keep it. Its bytes are wiped
// when it is set again, moved from or destroyed.
class TCipherKey {
public:
    TCipherKey() = default;
    ~TCipherKey() { Set(nullptr, 0); }
    TCipherKey(const TCipherKey& Other) { *this = Other; }
    TCipherKey& operator=(const TCipherKey& Other);
    TCipherKey(TCipherKey&& Other) noexcept { *this = std::move(Other); }
    TCipherKey& operator=(TCipherKey&& Other) noexcept;

    // Copies at most 57 bytes; no key, or a Length of 0 or less, clears it.
    void Set(const void* Key, std::int32_t Length);
    const std::uint8_t* Bytes() const { return FBytes; }
    std::int32_t Length() const { return FLength; }
    bool operator==(const TCipherKey& Other) const;

private:
    std::uint8_t FBytes[MVDbMaxCipherKey] = {};
    std::int32_t FLength = 0;
};

// Why the last operation of a TMVDb failed. Each operation that can fail sets it, to mfNone when it
// succeeds; LastFailureText gives the same in words, with the system's reason where there is one.
enum class TMVDbFailure : std::int32_t {
    mfNone = 0,
    mfCannotOpen,         // the file cannot be opened: missing, no access, a folder, locked by another
    mfCannotCreate,       // the empty archive cannot be created, or not all of it written
    mfHeaderCutShort,     // fewer than 12 bytes
    mfTableOutOfBounds,   // the header's count or table offset cannot fit the file, or is 2^31 or more
    mfTableCutShort,      // a key or offset of the table lies past the end of the file
    mfRecordHeaderBroken, // a record header lies past the end, or its offset is 2^31 or more
    mfNoSuchRecord,       // no key of the table equals the key asked for (apart from ASCII case)
    mfSizeOutOfBounds,    // the record's packed or unpacked size is 2^31 or more
    mfPayloadCutShort,    // the payload reaches past the end of the file
    mfImpossibleSize,     // the unpacked size is more than 1032 times the packed size
    mfEmptyRecord,        // the unpacked size is 0: no record of that size can be read
    mfReadError,          // the payload could not be read from the file
    mfNeedsKey,           // an enciphered record, read with no cipher key set, did not read as stored
    mfNotInflatable,      // the payload is no complete zlib stream
    mfWrongSize,          // the payload inflates to another size than the stored one
    mfDigestMismatch,     // the content does not match its MD5 digest
    mfOverBudget,         // the reads of one inflation budget would inflate past its bound
    mfStreamRefused,      // the stream did not take all of the content
    mfOutOfMemory,        // a buffer could not be obtained (raised to the caller as well)
};

class TReadAhead;
class TRecordLoad;

class TMVDb {
public:
    TMVDb();
    ~TMVDb();
    TMVDb(const TMVDb&) = delete;
    TMVDb& operator=(const TMVDb&) = delete;

    const std::string& FileName() const { return FFileName; }
    // Stores the path and clears the opened flag, even when the value is unchanged.
    void SetFileName(const std::string& Value);
    TOpenModes OpenMode() const { return FOpenMode; }
    // Stores the mode; it takes effect at the next open.
    void SetOpenMode(TOpenModes Value) { FOpenMode = Value; }
    bool Opened() const { return FOpened; }

    // Copies at most 57 key bytes; payloads are deciphered only while a key is set. A Length of 0
    // or less clears the key. The old key is wiped first.
    void SetCipherKey(const void* Key, std::int32_t Length) { FCipherKey.Set(Key, Length); }
    std::int32_t CipherKeyLength() const { return FCipherKey.Length(); }

    // How many threads besides the caller's one record read, or one TRecordLoad, may start; 0 reads
    // everything on the caller's thread. By default one less than the machine's cores, 1 to 5.
    int Threads() const { return FThreads; }
    void SetThreads(int Value) { FThreads = Value < 0 ? 0 : Value; }

    // True at once when opened; otherwise Open.
    bool EnsureOpen();
    // opUpdate: ReadTable when the file exists, otherwise CreateEmpty. opOverwrite: CreateEmpty.
    // opReadOnly: ReadTable. Sets the opened flag to the result.
    bool Open();
    // Writes the 12-byte empty archive over FileName (holding it exclusively) and empties the list.
    bool CreateEmpty();
    // Reads the 12 header bytes from offset 0 of Stream. With no stream: false.
    bool ReadHeader();
    bool ReadHeader(TStream& Stream);
    // Reads header, table and every record header, replacing the record list. With no stream the
    // file is opened for reading (others may read it, not write it) and closed again.
    bool ReadTable();
    bool ReadTable(TStream& Stream);
    // First index whose key equals Key apart from ASCII letter case; -1 when none does.
    std::int32_t IndexOf(const std::string& Key) const;
    std::int32_t RecordCount() const;
    // The key at Index as stored, or "[invalid-record-#]".
    std::string RecordKey(std::int32_t Index) const;
    // The record list; valid until the next table read (Open, ReadTable, ReadRecord, ReadStream).
    const std::vector<TRecordInfo>& Records() const;
    const TMVDbHeader& Header() const { return FHeader; }

    using TContent = std::unique_ptr<std::uint8_t[]>;
    // Reads the record's payload (the table is read again first, so a changed file is seen),
    // deciphers it when flagged and a key is set, inflates it to exactly UnpackedSize bytes and
    // checks its digest. On success Content holds ContentSize bytes and belongs to the caller.
    bool ReadRecord(const std::string& Key, TContent& Content, std::int32_t& ContentSize);
    // Inflates Source into a new buffer of exactly UnpackedSize bytes.
    bool UnpackPayload(const void* Source, std::int32_t SourceSize, std::uint32_t UnpackedSize,
                       TContent& Output);
    // ReadRecord, then writes the content at Stream's position; true when the stream took it all.
    // A failed read writes nothing.
    bool ReadStream(const std::string& Key, TStream& Stream);

    // Why the last operation failed; mfNone after one that succeeded.
    TMVDbFailure LastFailure() const { return FFailure; }
    // The same in words, for a person: "the payload inflates to 12 bytes, not the stored 13".
    const std::string& LastFailureText() const { return FFailureText; }

    // How many times the table was parsed from a file rather than taken from the table cache.
    std::uint64_t TableParses() const { return FTableParses; }

private:
    friend class TInflateBudget;
    friend class TRecordLoad;
    struct TTable;
    bool Fail(TMVDbFailure Failure, std::string Text);
    bool Succeed();
    bool ChargeBudget(std::uint32_t UnpackedSize, std::int64_t FileSize);
    bool ReadTableFromFile(TFileStream& File);
    // A read's steps up to its payload: the file opened, its table read again, the key found and the
    // record's sizes checked against the file.
    struct TLocated {
        std::unique_ptr<TFileStream> File;
        std::shared_ptr<TTable> Table; // kept, though a later read replaces the list
        std::int32_t Index = -1;
        std::int64_t FileSize = 0;
        const TRecordInfo& Record() const;
    };
    bool Locate(const std::string& Key, TLocated& At);
    // The current record list while it is the table cache's (its file's stamp proves it unchanged
    // since), or null.
    std::shared_ptr<const std::vector<TRecordInfo>> CachedRecords() const;
    // ReadRecord's steps; the content goes into the buffer that Target gives for its size, which
    // must stay valid until the call returns.
    using TTarget = std::function<std::uint8_t*(std::uint32_t Size)>;
    bool ReadInto(const std::string& Key, const TTarget& Target, std::uint32_t& ContentSize);
    // The steps after Locate and the budget's charge. With Ahead and Adopt, a record that the
    // read-ahead holds is handed over in Adopt instead (Target unused).
    bool ReadLocated(TLocated& At, const TTarget& Target, std::uint32_t& ContentSize, TReadAhead* Ahead = nullptr,
                     std::shared_ptr<TMemoryStream>* Adopt = nullptr);
    // Read (one of the above, given a target) into the end of Memory from Start on, growing it; on
    // a failure (or a throw) Memory is cut back to Start.
    using TReadSteps = std::function<bool(const TTarget& Target, std::uint32_t& ContentSize)>;
    static bool ReadAppending(TMemoryStream& Memory, std::int64_t Start, const TReadSteps& Read);
    bool ParseTable(TStream& Stream);
    // The record steps on the caller's thread (or, with Threads, the restart-point path); false
    // with the failure set when the payload cannot be read.
    bool ReadPayload(std::unique_ptr<TFileStream>& File, const TRecordInfo& Record, std::int64_t PayloadStart,
                     bool Decipher, const TTarget& Target, std::int32_t& Inflated, std::uint8_t* Digest,
                     int Threads);
    // The failure, if any, of a record whose steps gave Inflated bytes with this digest.
    bool Verdict(const TRecordInfo& Record, bool Decipher, std::int32_t Inflated, const std::uint8_t* Digest);

    bool FOpened = false;
    std::string FFileName;
    TOpenModes FOpenMode = opUpdate;
    std::shared_ptr<TTable> FTable; // the record list; shared with the cache below
    TMVDbHeader FHeader;
    TCipherKey FCipherKey;
    int FThreads;

    // The last table read from a file, and the stamp of the file it came from. It stands in for
    // reading the table again only while the file's stamp is unchanged and was already settled when
    // the table was read, so any later write moves the stamp.
    TFileStamp FCacheStamp;
    std::int64_t FCacheFilledNs = 0;
    std::shared_ptr<TTable> FCache;
    std::uint64_t FTableParses = 0;

    TMVDbFailure FFailure = TMVDbFailure::mfNone;
    std::string FFailureText;

    // The inflation budget while a TInflateBudget is alive (FBudgetDepth > 0).
    int FBudgetDepth = 0;
    std::uint64_t FBudgetUsed = 0;
};

// While one lives, the record reads of its archive together inflate at most MVDbMaxInflateRatio
// times the archive's file size. Records that lie apart in the file never reach that bound; records
// that share or overlap their payloads can, and a read that would pass it fails with mfOverBudget
// before it inflates anything. Each read is charged its record's unpacked size, whether it then
// succeeds or not. Budgets nest: an inner one shares the outer one's count. One LoadFromArchive,
// and one pass of a tool over a whole archive, each run under one budget.
class TInflateBudget {
public:
    explicit TInflateBudget(TMVDb& Db);
    ~TInflateBudget();
    TInflateBudget(const TInflateBudget&) = delete;
    TInflateBudget& operator=(const TInflateBudget&) = delete;
    // Bytes charged so far by the reads under the outermost budget.
    std::uint64_t Used() const { return FDb.FBudgetUsed; }

private:
    TMVDb& FDb;
};
