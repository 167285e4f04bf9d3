/*
 * Builds archives in two ways that share one layout: a header of 12 bytes, the records, then the
 * table. TMVDbWriter keeps finished records in memory, where their fields can still be changed,
 * and Bytes lays them out in one pass. TMVDbStreamWriter writes as content arrives: it reserves
 * the place of the file header and of each record header, fills in a record header once sizes and
 * digest are known, and the file header last, in Finish. The first reports bad input by
 * exceptions; the second mostly records its first failure, after which Add, Copy and Finish return
 * false.
 */
#include <soundsystem/archive/MVDbWriter.h>

#include <soundsystem/codec/Blowfish.h>
#include <soundsystem/codec/MorvaneMD5.h>
#include <soundsystem/platform/Random.h>
#include <soundsystem/platform/Stream.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <zlib.h>

namespace {

void Put(std::vector<std::uint8_t>& Out, const void* Data, std::size_t Size) {
    const auto* P = static_cast<const std::uint8_t*>(Data);
    Out.insert(Out.end(), P, P + Size);
}

// Appends the value's bytes as they lie in memory, so the stored order is the machine's own.
// Fields go out one at a time, which keeps the padding of a struct out of the file.
template <typename T> void PutValue(std::vector<std::uint8_t>& Out, T Value) {
    Put(Out, &Value, sizeof Value);
}

// The zlib stream of Size bytes at Data, flushed fully after every MVDbRestartInterval bytes of
// content, so that what follows each such point refers to nothing before it.
std::vector<std::uint8_t> PackWithRestarts(const void* Data, std::size_t Size, int Level) {
    // zlib reads the allocator fields in deflateInit; zeroed, they select its default allocator.
    z_stream Z{};
    if (deflateInit(&Z, Level) != Z_OK)
        throw std::runtime_error("the content could not be compressed");
    // Declared only after deflateInit has succeeded, so the zlib state is released on each way
    // out, the exceptions below included.
    struct TEnd {
        z_stream& S;
        ~TEnd() { deflateEnd(&S); }
    } End{Z};
    // Data may be null when Size is 0. In then points to this byte, which is not read because
    // avail_in is 0.
    static const std::uint8_t Empty = 0;
    const auto* In = Size ? static_cast<const Bytef*>(Data) : &Empty;
    // deflateBound reckons with one plain pass; the full flushes add bytes of their own, so this
    // is a first size and the loop below can still grow it.
    std::vector<std::uint8_t> Out(deflateBound(&Z, static_cast<uLong>(Size)) + 64);
    std::size_t Done = 0, Written = 0;
    for (;;) {
        // Content of 2.5 MiB goes in as 1 MiB, 1 MiB and 0.5 MiB: two pieces end in a full flush,
        // the last in Z_FINISH. Content of exactly 1 MiB, or none at all, is finished in its first
        // piece and gets no restart point.
        const std::size_t Piece = std::min<std::size_t>(Size - Done, MVDbRestartInterval);
        const int Flush = Done + Piece == Size ? Z_FINISH : Z_FULL_FLUSH;
        Z.next_in = const_cast<Bytef*>(In + Done);
        Z.avail_in = static_cast<uInt>(Piece);
        int Result;
        // One piece may take several calls: a full output buffer means zlib may hold more, and the
        // stream is complete only at Z_STREAM_END.
        do {
            if (Out.size() - Written < 64)
                Out.resize(Out.size() + Out.size() / 8 + 64);
            // Set anew on each pass, because the resize above may have moved the buffer.
            Z.next_out = Out.data() + Written;
            Z.avail_out = static_cast<uInt>(Out.size() - Written);
            Result = deflate(&Z, Flush);
            Written = Out.size() - Z.avail_out;
            // Only this result is an error here. Z_BUF_ERROR merely says that a call had nothing
            // left to do, which happens when the call before it filled the output exactly.
            if (Result == Z_STREAM_ERROR)
                throw std::runtime_error("the content could not be compressed");
        } while (Z.avail_out == 0 || (Flush == Z_FINISH && Result != Z_STREAM_END));
        Done += Piece;
        if (Flush == Z_FINISH)
            break;
    }
    Out.resize(Written);
    return Out;
}

// Throws rather than returning a result, so that a record is not enciphered under the zero the
// callers start their vector with.
void RandomBytes(void* Buffer, std::size_t Size) {
    if (!platform::RandomBytes(Buffer, Size))
        throw std::runtime_error("no random bytes for an initialisation vector");
}

} // namespace

