#pragma once
// Writes archives: records from keys and bytes, each compressed into one zlib stream, optionally
// enciphered under the writer's key with a random IV of its own, and guarded by the MD5 of its
// content. The layout is the header, then every record (record header and payload) in the order
// added, then the table.
//
// For archives that are odd on purpose (tests of damaged files), every stored value of a record
// can be changed after Add through Record(), the header values can be overridden, and Bytes() gives
// the whole file for patching.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
    ~TMVDbWriter(); // wipes the key
    TMVDbWriter(const TMVDbWriter&) = delete;
    TMVDbWriter& operator=(const TMVDbWriter&) = delete;
    TMVDbWriter(TMVDbWriter&& Other) noexcept; // the moved-from writer keeps no key
    TMVDbWriter& operator=(TMVDbWriter&& Other) noexcept;

    // At most 57 bytes are used, as the reader keeps no more. Length 0 or less clears the key.
    void SetCipherKey(const void* Key, std::int32_t Length);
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
    std::uint8_t FKey[57] = {};
    std::int32_t FKeyLength = 0;
    int FLevel = -1;
};
