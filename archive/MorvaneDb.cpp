/*
 * Opens archives and turns stored records back into checked content. A read goes through Locate,
 * which reopens the file, refreshes the table and checks the record's sizes, then ChargeBudget,
 * then ReadLocated, which fetches, deciphers and inflates the payload and lets Verdict compare
 * size and digest. Tables are held by shared pointers, so the current list, the cache and a read
 * in progress can share one, and a new parse replaces the table instead of changing it. Fail and
 * Succeed keep the reason of the latest outcome; running out of memory is thrown on as well.
 */
#include <soundsystem/archive/MorvaneDb.h>

#include <soundsystem/archive/ReadAhead.h>
#include <soundsystem/archive/RecordReader.h>
#include <soundsystem/archive/StreamEx.h>
#include <soundsystem/codec/Blowfish.h>
#include <soundsystem/codec/MorvaneData.h>
#include <soundsystem/codec/MorvaneMD5.h>
#include <soundsystem/platform/Memory.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_map>


namespace {

constexpr std::uint32_t Limit31 = 0x80000000u; // positions and sizes are signed 32-bit quantities
// Tables shorter than this are searched by scanning; longer ones get a hash index on first use.
constexpr std::size_t IndexThreshold = 32;

// Folds only the ASCII letters, byte by byte and whatever the locale: "Door.WAV" matches
// "door.wav", while accented letters must match exactly.
std::string FoldCase(const std::string& Key) {
    std::string Folded = Key;
    for (auto& Ch : Folded)
        if (Ch >= 'A' && Ch <= 'Z')
            Ch = static_cast<char>(Ch - 'A' + 'a');
    return Folded;
}

std::uint32_t LoadLittle(const std::uint8_t* P) {
    std::uint32_t V;
    std::memcpy(&V, P, 4);
    return V;
}

// Wall-clock time, not a monotonic count, since TableStampTrusted weighs it together with a file's
// stamp.
std::int64_t NowNs() {
    timespec Ts{};
    clock_gettime(CLOCK_REALTIME, &Ts);
    return static_cast<std::int64_t>(Ts.tv_sec) * 1000000000 + Ts.tv_nsec;
}

// Takes the value of errno. A 0 means that the call failed without setting one, which is why
// callers clear errno before they try.
std::string SystemReason(int Error) {
    if (Error == EWOULDBLOCK)
        return "another process holds it open for writing";
    if (Error == EISDIR)
        return "is a folder, not an archive";
    return Error != 0 ? std::strerror(Error) : "unknown error";
}

// Threads besides the caller's, by default: one less than the cores, so the caller keeps one, and
// no more than five, past which the restart-point path and the read-ahead measured no faster here.
int DefaultThreads() {
    // hardware_concurrency may return 0 when the number is unknown. So 0 and 1 give 1 thread, 4
    // cores give 3, and 16 give 5.
    const unsigned Cores = std::thread::hardware_concurrency();
    return static_cast<int>(std::clamp<unsigned>(Cores > 1 ? Cores - 1 : 1, 1, 5));
}

// A payload read that failed with the system's error, or with none: the file ended first.
std::string PayloadUnreadable(int Error) {
    return "the payload cannot be read: " +
           (Error != 0 ? SystemReason(Error) : std::string("the file ends inside it (cut short since its table was read?)"));
}

std::string Entry(std::size_t Index) {
    return "entry " + std::to_string(Index);
}

} // namespace

// One parsed table. Find is const but fills the index on its first use with a long table, so two
// threads must not make that first look-up at the same time.
struct TMVDb::TTable {
    TMVDbHeader Header;
    std::vector<TRecordInfo> Records;
    // Folded key to its lowest index, built on the first look-up of a long table.
    mutable std::unordered_map<std::string, std::int32_t> Index;
    mutable bool Indexed = false;

    // Returns -1 for an unknown key. Among keys that differ only in case, or not at all, both ways
    // of searching give the lowest index.
    std::int32_t Find(const std::string& Key) const {
        std::string Folded = FoldCase(Key);
        if (Records.size() < IndexThreshold) {
            for (std::size_t I = 0; I < Records.size(); ++I)
                if (FoldCase(Records[I].Key) == Folded)
                    return static_cast<std::int32_t>(I);
            return -1;
        }
        // The index belongs to this table, so a table parsed anew starts without one and pays for
        // building it again.
        if (!Indexed) {
            Index.reserve(Records.size());
            for (std::size_t I = 0; I < Records.size(); ++I)
                Index.emplace(FoldCase(Records[I].Key), static_cast<std::int32_t>(I)); // keeps the first
            Indexed = true;
        }
        auto It = Index.find(Folded);
        return It == Index.end() ? -1 : It->second;
    }
};