TMVDbWriter::~TMVDbWriter() = default;

// The digest is taken from the plain content, then the content is packed, then the packed bytes
// are enciphered. TMVDb undoes these steps in reverse, so their order is part of the format.
std::size_t TMVDbWriter::Add(const std::string& Key, const void* Data, std::size_t Size,
                             const TMVDbRecordOptions& Options) {
    // The digest call below takes a signed 32-bit size, which a larger content would overflow.
    if (Size >= 0x80000000u)
        throw std::invalid_argument("a record's content must stay below 2 GiB");
    if (Options.Encrypt && FKey.Length() <= 0)
        throw std::invalid_argument("an enciphered record needs a cipher key");
    TMVDbWriterRecord Record;
    Record.Key = Key;
    Record.RecordType = Options.RecordType;
    Record.TimeStamp = Options.TimeStamp;
    Record.UnpackedSize = static_cast<std::uint32_t>(Size);
    DigestBuffer(Data, static_cast<std::int32_t>(Size), Record.Digest);

    // A level of 0 or more in the options wins over the writer's own. Options -1 with a writer
    // level of 3 give 3, options 12 are cut to 9, and -1 in both gives zlib's default.
    int Level = Options.Level >= 0 ? Options.Level : FLevel;
    Record.Payload = PackWithRestarts(Data, Size, Level < 0 ? Z_DEFAULT_COMPRESSION : std::min(Level, 9));
    Record.PackedSize = static_cast<std::uint32_t>(Record.Payload.size());

    if (Options.Encrypt) {
        std::uint64_t IV = 0;
        if (Options.IV)
            IV = *Options.IV;
        else
            RandomBytes(&IV, sizeof IV);
        // The vector is stored as 8 bytes and handed to the cipher as two halves read back from
        // those bytes; TMVDb::ReadPayload loads the same halves from the record header.
        std::memcpy(Record.InitVector, &IV, 8);
        Record.EncryptedField = 1;
        std::uint32_t First, Second;
        std::memcpy(&First, Record.InitVector, 4);
        std::memcpy(&Second, Record.InitVector + 4, 4);
        EncryptBuffer(Record.Payload.data(), static_cast<std::int32_t>(Record.Payload.size()), FKey.Bytes(),
                      FKey.Length(), First, Second);
    }
    FRecords.push_back(std::move(Record));
    return FRecords.size() - 1;
}

// Adds up the real payload lengths, not PackedSize, so a changed PackedSize moves nothing. With
// payloads of 100 and 50 bytes the records stand at 12 and 156 (12 + 44 + 100), and an index past
// the last gives 250, where the table starts.
std::uint32_t TMVDbWriter::RecordOffset(std::size_t Index) const {
    std::uint64_t Offset = 12;
    for (std::size_t I = 0; I < Index && I < FRecords.size(); ++I)
        Offset += 44 + FRecords[I].Payload.size();
    return static_cast<std::uint32_t>(Offset);
}

std::uint32_t TMVDbWriter::DefaultTableOffset() const {
    return RecordOffset(FRecords.size());
}

std::vector<std::uint8_t> TMVDbWriter::Bytes() const {
    std::vector<std::uint8_t> Out;
    // The 24 bytes per entry are only an estimate that spares reallocations; longer keys make the
    // vector grow.
    Out.reserve(DefaultTableOffset() + FRecords.size() * 24);
    TMVDbHeader Header;
    std::memcpy(Header.Magic, "MVDb", 4);
    // An override replaces the stored value alone; the records and the table stay where they would
    // be without it.
    if (Magic)
        std::memcpy(Header.Magic, &*Magic, 4);
    Header.RecordCount = RecordCount ? *RecordCount : static_cast<std::uint32_t>(FRecords.size());
    Header.TableOffset = TableOffset ? *TableOffset : DefaultTableOffset();
    std::uint8_t HeaderBytes[MVDbHeaderSize];
    StoreHeader(Header, HeaderBytes);
    Put(Out, HeaderBytes, sizeof HeaderBytes);
    std::vector<std::uint32_t> Offsets;
    for (const auto& R : FRecords) {
        // Taken before the record's first byte is appended, so it is the place of its record
        // header. The table loop below finds it by the same index.
        Offsets.push_back(static_cast<std::uint32_t>(Out.size()));
        PutValue<std::uint16_t>(Out, R.RecordType);
        PutValue<std::uint32_t>(Out, R.UnpackedSize);
        PutValue<std::uint32_t>(Out, R.PackedSize);
        PutValue<double>(Out, R.TimeStamp);
        Put(Out, R.Digest, 16);
        PutValue<std::uint16_t>(Out, R.EncryptedField);
        Put(Out, R.InitVector, 8);
        Put(Out, R.Payload.data(), R.Payload.size());
    }
    for (std::size_t I = 0; I < FRecords.size(); ++I) {
        const auto& R = FRecords[I];
        // An overridden length changes only this number; the bytes of the key still follow in
        // full, so the entries after it shift for a reader who believes the number.
        PutValue<std::int32_t>(Out, R.KeyLength ? *R.KeyLength : static_cast<std::int32_t>(R.Key.size()));
        Put(Out, R.Key.data(), R.Key.size());
        PutValue<std::uint32_t>(Out, R.Offset ? *R.Offset : Offsets[I]);
    }
    return Out;
}

