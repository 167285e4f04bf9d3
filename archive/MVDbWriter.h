#pragma once
// Writes archives: records from keys and bytes, each compressed into one zlib stream, optionally
// enciphered under the writer's key with a random IV of its own, and guarded by the MD5 of its
// content. The layout is the header, then every record (record header and payload) in the order
// added, then the table.
//
// For archives that are odd on purpose (tests of damaged files), every stored value of a record
// can be changed after Add through Record(), the header values can be overridden, and Bytes() gives
// the whole file for patching.

#include <soundsystem/SoundSystemVersion.h>

#include <soundsystem/archive/MorvaneDb.h>
#include <soundsystem/platform/Stream.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The writers flush a record's zlib stream fully after every this many bytes of content: what
// follows such a restart point refers to nothing before it, so a reader may inflate the stretches
// between them on several threads at once. The stream stays one ordinary zlib stream.
constexpr std::size_t MVDbRestartInterval = 1u << 20;

struct TMVDbRecordOptions {
    bool Encrypt = false; // encipher under the writer's key (which must be set)
    std::uint16_t RecordType = 0;
    double TimeStamp = 0;            // days since 1899-12-30
    int Level = -1;                  // zlib level 0 to 9; -1 the writer's level
    std::optional<std::uint64_t> IV; // the 8 IV bytes in stored order (little-endian); random when empty
};

// One record as it will be stored. Add fills it in; a test may change any field afterwards.
struct TMVDbWriterRecord {
    std::string Key;
    std::uint16_t RecordType = 0;
    std::uint32_t UnpackedSize = 0;
    std::uint32_t PackedSize = 0;
    double TimeStamp = 0;
    std::uint8_t Digest[16] = {};
    std::uint16_t EncryptedField = 0; // the stored 16-bit flag
    std::uint8_t InitVector[8] = {};
    std::vector<std::uint8_t> Payload;     // stored as it stands; PackedSize need not match it
    std::optional<std::uint32_t> Offset;   // the table's offset for this record; default: where it is written
    std::optional<std::int32_t> KeyLength; // the table's key length; default: the key's size
};

class TMVDbWriter {
public:
    TMVDbWriter() = default;
    ~TMVDbWriter();
    TMVDbWriter(const TMVDbWriter&) = delete;
    TMVDbWriter& operator=(const TMVDbWriter&) = delete;
    TMVDbWriter(TMVDbWriter&& Other) noexcept = default; // the moved-from writer keeps no key
    TMVDbWriter& operator=(TMVDbWriter&& Other) noexcept = default;

    // At most 57 bytes are used, as the reader keeps no more. Length 0 or less clears the key.
    void SetCipherKey(const void* Key, std::int32_t Length) { FKey.Set(Key, Length); }
    // The zlib level for records added without one (default: zlib's default).
    void SetLevel(int Level) { FLevel = Level; }

    // Adds a record; returns its index. Raises std::invalid_argument for encryption without a key,
    // and std::runtime_error when the content cannot be compressed.
    std::size_t Add(const std::string& Key, const void* Data, std::size_t Size,
                    const TMVDbRecordOptions& Options = {});
    std::size_t Add(const std::string& Key, const std::string& Content,
                    const TMVDbRecordOptions& Options = {}) {
        return Add(Key, Content.data(), Content.size(), Options);
    }
    std::size_t Add(const std::string& Key, const std::vector<std::uint8_t>& Content,
                    const TMVDbRecordOptions& Options = {}) {
        return Add(Key, Content.data(), Content.size(), Options);
    }

    std::size_t Count() const { return FRecords.size(); }
    TMVDbWriterRecord& Record(std::size_t Index) { return FRecords.at(Index); }

    // Header overrides; by default the magic "MVDb", the number of records and the table's offset.
    std::optional<std::uint32_t> Magic;
    std::optional<std::uint32_t> RecordCount;
    std::optional<std::uint32_t> TableOffset;

    // Where the record header of a record and the table will stand in Bytes().
    std::uint32_t RecordOffset(std::size_t Index) const;
    std::uint32_t DefaultTableOffset() const;