TMVDb::TMVDb() : FThreads(DefaultThreads()) {}

TMVDb::~TMVDb() = default;

// The three fields lie at 0, 4 and 8. The array reference lets only a buffer of exactly the
// header's size through.
void StoreHeader(const TMVDbHeader& Header, std::uint8_t (&Bytes)[MVDbHeaderSize]) {
    std::memcpy(Bytes, Header.Magic, 4);
    std::memcpy(Bytes + 4, &Header.RecordCount, 4);
    std::memcpy(Bytes + 8, &Header.TableOffset, 4);
}

// The old key is wiped first, so a shorter new one leaves none of its bytes behind. For the same
// reason Key must not point into this object's own bytes. A null Key or a length of 0 or less
// leaves no key, and a longer key is cut.
void TCipherKey::Set(const void* Key, std::int32_t Length) {
    platform::WipeMemory(FBytes, sizeof FBytes);
    FLength = 0;
    if (!Key || Length <= 0)
        return;
    FLength = std::min(Length, MVDbMaxCipherKey);
    std::memcpy(FBytes, Key, static_cast<std::size_t>(FLength));
}

TCipherKey& TCipherKey::operator=(const TCipherKey& Other) {
    // Set would wipe the bytes it is about to copy if an object were assigned to itself.
    if (this != &Other)
        Set(Other.FBytes, Other.FLength);
    return *this;
}

// The bytes lie within the object and cannot change hands, so they are copied and the source is
// then cleared.
TCipherKey& TCipherKey::operator=(TCipherKey&& Other) noexcept {
    if (this != &Other) {
        Set(Other.FBytes, Other.FLength);
        Other.Set(nullptr, 0);
    }
    return *this;
}

// The lengths are compared first, so memcmp looks only at bytes both keys use; two unset keys are
// equal.
bool TCipherKey::operator==(const TCipherKey& Other) const {
    return FLength == Other.FLength && std::memcmp(FBytes, Other.FBytes, static_cast<std::size_t>(FLength)) == 0;
}

// Replaces an earlier reason and returns false, so callers can return its result directly.
bool TMVDb::Fail(TMVDbFailure Failure, std::string Text) {
    FFailure = Failure;
    FFailureText = std::move(Text);
    return false;
}

bool TMVDb::Succeed() {
    FFailure = TMVDbFailure::mfNone;
    FFailureText.clear();
    return true;
}

// Budgets may nest: only the outermost one starts the sum at 0, and inner ones go on adding to it.
TInflateBudget::TInflateBudget(TMVDb& Db) : FDb(Db) {
    if (FDb.FBudgetDepth++ == 0)
        FDb.FBudgetUsed = 0;
}

TInflateBudget::~TInflateBudget() {
    --FDb.FBudgetDepth;
}

// Many entries can point at the same payload, so each record may pass the ratio test in Locate
// while together they inflate to far more than the file could hold. Within a TInflateBudget the
// sum of unpacked sizes is therefore bounded as well; outside one nothing is counted. An unknown,
// negative file size counts as 0.
bool TMVDb::ChargeBudget(std::uint32_t UnpackedSize, std::int64_t FileSize) {
    if (FBudgetDepth == 0)
        return true;
    const std::uint64_t Bound =
        MVDbMaxInflateRatio * static_cast<std::uint64_t>(std::max<std::int64_t>(FileSize, 0));
    if (FBudgetUsed + UnpackedSize > Bound)
        return Fail(TMVDbFailure::mfOverBudget,
                    "the archive inflates to more than its size allows (records overlap?)");
    FBudgetUsed += UnpackedSize;
    return true;
}

// Only marks the archive as not open; the table read before stays in place until the next open or
// read.
void TMVDb::SetFileName(const std::string& Value) {
    FFileName = Value;
    FOpened = false;
}

// An archive already open is not looked at again here, but the reason of an earlier failure is
// cleared.
bool TMVDb::EnsureOpen() {
    return FOpened ? Succeed() : Open();
}

// opUpdate creates a file only where none exists, so an archive that cannot be read is not
// replaced, while opOverwrite empties it on each call. FOpened follows the result, so EnsureOpen
// tries again after a failure.
bool TMVDb::Open() {
    bool Result = false;
    switch (FOpenMode) {
    case opUpdate:
        Result = FileExists(FFileName) ? ReadTable() : CreateEmpty();
        break;
    case opOverwrite:
        Result = CreateEmpty();
        break;
    case opReadOnly:
        Result = ReadTable();
        break;
    }
    FOpened = Result;
    return Result;
}

