#pragma once
// Reading the records of one archive ahead of its reader, on a few threads of their own.
//
// A load that reads every record in the table's order spends its time in the record steps (read,
// decipher, inflate, digest), which for one record depend on nothing but its own bytes. While a
// TReadAhead lives, its threads run those steps for the records it was given, in that order and a
// bounded distance ahead of the reader; a read of one of them through the TRecordLoad that owns it
// then takes the bytes they read instead of reading the record again. Everything else a read does stays with the read, on the
// reader's thread and in its order: the table read, the look-up, every bound, the inflation budget
// and the verdict with its reason. A record the threads could not stand in for (the file changed,
// the key or the file name was changed, a buffer could not be had, a stream that holds more than
// its size) is simply read again by the read itself, so the results are those of reading without it.

#include <soundsystem/SoundSystemVersion.h>

#include <soundsystem/archive/MorvaneDb.h>
#include <soundsystem/codec/MorvaneData.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// What the threads read from: a table, the file it was read from while the file had Stamp (a stamp
// the table cache trusts), and the cipher key of the reads.
struct TReadAheadSource {
    std::shared_ptr<const std::vector<TRecordInfo>> Records;
    std::string FileName;
    TFileStamp Stamp;
    TCipherKey Key;
};

class TReadAhead {
public:
    // Starts reading the records at Indices of the source's table, on at most Threads threads.
    // With no memory for its bookkeeping, or no thread, it does nothing and every read reads for
    // itself.
    TReadAhead(const TReadAheadSource& Source, const std::vector<std::int32_t>& Indices, int Threads);
    // Stops the threads (a record in hand is finished first) and drops what was not taken.
    ~TReadAhead();
    TReadAhead(const TReadAhead&) = delete;
    TReadAhead& operator=(const TReadAhead&) = delete;

    // Whether threads were started.
    bool Active() const { return !FThreads.empty(); }
    // How many records reads have taken from it so far.
    std::size_t Taken();

    // How many records at most are read ahead of the last one taken.
    static constexpr std::size_t Distance = 48;

    // What the record steps gave for one record.
    struct TOutcome {
        bool ReadOk = true;
        int ReadErrno = 0;
        std::int32_t Inflated = 0;
        std::uint8_t Digest[16] = {};
        std::shared_ptr<TMemoryStream> Content;
    };
    // Called by a read after its checks and its budget charge: true, with the outcome, when the
    // threads read the record at Index of Records (the table the read found it in, which must be the
    // source's) for the same file name and cipher key. Waits for the threads while they read it.
    bool Take(const std::vector<TRecordInfo>* Records, const std::string& FileName, const TCipherKey& Key,
              std::int32_t Index, TOutcome& Outcome);

private:
    enum class TState { Waiting, Working, Held, NotHeld, Taken };
    struct TSlot {
        std::int32_t Index = -1;
        TState State = TState::Waiting;
        TOutcome Outcome;
        std::size_t At = 0; // where its content lies in the block
    };

    // The slots and the block; raises std::bad_alloc before any thread starts.
    void Prepare(const TReadAheadSource& Source, const std::vector<std::int32_t>& Indices, int Threads);
    void Work();
    bool Steps(TFileStream& File, TPieceInflater& Inflater, std::vector<std::uint8_t>& Piece, const TSlot& Slot,
               const TRecordInfo& Record, TOutcome& Outcome);
    void StopAll();

    std::shared_ptr<const std::vector<TRecordInfo>> FRecords; // the table the indices belong to
    std::string FFileName;
    TFileStamp FStamp;
    TCipherKey FKey;

    // The contents of every record given, one after the other in one block that the streams handed
    // over share: a load's sounds then take the pages their bytes fill and no more, rather than a
    // page-rounded mapping each. Empty when the block could not be had; each content then has its own.
    std::shared_ptr<std::uint8_t> FBlock;
    std::size_t FBlockSize = 0;
    void Release(const TSlot& Slot, std::uint32_t Size);

    std::vector<TSlot> FSlots;
    std::vector<std::int32_t> FSlotOf; // table index -> slot, or -1

    std::mutex FLock;
    std::condition_variable FChanged;
    std::size_t FNext = 0;     // the next slot a thread takes
    std::size_t FReached = 0;  // one past the last slot the reader asked for
    bool FStopping = false;
    std::vector<std::thread> FThreads;
};
