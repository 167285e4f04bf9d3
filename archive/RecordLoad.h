#pragma once
// One pass over the records of an archive that a caller reads by key, in table order, as the sound
// component's load does: each record is read once, entries that name one record share its bytes
// (or its failure, with the reason), the whole pass is charged to one inflation budget, and records
// large enough to gain from it are read ahead on a few threads (TMVDb::Threads).
//
// Every read is a record read as TMVDb::ReadStream makes it: the table is read again first, so a
// changed archive is seen, and the results, failures and reasons are those of reading each key
// with ReadStream, except that an entry on a record already read in this pass is not read (nor
// charged) again: it takes that read's outcome, found through the list the last read left.

#include <soundsystem/SoundSystemVersion.h>

#include <soundsystem/archive/MorvaneDb.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

class TReadAhead;

class TRecordLoad {
public:
    // The pass will read the keys of Db's current table whose entries Wanted takes (given each
    // entry's index and key), in table order.
    // Reads no payload yet. Db must outlive it. Without ReadAhead every record is read on the
    // caller's thread: for a pass that lets go of what it read, since the read-ahead's contents
    // share one block that is given back only when the last of them goes.
    TRecordLoad(TMVDb& Db, const std::function<bool(std::size_t Index, const std::string& Key)>& Wanted, bool ReadAhead = true);
    ~TRecordLoad();
    TRecordLoad(const TRecordLoad&) = delete;
    TRecordLoad& operator=(const TRecordLoad&) = delete;

    // Reads the record of Key into a memory stream: Stream, when it is a new empty one, or one this
    // pass hands over in its place (the bytes the read-ahead read, or those of an entry on the same
    // record read before). True when the record was read and verified; otherwise Db's LastFailure
    // says why and Stream holds nothing.
    bool Read(const std::string& Key, std::shared_ptr<TMemoryStream>& Stream);

    // Whether records are being read ahead on threads, and how many reads took what they read.
    bool ReadingAhead() const;
    std::size_t TakenAhead();

    // Records of at least this unpacked size are read ahead, when the pass holds two or more; a
    // smaller record costs less to read on the caller's thread than to hand over from another.
    static constexpr std::uint32_t ReadAheadFrom = 64 * 1024;

private:
    void Prepare(const std::function<bool(std::size_t Index, const std::string& Key)>& Wanted, bool ReadAhead);

    // A record read in this pass that other entries name too, with what its read gave.
    struct TDone {
        std::uint32_t PackedSize = 0, UnpackedSize = 0;
        std::uint8_t Digest[16] = {}, InitVector[8] = {};
        bool Encrypted = false;
        bool Known = false; // the read ended (it may have raised instead)
        std::shared_ptr<TMemoryStream> Content; // when it succeeded
        TMVDbFailure Failure = TMVDbFailure::mfNone;
        std::string Text;
    };

    // Hands out what Done's read gave: its bytes, or its failure with the reason.
    bool Share(const TDone& Done, std::shared_ptr<TMemoryStream>& Stream);

    TMVDb& FDb;
    TInflateBudget FBudget;
    // Offsets of records that more than one wanted entry names, sorted; only those are remembered.
    std::vector<std::uint32_t> FShared;
    std::unordered_map<std::uint32_t, TDone> FDone;
    std::unique_ptr<TReadAhead> FAhead;
};