bool TMVDb::CreateEmpty() {
    std::memcpy(FHeader.Magic, "MVDb", 4);
    FHeader.RecordCount = 0;
    // The empty table starts right behind the header, which makes these 12 bytes a complete
    // archive of no records.
    FHeader.TableOffset = MVDbHeaderSize;
    errno = 0;
    auto File = TFileStream::Create(FFileName);
    if (!File)
        return Fail(TMVDbFailure::mfCannotCreate, "cannot be created: " + SystemReason(errno));
    std::uint8_t Bytes[MVDbHeaderSize];
    StoreHeader(FHeader, Bytes);
    errno = 0;
    bool Result = File->Write(Bytes, MVDbHeaderSize) == MVDbHeaderSize;
    // Kept before the file is closed, because closing may change errno.
    const int Error = errno;
    File.reset();
    FTable.reset();
    return Result ? Succeed()
                  : Fail(TMVDbFailure::mfCannotCreate, "cannot be written: " + SystemReason(Error));
}

bool TMVDb::ReadHeader() {
    return Fail(TMVDbFailure::mfCannotOpen, "no stream to read the header from");
}

bool TMVDb::ReadHeader(TStream& Stream) {
    if (Stream.Seek(0, TSeekOrigin::soBeginning) != 0)
        return Fail(TMVDbFailure::mfHeaderCutShort, "the header cannot be read");
    std::uint8_t Bytes[MVDbHeaderSize];
    std::int32_t Got = 0;
    // Read may return fewer bytes than asked for, so it is repeated until the header is whole or
    // nothing more comes.
    while (Got < MVDbHeaderSize) {
        std::int32_t N = Stream.Read(Bytes + Got, MVDbHeaderSize - Got);
        if (N <= 0)
            break;
        Got += N;
    }
    // A short file leaves in the header whatever was read.
    std::uint8_t Whole[MVDbHeaderSize];
    // The bytes read are laid over the header known before. A file of 6 bytes replaces the magic
    // and the first two bytes of the record count, and the rest keeps its former value.
    StoreHeader(FHeader, Whole);
    std::memcpy(Whole, Bytes, static_cast<std::size_t>(Got));
    std::memcpy(FHeader.Magic, Whole, 4);
    std::memcpy(&FHeader.RecordCount, Whole + 4, 4);
    std::memcpy(&FHeader.TableOffset, Whole + 8, 4);
    if (Got != MVDbHeaderSize)
        return Fail(TMVDbFailure::mfHeaderCutShort, "the file holds " + std::to_string(Got) +
                                                        " bytes, fewer than the 12 of an archive's header");
    return Succeed();
}

bool TMVDb::ReadTable() {
    // Dropped before the file is opened, so a failed open leaves no list of an earlier state.
    FTable.reset();
    errno = 0;
    auto File = TFileStream::OpenRead(FFileName);
    if (!File)
        return Fail(TMVDbFailure::mfCannotOpen, "cannot be opened: " + SystemReason(errno));
    return ReadTableFromFile(*File);
}

bool TMVDb::ReadTable(TStream& Stream) {
    // Only a file has a stamp by which the cached table can be recognised; other streams are
    // parsed each time.
    if (auto* File = dynamic_cast<TFileStream*>(&Stream))
        return ReadTableFromFile(*File);
    return ParseTable(Stream);
}

// The cached table is taken over only when the stamp is the same and is trusted at this moment
// too. Equal stamps alone do not suffice, since a file can change twice within one tick of its
// clock.
bool TMVDb::ReadTableFromFile(TFileStream& File) {
    TFileStamp Stamp;
    bool Stamped = File.Stamp(Stamp);
    if (Stamped && FCache && Stamp == FCacheStamp && TableStampTrusted(Stamp, FCacheFilledNs, NowNs())) {
        FTable = FCache;
        FHeader = FCache->Header;
        return Succeed();
    }
    // Taken before parsing, so that a change made to the file while it is being parsed does not
    // count as older than the cache.
    std::int64_t Before = NowNs();
    // Dropped first, so that neither a failed parse nor an exception leaves the former table in
    // the cache.
    FCache.reset();
    bool Result = ParseTable(File);
    if (Result && Stamped && TableStampTrusted(Stamp, Before, Before)) {
        FCache = FTable;
        FCacheStamp = Stamp;
        FCacheFilledNs = Before;
    }
    return Result;
}