    // The whole archive file.
    std::vector<std::uint8_t> Bytes() const;
    // Writes Bytes() to FileName, created or truncated while holding it exclusively.
    bool Save(const std::string& FileName) const;

private:
    std::vector<TMVDbWriterRecord> FRecords;
    TCipherKey FKey;
    int FLevel = -1;
};

// The reader takes every offset and size as a signed 32-bit value: the records of an archive must
// end, and its table start, below this many bytes.
constexpr std::uint64_t MVDbMaxRecordsEnd = 0x80000000u;

// Where streamed content comes from: reads up to Count bytes into Buffer and returns how many, 0 at
// the end, or -1 on a read error (whose reason the source keeps).
using TMVDbSource = std::function<std::int64_t(void* Buffer, std::size_t Count)>;

enum class TMVDbWriteError {
    None,
    ArchiveTooLarge, // the records would reach MaxRecordsEnd
    RecordTooLarge,  // one record's content reaches 2 GiB
    EmptyRecord,     // no content: the reader refuses a record of 0 bytes
    Source,          // the source reported a read error
    Output,          // the output stream did not take every byte or could not seek
    Compress,        // zlib refused
    BadRecord,       // a record to copy lies outside its archive
};

// Writes an archive to a stream as records come, in the layout of TMVDbWriter: the header, each
// record as it is added, then the table at Finish. Memory stays at one piece of content and its
// packed form whatever the size of the archive; only the keys are kept until the end.
//
// The output must be a new, empty stream at position 0. After a failure the output holds a partial
// archive that must be thrown away; nothing more can be added.
class TMVDbStreamWriter {
public:
    explicit TMVDbStreamWriter(TStream& Out, std::uint64_t MaxRecordsEnd = MVDbMaxRecordsEnd);
    ~TMVDbStreamWriter();
    TMVDbStreamWriter(const TMVDbStreamWriter&) = delete;
    TMVDbStreamWriter& operator=(const TMVDbStreamWriter&) = delete;

    // As TMVDbWriter's.
    void SetCipherKey(const void* Key, std::int32_t Length) { FKey.Set(Key, Length); }
    void SetLevel(int Level) { FLevel = Level; }

    // Reads Source to its end and writes it as one record under Key: compressed, enciphered when
    // Options.Encrypt (a key must be set), digested. The time stamp and type come from Options.
    bool Add(const std::string& Key, const TMVDbSource& Source, const TMVDbRecordOptions& Options = {});
    // Copies a stored record (its record header and payload, byte for byte) from Archive, where
    // Info says it stands, and lists it under Info.Key. Records copied from the same Offset are
    // stored once and share it, as they did in the source.
    bool Copy(TStream& Archive, const TRecordInfo& Info);
    // Writes the table and the header. The archive is complete when this returns true.
    bool Finish();

    std::size_t Count() const { return FTable.size(); }
    // Bytes written so far.
    std::uint64_t Position() const { return FPosition; }
    TMVDbWriteError Error() const { return FError; }
    // The failure in words, e.g. "the archive would reach 2 GiB, more than its offsets can address".
    std::string ErrorText() const;

private:
    bool Fail(TMVDbWriteError Error);
    // The 12 header bytes, at the start (InPlace) or at the current end.
    bool WriteHeader(std::uint32_t RecordCount, std::uint32_t TableOffset, bool InPlace);
    // Writes the header's place (its magic; Finish fills in the rest) before the first record.
    bool Start();
    bool Put(const void* Data, std::size_t Size);
    bool PutAt(std::uint64_t At, const void* Data, std::size_t Size);

    TStream& FOut;
    std::uint64_t FMaxRecordsEnd;
    std::uint64_t FPosition = 0;
    bool FStarted = false;
    TMVDbWriteError FError = TMVDbWriteError::None;
    std::vector<std::pair<std::string, std::uint32_t>> FTable; // key and record offset, in order
    std::map<std::uint32_t, std::uint32_t> FCopied;            // source offset to offset here
    TCipherKey FKey;
    int FLevel = -1;
};
