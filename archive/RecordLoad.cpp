#include <soundsystem/archive/RecordLoad.h>

#include <soundsystem/archive/ReadAhead.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_set>

TRecordLoad::TRecordLoad(TMVDb& Db, const std::function<bool(std::size_t Index, const std::string& Key)>& Wanted, bool ReadAhead)
    : FDb(Db), FBudget(Db) {
    try {
        Prepare(Wanted, ReadAhead);
    } catch (const std::bad_alloc&) {
        // No memory for the bookkeeping: every read reads for itself, each under the budget.
        FShared.clear();
        FAhead.reset();
    }
}

void TRecordLoad::Prepare(const std::function<bool(std::size_t Index, const std::string& Key)>& Wanted, bool ReadAhead) {
    TMVDb& Db = FDb;
    const std::vector<TRecordInfo>& Records = Db.Records();
    // The record each wanted entry reads is the one its key finds, which for a key hidden by an
    // earlier one apart from letter case is the earlier one's.
    std::vector<std::uint32_t> Offsets;
    std::vector<std::int32_t> Large;
    for (std::size_t At = 0; At < Records.size(); ++At) {
        const TRecordInfo& Entry = Records[At];
        if (!Wanted(At, Entry.Key))
            continue;
        const std::int32_t Index = Db.IndexOf(Entry.Key);
        if (Index < 0)
            continue;
        const TRecordInfo& Record = Records[static_cast<std::size_t>(Index)];
        Offsets.push_back(Record.Offset);
        if (Record.UnpackedSize >= ReadAheadFrom)
            Large.push_back(Index);
    }
    std::sort(Offsets.begin(), Offsets.end());
    for (std::size_t I = 1; I < Offsets.size(); ++I)
        if (Offsets[I] == Offsets[I - 1] && (FShared.empty() || FShared.back() != Offsets[I]))
            FShared.push_back(Offsets[I]);

    // Only a table the cache holds has a stamp that proves the file unchanged since it was read.
    if (!ReadAhead || Large.size() < 2 || Db.Threads() < 1)
        return;
    TReadAheadSource Source;
    Source.Records = Db.CachedRecords();
    if (!Source.Records)
        return;
    std::vector<std::int32_t> Ahead;
    std::unordered_set<std::uint32_t> Seen;
    for (std::int32_t Index : Large)
        if (Seen.insert(Records[static_cast<std::size_t>(Index)].Offset).second)
            Ahead.push_back(Index);
    if (Ahead.size() < 2)
        return;
    Source.FileName = Db.FFileName;
    Source.Stamp = Db.FCacheStamp;
    Source.Key = Db.FCipherKey;
    FAhead = std::make_unique<TReadAhead>(Source, Ahead, std::min<int>(Db.Threads(), static_cast<int>(Ahead.size())));
    if (!FAhead->Active())
        FAhead.reset();
}

TRecordLoad::~TRecordLoad() = default;

bool TRecordLoad::ReadingAhead() const {
    return FAhead && FAhead->Active();
}

std::size_t TRecordLoad::TakenAhead() {
    return FAhead ? FAhead->Taken() : 0;
}

namespace {

// Whether Done was read from this record header (the file may have changed in between).
template <class TDone> bool SameHeader(const TDone& Done, const TRecordInfo& Record) {
    return Done.Known && Done.PackedSize == Record.PackedSize && Done.UnpackedSize == Record.UnpackedSize &&
           Done.Encrypted == Record.Encrypted && std::memcmp(Done.Digest, Record.Digest, 16) == 0 &&
           std::memcmp(Done.InitVector, Record.InitVector, 8) == 0;
}

} // namespace

bool TRecordLoad::Share(const TDone& Done, std::shared_ptr<TMemoryStream>& Stream) {
    if (!Done.Content)
        return FDb.Fail(Done.Failure, Done.Text);
    Stream = Done.Content;
    return FDb.Succeed();
}

bool TRecordLoad::Read(const std::string& Key, std::shared_ptr<TMemoryStream>& Stream) {
    if (!Stream || Stream->Size() != 0) // nothing of another read may stay in it
        Stream = std::make_shared<TMemoryStream>();
    // An entry on a record this pass has read takes that read's outcome from the list the last read
    // left, without opening the file again: a record named 40,000 times costs one read.
    if (!FShared.empty()) {
        const std::int32_t Index = FDb.IndexOf(Key);
        if (Index >= 0) {
            const TRecordInfo& Record = FDb.Records()[static_cast<std::size_t>(Index)];
            if (std::binary_search(FShared.begin(), FShared.end(), Record.Offset))
                if (const auto It = FDone.find(Record.Offset); It != FDone.end() && SameHeader(It->second, Record))
                    return Share(It->second, Stream);
        }
    }
    TMVDb::TLocated At;
    if (!FDb.Locate(Key, At))
        return false;
    const TRecordInfo& Record = At.Record();
    TDone* Done = nullptr;
    if (std::binary_search(FShared.begin(), FShared.end(), Record.Offset)) {
        Done = &FDone[Record.Offset];
        if (SameHeader(*Done, Record))
            return Share(*Done, Stream);
        *Done = TDone{};
        Done->PackedSize = Record.PackedSize;
        Done->UnpackedSize = Record.UnpackedSize;
        Done->Encrypted = Record.Encrypted;
        std::memcpy(Done->Digest, Record.Digest, 16);
        std::memcpy(Done->InitVector, Record.InitVector, 8);
    }
    std::shared_ptr<TMemoryStream> Held;
    const bool Ok = FDb.ChargeBudget(Record.UnpackedSize, At.FileSize) &&
                    TMVDb::ReadAppending(*Stream, 0, [&](const TMVDb::TTarget& Target, std::uint32_t& Size) {
                        return FDb.ReadLocated(At, Target, Size, FAhead.get(), &Held);
                    });
    if (Ok && Held)
        Stream = std::move(Held);
    if (Ok)
        Stream->Seek(0, TSeekOrigin::soEnd);
    if (Done) {
        Done->Known = true;
        Done->Content = Ok ? Stream : nullptr;
        Done->Failure = FDb.LastFailure();
        Done->Text = FDb.LastFailureText();
    }
    return Ok;
}