// Reads the table first and then visits each record header it points to. A broken header or table
// leaves no table at all; a broken record header leaves the list with the keys and offsets of all
// entries, and the call still fails.
bool TMVDb::ParseTable(TStream& Stream) {
    FTable.reset();
    ++FTableParses;
    TWindowReader Reader(Stream);
    if (!ReadHeader(Reader))
        return false;

    // Filled in aside and put into FTable only at the end, so an exception on the way leaves no
    // half-read table.
    auto Table = std::make_shared<TTable>();
    Table->Header = FHeader;
    const std::uint32_t Count = FHeader.RecordCount;
    // With no entries the table offset is not used, so it is not checked either.
    if (Count == 0) {
        FTable = std::move(Table);
        return Succeed();
    }
    // Every entry takes at least 8 bytes: a count that cannot fit after TableOffset is damage, and
    // is refused before anything is sized by it.
    const std::int64_t FileSize = Reader.Size();
    if (FHeader.TableOffset >= Limit31 || Count >= Limit31)
        return Fail(TMVDbFailure::mfTableOutOfBounds,
                    "the header's record count or table offset is 2^31 or more");
    // A file of 100 bytes with its table at 60 has room for 40 bytes, so at most 5 entries; an
    // offset past the end leaves room for none. A negative size means that the stream does not
    // know it, and the test is skipped.
    if (FileSize >= 0) {
        std::int64_t Room = std::max<std::int64_t>(0, FileSize - FHeader.TableOffset);
        if (static_cast<std::int64_t>(Count) > Room / 8)
            return Fail(TMVDbFailure::mfTableOutOfBounds, "a table of " + std::to_string(Count) +
                                                              " entries cannot fit the file after offset " +
                                                              std::to_string(FHeader.TableOffset));
    }
    try {
        Table->Records.resize(Count);
    } catch (const std::bad_alloc&) {
        // The reason is recorded before the exception goes on, so a caller who catches it can
        // still ask for the text.
        Fail(TMVDbFailure::mfOutOfMemory, "no memory for a table of " + std::to_string(Count) + " entries");
        throw;
    }

    // Declared outside the try block, so that the handlers can name the entry at which reading
    // stopped.
    std::size_t At = 0;
    try {
        Reader.Seek(FHeader.TableOffset, TSeekOrigin::soBeginning);
        for (; At < Table->Records.size(); ++At) {
            auto& Record = Table->Records[At];
            Record.Key = StreamReadString(Reader);
            Record.Offset = StreamReadUInt32(Reader);
        }
    } catch (const EStreamReadError&) {
        return Fail(TMVDbFailure::mfTableCutShort, "the table is cut short at " + Entry(At));
    } catch (const std::bad_alloc&) { // a key length no string can hold
        return Fail(TMVDbFailure::mfTableCutShort, "the key of " + Entry(At) + " is longer than the file");
    }

    // Entries may point anywhere and in any order, also several to one record, so each header is
    // sought by its own offset.
    bool Result = true;
    for (At = 0; At < Table->Records.size(); ++At) {
        auto& Record = Table->Records[At];
        if (Record.Offset >= Limit31) {
            Result = Fail(TMVDbFailure::mfRecordHeaderBroken,
                          "the record header of " + Entry(At) + " lies at offset 2^31 or beyond");
            break;
        }
        try {
            Reader.Seek(Record.Offset, TSeekOrigin::soBeginning);
            // The order in which the writers store the fields, 44 bytes in all; the payload
            // follows directly.
            Record.RecordType = StreamReadWord(Reader);
            Record.UnpackedSize = StreamReadUInt32(Reader);
            Record.PackedSize = StreamReadUInt32(Reader);
            Record.TimeStamp = StreamReadDouble(Reader);
            if (!Reader.ReadBuffer(Record.Digest, 16))
                throw EStreamReadError("digest");
            // Only the low byte of the 16-bit flag counts: a stored 0x0001 marks the record as
            // enciphered, 0x0100 does not.
            Record.Encrypted = (StreamReadWord(Reader) & 0xFF) != 0;
            if (!Reader.ReadBuffer(Record.InitVector, 8))
                throw EStreamReadError("init vector");
        } catch (const EStreamReadError&) {
            Result = Fail(TMVDbFailure::mfRecordHeaderBroken,
                          "the record header of " + Entry(At) + " at offset " +
                              std::to_string(Record.Offset) + " reaches past the end of the file");
            break;
        }
    }
    // Put in place even after a broken record header, so the keys can still be listed; entries
    // from the broken one on lack some or all header values.
    FTable = std::move(Table);
    return Result ? Succeed() : false;
}