// A false result may leave a partial file behind, since the file is created before the first
// write.
bool TMVDbWriter::Save(const std::string& FileName) const {
    std::vector<std::uint8_t> Data = Bytes();
    auto File = TFileStream::Create(FileName);
    if (!File)
        return false;
    std::size_t Done = 0;
    while (Done < Data.size()) {
        // WriteBuffer takes a signed 32-bit count, so the data goes out in pieces of at most 1
        // GiB: 2.5 GiB make three calls.
        auto Chunk = static_cast<std::int32_t>(std::min<std::size_t>(Data.size() - Done, 1 << 30));
        if (!File->WriteBuffer(Data.data() + Done, Chunk))
            return false;
        Done += static_cast<std::size_t>(Chunk);
    }
    return true;
}

// ---- the streaming writer ------------------------------------------------------------------------

namespace {

constexpr std::size_t StreamPiece = 256 * 1024; // content read and packed at a time
// The first size or offset that no longer fits a signed 32-bit value, so comparisons with it use
// >=.
constexpr std::uint32_t ContentLimit = 0x80000000u;

void StoreLittle(std::uint8_t* P, std::uint32_t V) {
    std::memcpy(P, &V, 4);
}

// The 44 bytes of a record header, in stored order.
void EncodeRecordHeader(std::uint8_t* P, std::uint16_t RecordType, std::uint32_t UnpackedSize,
                        std::uint32_t PackedSize, double TimeStamp, const std::uint8_t Digest[16],
                        std::uint16_t EncryptedField, const std::uint8_t IV[8]) {
    // The offsets are the running sums of the field sizes 2, 4, 4, 8, 16, 2 and 8, which make 44.
    // TMVDbWriter::Bytes writes and TMVDb::ParseTable reads the same order, so the three must
    // change together.
    std::memcpy(P, &RecordType, 2);
    StoreLittle(P + 2, UnpackedSize);
    StoreLittle(P + 6, PackedSize);
    std::memcpy(P + 10, &TimeStamp, 8);
    std::memcpy(P + 18, Digest, 16);
    std::memcpy(P + 34, &EncryptedField, 2);
    std::memcpy(P + 36, IV, 8);
}

} // namespace

// A caller can lower the limit, for instance to reach it with little data, but not raise it above
// what the reader's offsets allow.
TMVDbStreamWriter::TMVDbStreamWriter(TStream& Out, std::uint64_t MaxRecordsEnd)
    : FOut(Out), FMaxRecordsEnd(std::min<std::uint64_t>(MaxRecordsEnd, MVDbMaxRecordsEnd)) {}

TMVDbStreamWriter::~TMVDbStreamWriter() = default;

// Keeps the first failure, as later ones may only follow from it, and returns false so that
// callers can return its result directly.
bool TMVDbStreamWriter::Fail(TMVDbWriteError Error) {
    if (FError == TMVDbWriteError::None)
        FError = Error;
    return false;
}

