#include "archive/MVDbWriter.h"

#include "codec/Blowfish.h"
#include "codec/MorvaneMD5.h"
#include "platform/Stream.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <strings.h>
#include <sys/random.h>
#include <zlib.h>

namespace {

void Put(std::vector<std::uint8_t>& Out, const void* Data, std::size_t Size) {
    const auto* P = static_cast<const std::uint8_t*>(Data);
    Out.insert(Out.end(), P, P + Size);
}

template <typename T> void PutValue(std::vector<std::uint8_t>& Out, T Value) {
    Put(Out, &Value, sizeof Value);
}

void RandomBytes(void* Buffer, std::size_t Size) {
    auto* P = static_cast<std::uint8_t*>(Buffer);
    while (Size > 0) {
        ssize_t N = getrandom(P, Size, 0);
        if (N < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error("no random bytes for an initialisation vector");
        }
        P += N;
        Size -= static_cast<std::size_t>(N);
    }
}

} // namespace

TMVDbWriter::~TMVDbWriter() {
    explicit_bzero(FKey, sizeof FKey);
}

TMVDbWriter::TMVDbWriter(TMVDbWriter&& Other) noexcept {
    *this = std::move(Other);
}

TMVDbWriter& TMVDbWriter::operator=(TMVDbWriter&& Other) noexcept {
    if (this != &Other) {
        Magic = Other.Magic;
        RecordCount = Other.RecordCount;
        TableOffset = Other.TableOffset;
        FRecords = std::move(Other.FRecords);
        std::memcpy(FKey, Other.FKey, sizeof FKey);
        FKeyLength = Other.FKeyLength;
        FLevel = Other.FLevel;
        Other.SetCipherKey(nullptr, 0);
    }
    return *this;
}

void TMVDbWriter::SetCipherKey(const void* Key, std::int32_t Length) {
    explicit_bzero(FKey, sizeof FKey);
    FKeyLength = 0;
    if (!Key || Length <= 0)
        return;
    FKeyLength = std::min<std::int32_t>(Length, sizeof FKey);
    std::memcpy(FKey, Key, static_cast<std::size_t>(FKeyLength));
}

std::size_t TMVDbWriter::Add(const std::string& Key, const void* Data, std::size_t Size,
                             const TMVDbRecordOptions& Options) {
    if (Size >= 0x80000000u)
        throw std::invalid_argument("a record's content must stay below 2 GiB");
    if (Options.Encrypt && FKeyLength <= 0)
        throw std::invalid_argument("an enciphered record needs a cipher key");
    TMVDbWriterRecord Record;
    Record.Key = Key;
    Record.RecordType = Options.RecordType;
    Record.TimeStamp = Options.TimeStamp;
    Record.UnpackedSize = static_cast<std::uint32_t>(Size);
    DigestBuffer(Data, static_cast<std::int32_t>(Size), Record.Digest);

    uLongf Packed = compressBound(static_cast<uLong>(Size));
    Record.Payload.resize(Packed);
    int Level = Options.Level >= 0 ? Options.Level : FLevel;
    static const std::uint8_t Empty = 0;
    if (compress2(Record.Payload.data(), &Packed, Size ? static_cast<const Bytef*>(Data) : &Empty,
                  static_cast<uLong>(Size), Level < 0 ? Z_DEFAULT_COMPRESSION : std::min(Level, 9)) != Z_OK)
        throw std::runtime_error("the content could not be compressed");
    Record.Payload.resize(Packed);
    Record.PackedSize = static_cast<std::uint32_t>(Packed);

    if (Options.Encrypt) {
        std::uint64_t IV = 0;
        if (Options.IV)
            IV = *Options.IV;
        else
            RandomBytes(&IV, sizeof IV);
        std::memcpy(Record.InitVector, &IV, 8);
        Record.EncryptedField = 1;
        std::uint32_t First, Second;
        std::memcpy(&First, Record.InitVector, 4);
        std::memcpy(&Second, Record.InitVector + 4, 4);
        EncryptBuffer(Record.Payload.data(), static_cast<std::int32_t>(Record.Payload.size()), FKey,
                      FKeyLength, First, Second);
    }
    FRecords.push_back(std::move(Record));
    return FRecords.size() - 1;
}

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
    Out.reserve(DefaultTableOffset() + FRecords.size() * 24);
    Put(Out, "MVDb", 4);
    if (Magic)
        std::memcpy(Out.data(), &*Magic, 4);
    PutValue<std::uint32_t>(Out, RecordCount ? *RecordCount : static_cast<std::uint32_t>(FRecords.size()));
    PutValue<std::uint32_t>(Out, TableOffset ? *TableOffset : DefaultTableOffset());
    std::vector<std::uint32_t> Offsets;
    for (const auto& R : FRecords) {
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
        PutValue<std::int32_t>(Out, R.KeyLength ? *R.KeyLength : static_cast<std::int32_t>(R.Key.size()));
        Put(Out, R.Key.data(), R.Key.size());
        PutValue<std::uint32_t>(Out, R.Offset ? *R.Offset : Offsets[I]);
    }
    return Out;
}

bool TMVDbWriter::Save(const std::string& FileName) const {
    std::vector<std::uint8_t> Data = Bytes();
    auto File = TFileStream::Create(FileName);
    if (!File)
        return false;
    std::size_t Done = 0;
    while (Done < Data.size()) {
        auto Chunk = static_cast<std::int32_t>(std::min<std::size_t>(Data.size() - Done, 1 << 30));
        if (!File->WriteBuffer(Data.data() + Done, Chunk))
            return false;
        Done += static_cast<std::size_t>(Chunk);
    }
    return true;
}