std::int32_t TMVDb::IndexOf(const std::string& Key) const {
    return FTable ? FTable->Find(Key) : -1;
}

std::int32_t TMVDb::RecordCount() const {
    return FTable ? static_cast<std::int32_t>(FTable->Records.size()) : 0;
}

std::string TMVDb::RecordKey(std::int32_t Index) const {
    if (Index < 0 || Index >= RecordCount())
        return "[invalid-record-#]";
    return FTable->Records[static_cast<std::size_t>(Index)].Key;
}

// The reference stays good only as long as the table it came from: the next record read or open
// may replace that. Without a table it names a shared empty list.
const std::vector<TRecordInfo>& TMVDb::Records() const {
    static const std::vector<TRecordInfo> None;
    return FTable ? FTable->Records : None;
}

namespace {

// A buffer for a record, or the failure recorded and raised again.
TMVDb::TContent Obtain(std::uint32_t Size, const char* What, const std::function<void(std::string)>& Report) {
    try {
        // Left unfilled, because the payload or content overwrites it and zeroing a large buffer
        // first would cost time for nothing.
        return std::make_unique_for_overwrite<std::uint8_t[]>(Size);
    } catch (const std::bad_alloc&) {
        Report(std::string("no memory for the ") + What + " of " + std::to_string(Size) + " bytes");
        throw;
    }
}

} // namespace

// The content is built in a local buffer and handed over only after all checks, so a failed read
// leaves Content empty and ContentSize 0.
bool TMVDb::ReadRecord(const std::string& Key, TContent& Content, std::int32_t& ContentSize) {
    Content.reset();
    ContentSize = 0;
    TContent Buffer;
    std::uint32_t Size = 0;
    auto Target = [&](std::uint32_t N) {
        Buffer = std::make_unique_for_overwrite<std::uint8_t[]>(N);
        return Buffer.get();
    };
    if (!ReadInto(Key, Target, Size))
        return false;
    Content = std::move(Buffer);
    ContentSize = static_cast<std::int32_t>(Size);
    return true;
}

// Can be called only once Locate has set Table and a valid Index. The reference lives as long as
// this object holds the table.
const TRecordInfo& TMVDb::TLocated::Record() const {
    return Table->Records[static_cast<std::size_t>(Index)];
}

// Gives null unless the current table is also the cached one. The pointer leads to the list but
// shares ownership of the whole table, so the address stays valid and unique for its holder;
// ReadLocated passes the same address to the read-ahead to name the table.
std::shared_ptr<const std::vector<TRecordInfo>> TMVDb::CachedRecords() const {
    if (!FTable || FTable != FCache)
        return nullptr;
    return {FTable, &FTable->Records};
}

// Leaves in At the open file, the table and the index, with the record's sizes checked against the
// file. Nothing of the payload has been read yet.
bool TMVDb::Locate(const std::string& Key, TLocated& At) {
    errno = 0;
    At.File = TFileStream::OpenRead(FFileName);
    if (!At.File)
        return Fail(TMVDbFailure::mfCannotOpen, "cannot be opened: " + SystemReason(errno));
    // The table is read again on every record read, so a changed archive is seen. Key may be a
    // key of the current list, which this replaces: it is looked up while the old table lives.
    std::shared_ptr<TTable> Previous = FTable;
    if (!ReadTableFromFile(*At.File))
        return false;
    At.Index = IndexOf(Key);
    if (At.Index < 0)
        return Fail(TMVDbFailure::mfNoSuchRecord, "no such record");
    // Held from here on, so the record stays valid even if FTable is replaced during the read.
    At.Table = FTable;
    const TRecordInfo& Record = At.Record();

    // Bound everything by the file before any buffer is obtained.
    if (Record.PackedSize >= Limit31 || Record.UnpackedSize >= Limit31)
        return Fail(TMVDbFailure::mfSizeOutOfBounds,
                    "packed and unpacked sizes of 2 GiB or more are not supported");
    At.FileSize = At.File->Size();
    // In 64 bits, as an offset and a packed size just below 2^31 would overflow a signed 32-bit
    // sum.
    const std::int64_t PayloadStart = static_cast<std::int64_t>(Record.Offset) + MVDbRecordHeaderSize;
    if (PayloadStart + Record.PackedSize > At.FileSize)
        return Fail(TMVDbFailure::mfPayloadCutShort, "the payload reaches past the end of the file");
    if (Record.UnpackedSize == 0)
        return Fail(TMVDbFailure::mfEmptyRecord, "the record is empty (unpacked size 0)");
    // Deflate can expand its input only by a limited factor, so a larger claim is refused before a
    // buffer of that size is asked for. A packed size of 0 allows nothing and is refused here as
    // well.
    if (Record.UnpackedSize > MVDbMaxInflateRatio * Record.PackedSize)
        return Fail(TMVDbFailure::mfImpossibleSize,
                    "the unpacked size " + std::to_string(Record.UnpackedSize) + " cannot come from " +
                        std::to_string(Record.PackedSize) + " packed bytes");
    return true;
}