// The append form moves FPosition on to 12; the in-place form leaves it alone, because PutAt does
// not count what it overwrites.
bool TMVDbStreamWriter::WriteHeader(std::uint32_t RecordCount, std::uint32_t TableOffset, bool InPlace) {
    TMVDbHeader Header;
    std::memcpy(Header.Magic, "MVDb", 4);
    Header.RecordCount = RecordCount;
    Header.TableOffset = TableOffset;
    std::uint8_t Bytes[MVDbHeaderSize];
    StoreHeader(Header, Bytes);
    return InPlace ? PutAt(0, Bytes, sizeof Bytes) : Put(Bytes, sizeof Bytes);
}

// Called by Add, Copy and Finish alike, and it writes only once. An archive finished without
// records thus still gets its header.
bool TMVDbStreamWriter::Start() {
    // The header's count and table offset are filled in by Finish.
    if (!FStarted && !WriteHeader(0, 0, false))
        return false;
    FStarted = true;
    return true;
}

// FPosition advances with each piece the stream took and stands for the end of the archive;
// offsets, limits and the return from PutAt rest on it. A Size of 0 writes nothing and succeeds.
bool TMVDbStreamWriter::Put(const void* Data, std::size_t Size) {
    const auto* P = static_cast<const std::uint8_t*>(Data);
    while (Size > 0) {
        auto Chunk = static_cast<std::int32_t>(std::min<std::size_t>(Size, 1 << 30));
        if (!FOut.WriteBuffer(P, Chunk))
            return Fail(TMVDbWriteError::Output);
        P += Chunk;
        Size -= static_cast<std::size_t>(Chunk);
        FPosition += static_cast<std::uint64_t>(Chunk);
    }
    return true;
}

// Overwrites bytes already written and then seeks back to the end, so that the next Put appends
// again. At counts from the stream's own start, which is why the output must begin at position 0.
bool TMVDbStreamWriter::PutAt(std::uint64_t At, const void* Data, std::size_t Size) {
    const auto End = static_cast<std::int64_t>(FPosition);
    if (!FOut.SetPosition(static_cast<std::int64_t>(At)) ||
        !FOut.WriteBuffer(Data, static_cast<std::int32_t>(Size)) || !FOut.SetPosition(End))
        return Fail(TMVDbWriteError::Output);
    return true;
}