// The order matters: the sizes are checked before the budget is charged, and the budget before any
// memory is taken for the content.
bool TMVDb::ReadInto(const std::string& Key, const TTarget& Target, std::uint32_t& ContentSize) {
    ContentSize = 0;
    TLocated At;
    return Locate(Key, At) && ChargeBudget(At.Record().UnpackedSize, At.FileSize) &&
           ReadLocated(At, Target, ContentSize);
}

// The content comes either from the read-ahead or from ReadPayload, and both end in Verdict, so a
// damaged record fails for the same reasons on either path. ContentSize stays 0 unless everything
// matched.
bool TMVDb::ReadLocated(TLocated& At, const TTarget& Target, std::uint32_t& ContentSize, TReadAhead* Ahead,
                        std::shared_ptr<TMemoryStream>* Adopt) {
    ContentSize = 0;
    const TRecordInfo& Record = At.Record();
    const std::int64_t PayloadStart = static_cast<std::int64_t>(Record.Offset) + MVDbRecordHeaderSize;
    // An enciphered record without a key is processed as if it were plain; Verdict then reports
    // the missing key when the result does not match.
    const bool Decipher = Record.Encrypted && FCipherKey.Length() > 0;
    std::uint8_t Digest[16];
    std::int32_t Inflated = 0;
    TReadAhead::TOutcome Held;
    // The read-ahead hands over a whole memory stream, so it is asked only when the caller can
    // adopt one. The outcome must belong to the same table, file name, key and index.
    const bool FromAhead =
        Adopt && Ahead &&
        Ahead->Take(&At.Table->Records, FFileName, FCipherKey, At.Index, Held);
    if (FromAhead) {
        At.File.reset();
        if (!Held.ReadOk)
            return Fail(TMVDbFailure::mfReadError, PayloadUnreadable(Held.ReadErrno));
        Inflated = Held.Inflated;
        std::memcpy(Digest, Held.Digest, 16);
    } else {
        // While a read-ahead's threads run, a record they do not hold is read on this thread alone,
        // so that a load stays within the read-ahead's threads and its own.
        const int Threads = Ahead && Ahead->Active() ? 0 : FThreads;
        if (!ReadPayload(At.File, Record, PayloadStart, Decipher, Target, Inflated, Digest, Threads))
            return false;
    }
    if (!Verdict(Record, Decipher, Inflated, Digest))
        return false;
    // Handed over only after the verdict. Target was not called on this path, which ReadAppending
    // recognises by its empty buffer.
    if (FromAhead)
        *Adopt = std::move(Held.Content);
    ContentSize = Record.UnpackedSize;
    return Succeed();
}

// Returns false only when the payload cannot be read. One that does not inflate, or to another
// size, still returns true, and Inflated carries that to Verdict. Digest is set only when the size
// is right, so it must not be looked at before the size.
bool TMVDb::ReadPayload(std::unique_ptr<TFileStream>& File, const TRecordInfo& Record, std::int64_t PayloadStart,
                        bool Decipher, const TTarget& Target, std::int32_t& Inflated, std::uint8_t* Digest,
                        int Threads) {
    auto Report = [this](std::string Text) { Fail(TMVDbFailure::mfOutOfMemory, std::move(Text)); };
    auto Content = [&] {
        try {
            return Target(Record.UnpackedSize);
        } catch (const std::bad_alloc&) {
            Report("no memory for the content of " + std::to_string(Record.UnpackedSize) + " bytes");
            throw;
        }
    };
    // The content first: the payload, which goes again at the end of the call, then lies above it
    // on the heap, where the next record's payload reuses it instead of leaving a hole among the
    // contents a caller keeps.
    std::uint8_t* Unpacked = Content();
    TContent Payload = Obtain(Record.PackedSize, "payload", Report);
    const auto PackedSize = static_cast<std::int32_t>(Record.PackedSize);
    // Large contents are first tried on several threads, which needs the restart points the
    // writers leave in the stream. Small ones, or a call with 0 threads, go straight to the plain
    // way.
    if (Record.UnpackedSize >= RestartFrom && Threads > 0) {
        TPipelineJob Job;
        Job.File = File.get();
        Job.PayloadStart = PayloadStart;
        Job.Payload = Payload.get();
        Job.PackedSize = PackedSize;
        // A null key tells the pipeline that there is nothing to decipher.
        Job.Key = Decipher ? FCipherKey.Bytes() : nullptr;
        Job.KeyLength = FCipherKey.Length();
        Job.IV = Record.InitVector;
        Job.Content = Unpacked;
        Job.Capacity = Record.UnpackedSize;
        TPipelineResult Result;
        if (RunRestartPipeline(Job, Threads, Result)) {
            File.reset();
            Inflated = Result.Inflated;
            std::memcpy(Digest, Result.Digest, 16);
            return true;
        }
        // Anything else, a stream without restart points or a damaged one, is read in order below,
        // which gives every failure its reason.
    }
    // Cleared so that a file which simply ends leaves 0 here, which PayloadUnreadable words
    // differently from a system error.
    errno = 0;
    if (File->Seek(PayloadStart, TSeekOrigin::soBeginning) != PayloadStart ||
        !File->ReadBuffer(Payload.get(), PackedSize))
        return Fail(TMVDbFailure::mfReadError, PayloadUnreadable(errno));
    File.reset(); // everything after this works in memory
    // The cipher was applied to the packed bytes, so it has to come off before inflating. The
    // stored vector is passed as its two halves, as the writer used them.
    if (Decipher)
        DecryptBuffer(Payload.get(), PackedSize, FCipherKey.Bytes(), FCipherKey.Length(), LoadLittle(Record.InitVector),
                      LoadLittle(Record.InitVector + 4));
    Inflated = DecompressToBuffer(Payload.get(), Unpacked, PackedSize, Record.UnpackedSize);
    Payload.reset();
    // Only a content of the full size is digested; otherwise part of the buffer was not written
    // and Verdict fails on the size anyway.
    if (Inflated > 0 && static_cast<std::uint32_t>(Inflated) == Record.UnpackedSize)
        DigestBuffer(Unpacked, static_cast<std::int32_t>(Record.UnpackedSize), Digest);
    return true;
}

// Tests in the order of the steps: inflated at all, right size, right digest. A missing key takes
// precedence over these reasons, but only when one of the tests fails.
bool TMVDb::Verdict(const TRecordInfo& Record, bool Decipher, std::int32_t Inflated, const std::uint8_t* Digest) {
    // A record enciphered under a key that is not set fails somewhere below; that is its reason.
    const bool NoKey = Record.Encrypted && FCipherKey.Length() == 0;
    const std::string Hint = Decipher ? " (wrong key?)" : "";
    if (Inflated == 0 || static_cast<std::uint32_t>(Inflated) != Record.UnpackedSize ||
        std::memcmp(Digest, Record.Digest, 16) != 0) {
        if (NoKey)
            return Fail(TMVDbFailure::mfNeedsKey, "the record is enciphered and no cipher key is set");
        if (Inflated == 0)
            return Fail(TMVDbFailure::mfNotInflatable, "the payload does not inflate" + Hint);
        // With 1000 bytes stored and 600 inflated the text reads "inflates to 600 bytes, not the
        // stored 1000 bytes"; for a larger result it says "more than" without a number. A negative
        // result turns large in the cast and is worded that way too.
        if (static_cast<std::uint32_t>(Inflated) != Record.UnpackedSize)
            return Fail(TMVDbFailure::mfWrongSize,
                        "the payload inflates to " +
                            (static_cast<std::uint32_t>(Inflated) > Record.UnpackedSize
                                 ? std::string("more than")
                                 : std::to_string(Inflated) + " bytes, not") +
                            " the stored " + std::to_string(Record.UnpackedSize) + " bytes" + Hint);
        return Fail(TMVDbFailure::mfDigestMismatch, "the content does not match its MD5 digest" + Hint);
    }
    return true;
}