// Content passes through in pieces: read, digested, deflated, enciphered, written. Its sizes and
// digest are known only at the end, so 44 zero bytes hold the place of the record header until
// then. A missing cipher key throws before anything is written.
bool TMVDbStreamWriter::Add(const std::string& Key, const TMVDbSource& Source, const TMVDbRecordOptions& Options) {
    if (FError != TMVDbWriteError::None)
        return false;
    if (Options.Encrypt && FKey.Length() <= 0)
        throw std::invalid_argument("an enciphered record needs a cipher key");
    if (!Start())
        return false;
    // From here on Start names the record's offset and hides the method called just above.
    const std::uint64_t Start = FPosition;
    if (Start + 44 >= FMaxRecordsEnd)
        return Fail(TMVDbWriteError::ArchiveTooLarge);
    const std::uint8_t Placeholder[44] = {};
    if (!Put(Placeholder, sizeof Placeholder))
        return false;

    std::uint8_t IV[8] = {};
    TCipherContext Cipher;
    if (Options.Encrypt) {
        std::uint64_t Vector = 0;
        if (Options.IV)
            Vector = *Options.IV;
        else
            RandomBytes(&Vector, sizeof Vector);
        std::memcpy(IV, &Vector, 8);
        InitCipher(Cipher, FKey.Bytes(), FKey.Length(), IV);
    }
    // Clears the key-derived state on each way out, the early failures included.
    struct TWipe {
        TCipherContext& C;
        ~TWipe() { WipeCipher(C); }
    } Wipe{Cipher};

    z_stream Z{};
    const int Level = Options.Level >= 0 ? Options.Level : FLevel;
    if (deflateInit(&Z, Level < 0 ? Z_DEFAULT_COMPRESSION : std::min(Level, 9)) != Z_OK)
        return Fail(TMVDbWriteError::Compress);
    struct TEnd {
        z_stream& S;
        ~TEnd() { deflateEnd(&S); }
    } End{Z};

    // Up to 7 carried bytes lie in front of a full piece of deflate output, hence the 8 bytes
    // more.
    std::vector<std::uint8_t> In(StreamPiece), Out(StreamPiece + 8);
    std::size_t Carried = 0; // packed bytes at the front of Out that do not yet fill a cipher block
    std::uint64_t Unpacked = 0, Packed = 0;
    TMD5Context Digest;
    MD5Init(Digest);
    bool Ended = false;
    // Z_NO_FLUSH means that content is still being read, Z_FULL_FLUSH that a restart point is
    // being written, and Z_FINISH that the content has ended. New content is read only in the
    // first state.
    int Flush = Z_NO_FLUSH;
    std::uint64_t NextRestart = MVDbRestartInterval;
    while (!Ended) {
        if (Z.avail_in == 0 && Flush == Z_NO_FLUSH) {
            // No read crosses a restart point, so the flush there falls after exactly its bytes.
            const std::size_t Want =
                std::min<std::uint64_t>(In.size(), NextRestart - Unpacked);
            // At least 1 byte is asked for, because NextRestart moves on as soon as Unpacked
            // reaches it. A result of 0 therefore means the end; a short read merely takes more
            // rounds.
            const std::int64_t Got = Source(In.data(), Want);
            if (Got < 0)
                return Fail(TMVDbWriteError::Source);
            if (Got == 0) {
                Flush = Z_FINISH;
            } else {
                Unpacked += static_cast<std::uint64_t>(Got);
                if (Unpacked >= ContentLimit)
                    return Fail(TMVDbWriteError::RecordTooLarge);
                MD5Update(Digest, In.data(), static_cast<std::size_t>(Got));
                // The end shows only at the next read, so content of exactly 1 MiB gets a restart
                // point here, unlike in PackWithRestarts.
                if (Unpacked == NextRestart) {
                    Flush = Z_FULL_FLUSH;
                    NextRestart += MVDbRestartInterval;
                }
            }
            Z.next_in = In.data();
            Z.avail_in = static_cast<uInt>(Got > 0 ? Got : 0);
        }
        Z.next_out = Out.data() + Carried;
        Z.avail_out = static_cast<uInt>(StreamPiece);
        const int Result = deflate(&Z, Flush);
        if (Result == Z_STREAM_ERROR)
            return Fail(TMVDbWriteError::Compress);
        Ended = Result == Z_STREAM_END;
        std::size_t Have = Carried + (StreamPiece - Z.avail_out);
        // Whole blocks are enciphered as they come; the last Have mod 8 bytes of the stream are
        // stored as they are, as the reader expects.
        std::size_t Ready = Options.Encrypt && !Ended ? Have / 8 * 8 : Have;
        // With 21 bytes at hand in mid-stream, 16 are enciphered and written and 5 wait for the
        // next round. At the end of the stream all 21 are written: two enciphered blocks and 5
        // plain bytes.
        if (Options.Encrypt)
            for (std::size_t B = 0; B + 8 <= Ready; B += 8)
                EncryptChained(Cipher, Out.data() + B, Out.data() + B);
        // Tested before the write, so the records stay below the limit and the 32-bit casts of
        // offsets and packed sizes hold.
        if (FPosition + Ready >= FMaxRecordsEnd)
            return Fail(TMVDbWriteError::ArchiveTooLarge);
        if (!Put(Out.data(), Ready))
            return false;
        Packed += Ready;
        Carried = Have - Ready;
        // The ranges can overlap, and coincide when fewer than 8 bytes were at hand, so this has
        // to be memmove.
        std::memmove(Out.data(), Out.data() + Ready, Carried);
        // A full output buffer may mean that the flush is not complete; the same flush is then
        // asked for again before more content is read.
        if (Flush == Z_FULL_FLUSH && Z.avail_out != 0)
            Flush = Z_NO_FLUSH; // the restart point is written
    }
    // The placeholder and an empty zlib stream are already in the output by now, so this ends the
    // writer rather than skipping the record.
    if (Unpacked == 0)
        return Fail(TMVDbWriteError::EmptyRecord);

    std::uint8_t Sum[16];
    MD5Final(Digest, Sum);
    std::uint8_t Header[44];
    EncodeRecordHeader(Header, Options.RecordType, static_cast<std::uint32_t>(Unpacked),
                       static_cast<std::uint32_t>(Packed), Options.TimeStamp, Sum, Options.Encrypt ? 1 : 0, IV);
    if (!PutAt(Start, Header, sizeof Header))
        return false;
    // Listed only once its header is in place, so the table does not name a record that failed
    // halfway.
    FTable.emplace_back(Key, static_cast<std::uint32_t>(Start));
    return true;
}