// Takes a payload that is already plain: nothing is deciphered here and no digest is compared. The
// limits on the sizes are those of Locate, and a negative SourceSize counts as 0.
bool TMVDb::UnpackPayload(const void* Source, std::int32_t SourceSize, std::uint32_t UnpackedSize,
                          TContent& Output) {
    Output.reset();
    if (UnpackedSize >= Limit31)
        return Fail(TMVDbFailure::mfSizeOutOfBounds, "unpacked sizes of 2 GiB or more are not supported");
    if (UnpackedSize == 0)
        return Fail(TMVDbFailure::mfEmptyRecord, "the record is empty (unpacked size 0)");
    if (UnpackedSize > MVDbMaxInflateRatio * static_cast<std::uint64_t>(std::max(SourceSize, 0)))
        return Fail(TMVDbFailure::mfImpossibleSize,
                    "the unpacked size " + std::to_string(UnpackedSize) + " cannot come from " +
                        std::to_string(std::max(SourceSize, 0)) + " packed bytes");
    auto Report = [this](std::string Text) { Fail(TMVDbFailure::mfOutOfMemory, std::move(Text)); };
    TContent Buffer = Obtain(UnpackedSize, "content", Report);
    std::int32_t Got = DecompressToBuffer(Source, Buffer.get(), SourceSize, UnpackedSize);
    if (Got == 0)
        return Fail(TMVDbFailure::mfNotInflatable, "the payload does not inflate");
    if (static_cast<std::uint32_t>(Got) != UnpackedSize)
        return Fail(TMVDbFailure::mfWrongSize, "the payload inflates to " +
                                                   (static_cast<std::uint32_t>(Got) > UnpackedSize
                                                        ? std::string("more than")
                                                        : std::to_string(Got) + " bytes, not") +
                                                   " the stored " + std::to_string(UnpackedSize) + " bytes");
    Output = std::move(Buffer);
    return Succeed();
}

bool TMVDb::ReadStream(const std::string& Key, TStream& Stream) {
    if (auto* Memory = dynamic_cast<TMemoryStream*>(&Stream);
        Memory && Memory->Position() == Memory->Size()) {
        // Appending to a memory stream, as the sound component does: the content is inflated in
        // place at its end, and a failure cuts it back to where it was.
        return ReadAppending(*Memory, Memory->Size(), [&](const TTarget& Target, std::uint32_t& Size) {
            return ReadInto(Key, Target, Size);
        });
    }
    // Any other stream, or a memory stream not positioned at its end, gets the content only after
    // it has been read and checked in full, so a failed read writes nothing to it.
    TContent Content;
    std::int32_t Size = 0;
    if (!ReadRecord(Key, Content, Size))
        return false;
    if (Stream.Write(Content.get(), Size) != Size)
        return Fail(TMVDbFailure::mfStreamRefused, "the stream did not take all of the content");
    return true;
}

// Read is given a target to call for its buffer and must set Size. On success the content follows
// the first Start bytes; on failure the stream is back at Start bytes.
bool TMVDb::ReadAppending(TMemoryStream& Memory, std::int64_t Start, const TReadSteps& Read) {
    std::uint32_t Size = 0;
    if (Start == 0) {
        // An empty stream takes a buffer of the content's size, not zero-filled first, as its
        // bytes; it copies them only should it ever change size.
        std::shared_ptr<std::uint8_t[]> Buffer;
        auto Target = [&](std::uint32_t N) {
            Buffer = std::shared_ptr<std::uint8_t[]>(std::make_unique_for_overwrite<std::uint8_t[]>(N));
            return Buffer.get();
        };
        if (!Read(Target, Size))
            return false;
        if (Buffer) // none when the content was handed over whole instead
            Memory.View(Buffer, Buffer.get(), Size);
        Memory.Seek(0, TSeekOrigin::soEnd);
        return true;
    }
    bool Ok = false;
    try {
        Ok = Read(
            [&](std::uint32_t N) {
                // Growing may move the stream's memory, so the address is taken after the resize.
                // With Start 100 and a content of 50 bytes the stream grows to 150 and the content
                // goes to byte 100 onwards.
                Memory.SetSize(Start + N);
                return Memory.Memory() + Start;
            },
            Size);
    } catch (...) {
        // Running out of memory arrives as an exception, so the stream is cut back here too before
        // it goes on to the caller.
        Memory.SetSize(Start);
        throw;
    }
    Memory.SetSize(Ok ? Start + Size : Start);
    // Leaves the position at the end after success and failure alike, so that the next append
    // again meets the test in ReadStream for inflating in place.
    Memory.Seek(0, TSeekOrigin::soEnd);
    return Ok;
}