// The bytes are neither deciphered nor inflated, so no key is needed and a digest is not checked.
// Earlier copies are looked up by source offset alone, which takes all copies of one writer to
// come from the same archive.
bool TMVDbStreamWriter::Copy(TStream& Archive, const TRecordInfo& Info) {
    if (FError != TMVDbWriteError::None)
        return false;
    if (auto It = FCopied.find(Info.Offset); It != FCopied.end()) {
        FTable.emplace_back(Info.Key, It->second);
        return true;
    }
    if (!Start())
        return false;
    // Reckoned in 64 bits, so that neither this sum nor the offset added to it below can wrap.
    const std::uint64_t Length = 44 + std::uint64_t{Info.PackedSize};
    const std::int64_t SourceSize = Archive.Size();
    if (Info.Offset >= ContentLimit || Info.PackedSize >= ContentLimit || SourceSize < 0 ||
        Info.Offset + Length > static_cast<std::uint64_t>(SourceSize))
        return Fail(TMVDbWriteError::BadRecord);
    const std::uint64_t Start = FPosition;
    if (Start + Length >= FMaxRecordsEnd)
        return Fail(TMVDbWriteError::ArchiveTooLarge);
    if (!Archive.SetPosition(Info.Offset))
        return Fail(TMVDbWriteError::BadRecord);
    std::vector<std::uint8_t> Buffer(std::min<std::uint64_t>(Length, 1 << 20));
    for (std::uint64_t Done = 0; Done < Length;) {
        auto Chunk = static_cast<std::int32_t>(std::min<std::uint64_t>(Length - Done, Buffer.size()));
        if (!Archive.ReadBuffer(Buffer.data(), Chunk))
            return Fail(TMVDbWriteError::BadRecord);
        if (!Put(Buffer.data(), static_cast<std::size_t>(Chunk)))
            return false;
        Done += static_cast<std::uint64_t>(Chunk);
    }
    // Remembered only after the whole record was written, so a later entry cannot share a partial
    // copy.
    FCopied.emplace(Info.Offset, static_cast<std::uint32_t>(Start));
    FTable.emplace_back(Info.Key, static_cast<std::uint32_t>(Start));
    return true;
}

bool TMVDbStreamWriter::Finish() {
    if (FError != TMVDbWriteError::None)
        return false;
    if (!Start())
        return false;
    // Add and Copy already keep the end below the limit, so this can strike only when no record
    // was added and the limit is 12 or less.
    if (FPosition >= FMaxRecordsEnd)
        return Fail(TMVDbWriteError::ArchiveTooLarge);
    const auto TableOffset = static_cast<std::uint32_t>(FPosition);
    std::vector<std::uint8_t> Buffer;
    for (const auto& [Key, Offset] : FTable) {
        // One entry is the key's length, its bytes and the record offset: 8 bytes and the key. The
        // qualified call appends to the buffer; the plain Put below is the member that writes to
        // the output.
        PutValue<std::int32_t>(Buffer, static_cast<std::int32_t>(Key.size()));
        ::Put(Buffer, Key.data(), Key.size());
        PutValue<std::uint32_t>(Buffer, Offset);
        if (Buffer.size() >= StreamPiece) {
            if (!Put(Buffer.data(), Buffer.size()))
                return false;
            Buffer.clear();
        }
    }
    if (!Put(Buffer.data(), Buffer.size()))
        return false;
    // Written last: until then the header holds a count of 0, so an output cut off earlier reads
    // as an archive without records.
    return WriteHeader(static_cast<std::uint32_t>(FTable.size()), TableOffset, true);
}

std::string TMVDbStreamWriter::ErrorText() const {
    switch (FError) {
    case TMVDbWriteError::None:
        return "";
    case TMVDbWriteError::ArchiveTooLarge:
        return "the archive would reach 2 GiB, more than its offsets can address";
    case TMVDbWriteError::RecordTooLarge:
        return "a record holds less than 2 GiB";
    case TMVDbWriteError::EmptyRecord:
        return "an empty file cannot be stored (a record of 0 bytes cannot be read back)";
    case TMVDbWriteError::Source:
        return "the content could not be read";
    case TMVDbWriteError::Output:
        return "the archive could not be written";
    case TMVDbWriteError::Compress:
        return "the content could not be compressed";
    case TMVDbWriteError::BadRecord:
        return "a record to copy lies outside its archive or cannot be read";
    }
    return "";
}
