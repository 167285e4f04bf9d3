#include "ArchiveTestUtil.h"
#include "SettledFile.h"
#include <soundsystem/archive/MVDbWriter.h>
#include <soundsystem/archive/MorvaneDb.h>
#include <soundsystem/archive/RecordReader.h>
#include <soundsystem/codec/Blowfish.h>
#include <soundsystem/codec/MorvaneData.h>
#include <soundsystem/codec/MorvaneMD5.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <string>
#include <thread>

#include <vector>
#include <zlib.h>


// When a table read may stand in for the next one: a change time clearly in the past, or clearly in
// the future of every moment it is used at; never one near the moment of reading or of use.
TEST(RecordPipeline, TableStampTrust) {
    constexpr std::int64_t Ms = 1000000;
    constexpr std::int64_t Now = 1700000000LL * 1000000000 + 123 * Ms; // not on a whole second
    struct {
        const char* Name;
        std::int64_t ChangedNs;
        std::int64_t FilledNs;
        std::int64_t UseNs;
        bool Trusted;
    } Rows[] = {
        {"changed long before the read", Now - 10000 * Ms, Now, Now + 5000 * Ms, true},
        {"changed just before the read", Now - 10 * Ms, Now, Now, false},
        {"changed at the read", Now, Now, Now, false},
        {"changed far ahead of the clock", Now + 3600000 * Ms, Now, Now + 1000 * Ms, true},
        {"ahead of the read, caught up by the clock", Now + 1000 * Ms, Now, Now + 1000 * Ms, false},
        {"ahead of the read, passed by the clock", Now + 1000 * Ms, Now, Now + 9000 * Ms, false},
        {"whole seconds, changed one second before", Now / 1000000000 * 1000000000 - 1000 * Ms, Now, Now,
         false},
        {"whole seconds, changed three seconds before", Now / 1000000000 * 1000000000 - 3000 * Ms, Now, Now,
         true},
    };
    for (const auto& R : Rows) {
        TFileStamp Stamp;
        Stamp.ChangedNs = R.ChangedNs;
        Stamp.ModifiedNs = Now + 86400000 * Ms * 365; // a modification time in the future is no concern
        EXPECT_EQ(TableStampTrusted(Stamp, R.FilledNs, R.UseNs), R.Trusted) << R.Name;
    }
}

namespace {

void SetModifiedInTheFuture(const std::string& Path) {
    std::error_code Error;
    std::filesystem::last_write_time(
        Path, std::filesystem::file_time_type::clock::now() + std::chrono::hours(24 * 365 * 10), Error);
    ASSERT_FALSE(Error) << Error.message();
}

} // namespace

// A file whose modification time lies in the future keeps its table cached between record reads,
// and a change to it is still seen on the next read, even one that keeps size and times.
TEST(RecordPipeline, FutureModificationTimeKeepsTheCacheAndChangesAreSeen) {
    TTempDir Dir;
    const std::string Path = Dir.File("future.MVDb");
    auto Write = [&](const std::string& Text) {
        TMVDbWriter W;
        for (int I = 0; I < 40; ++I)
            W.Add(std::string("k") + std::to_string(I), Text + std::to_string(I % 10), {});
        return W.Save(Path);
    };
    ASSERT_TRUE(Write("first"));
    SetModifiedInTheFuture(Path);
    ASSERT_TRUE(WaitUntilTrusted(Path));

    TMVDb Db;
    Db.SetFileName(Path);
    TMemoryStream S;
    const std::uint64_t Before = Db.TableParses();
    for (int I = 0; I < 40; ++I)
        ASSERT_TRUE(Db.ReadStream(std::string("k") + std::to_string(I), S)) << Db.LastFailureText();
    EXPECT_EQ(Db.TableParses() - Before, 1u); // one parse for forty reads

    // Same size, same modification time, other content: the change time moved, so it is seen.
    const auto Old = std::filesystem::last_write_time(Path);
    ASSERT_TRUE(Write("other"));
    std::filesystem::last_write_time(Path, Old);
    TMemoryStream Fresh;
    ASSERT_TRUE(Db.ReadStream("k3", Fresh));
    EXPECT_EQ(
        std::string(reinterpret_cast<const char*>(Fresh.Memory()), static_cast<std::size_t>(Fresh.Size())),
        "other3");
}

namespace {

// A zlib stream of Data that flushes in the given way after each of the given content lengths.
TBytes PackFlushed(const std::string& Data, const std::vector<std::size_t>& Pieces, int Flush) {
    z_stream Z{};
    EXPECT_EQ(deflateInit(&Z, 6), Z_OK);
    TBytes Out(deflateBound(&Z, Data.size()) + 64 * (Pieces.size() + 1));
    Z.next_out = Out.data();
    Z.avail_out = static_cast<uInt>(Out.size());
    std::size_t Done = 0;
    for (std::size_t I = 0; I <= Pieces.size(); ++I) {
        const std::size_t N = I < Pieces.size() ? Pieces[I] : Data.size() - Done;
        Z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(Data.data() + Done));
        Z.avail_in = static_cast<uInt>(N);
        EXPECT_EQ(deflate(&Z, I < Pieces.size() ? Flush : Z_FINISH), I < Pieces.size() ? Z_OK : Z_STREAM_END);
        Done += N;
    }
    Out.resize(Z.total_out);
    deflateEnd(&Z);
    return Out;
}

struct TClaim {
    bool Claimed = false;
    TPipelineResult Result;
    std::string Content;
};

TClaim RestartRead(const std::string& Path, const TBytes& Payload, std::uint32_t Capacity, const char* Key) {
    WriteFileBytes(Path, Payload);
    auto File = TFileStream::OpenRead(Path);
    TBytes Buffer(Payload.size());
    TClaim Claim;
    Claim.Content.assign(Capacity, '\0');
    TPipelineJob Job;
    Job.File = File.get();
    Job.Payload = Buffer.data();
    Job.PackedSize = static_cast<std::int32_t>(Payload.size());
    static const std::uint8_t IV[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    Job.Key = Key ? reinterpret_cast<const std::uint8_t*>(Key) : nullptr;
    Job.KeyLength = Key ? static_cast<std::int32_t>(std::strlen(Key)) : 0;
    Job.IV = IV;
    Job.Content = reinterpret_cast<std::uint8_t*>(Claim.Content.data());
    Job.Capacity = Capacity;
    Claim.Claimed = RunRestartPipeline(Job, 2, Claim.Result);
    return Claim;
}

} // namespace

// The restart path answers only where the steps run one after the other give the same answer and
// bytes: for every flip of a bit in two places of every byte and every cut of a stream of four
// stretches, at the exact capacity and one either side, plain and enciphered. It answers for the
// intact stream, and for none of a stream whose flush points keep their history (a sync flush) or
// lie at unequal distances.
TEST(RestartPipeline, AnswersOnlyWhatThePlainStepsGive) {
    TTempDir Dir;
    const std::string Path = Dir.File("payload.bin");
    const std::string Data = Content(4000, 7) + std::string(300, 'z');
    const TBytes Restarted = PackFlushed(Data, {1075, 1075, 1075}, Z_FULL_FLUSH);
    const std::uint8_t IVBytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::uint32_t IVFirst, IVSecond;
    std::memcpy(&IVFirst, IVBytes, 4);
    std::memcpy(&IVSecond, IVBytes + 4, 4);
    int Claims = 0, Cases = 0;
    for (const char* Key : {static_cast<const char*>(nullptr), "stretch key"}) {
        // The intact stream at three capacities; each damage at the exact one. Enciphered, fewer:
        // the cipher is the same whatever the stream, and the plain rows cover the stream.
        std::vector<std::pair<TBytes, std::vector<std::uint32_t>>> Variants{
            {Restarted, {static_cast<std::uint32_t>(Data.size()), static_cast<std::uint32_t>(Data.size() - 1),
                         static_cast<std::uint32_t>(Data.size() + 1)}}};
        const std::vector<std::uint32_t> Exact{static_cast<std::uint32_t>(Data.size())};
        for (std::size_t At = 0; At < Restarted.size(); At += Key ? 5 : 1) {
            for (std::uint8_t Flip : {0x01, 0x80}) {
                TBytes V = Restarted;
                V[At] ^= Flip;
                Variants.emplace_back(V, Exact);
            }
            Variants.emplace_back(TBytes(Restarted.begin(), Restarted.begin() + static_cast<std::ptrdiff_t>(At)), Exact);
        }
        for (const auto& [Plain, Capacities] : Variants) {
            if (Plain.size() < 8)
                continue;
            TBytes Stored = Plain;
            if (Key)
                EncryptBuffer(Stored.data(), static_cast<std::int32_t>(Stored.size()), Key,
                              static_cast<std::int32_t>(std::strlen(Key)), IVFirst, IVSecond);
            for (std::uint32_t Capacity : Capacities) {
                ++Cases;
                const TClaim Claim = RestartRead(Path, Stored, Capacity, Key);
                if (!Claim.Claimed)
                    continue;
                ++Claims;
                std::string Serial(Capacity, '\0');
                ASSERT_EQ(DecompressToBuffer(Plain.data(), Serial.data(), static_cast<std::int32_t>(Plain.size()),
                                             Capacity),
                          static_cast<std::int32_t>(Capacity))
                    << Plain.size() << " bytes, capacity " << Capacity;
                EXPECT_EQ(Claim.Result.Inflated, static_cast<std::int32_t>(Capacity));
                ASSERT_EQ(Claim.Content, Serial);
                std::uint8_t Digest[16];
                DigestBuffer(Serial.data(), static_cast<std::int32_t>(Serial.size()), Digest);
                EXPECT_EQ(std::memcmp(Claim.Result.Digest, Digest, 16), 0);
            }
        }
        const TClaim Intact = RestartRead(Path, Key ? [&] {
            TBytes S = Restarted;
            EncryptBuffer(S.data(), static_cast<std::int32_t>(S.size()), Key, static_cast<std::int32_t>(std::strlen(Key)),
                          IVFirst, IVSecond);
            return S;
        }() : Restarted, static_cast<std::uint32_t>(Data.size()), Key);
        EXPECT_TRUE(Intact.Claimed);
        EXPECT_EQ(Intact.Content, Data);
    }
    EXPECT_GT(Cases, Claims);

    // A repeating content, so that a stretch that kept its history refers into it.
    const std::string Repeating = [] {
        std::string S;
        while (S.size() < 4000)
            S += "a phrase that comes again and again ";
        return S;
    }();
    struct TCase {
        const char* Name;
        TBytes Payload;
        const std::string& Content;
    };
    const TCase Cases2[] = {
        {"sync flushes", PackFlushed(Repeating, {1000, 1000, 1000}, Z_SYNC_FLUSH), Repeating},
        {"unequal distances", PackFlushed(Data, {1000, 1500, 1000}, Z_FULL_FLUSH), Data},
        {"no restart point", PackFlushed(Data, {}, Z_FULL_FLUSH), Data},
        {"a restart point every 10 bytes", PackFlushed(Data, std::vector<std::size_t>(400, 10), Z_FULL_FLUSH), Data},
    };
    for (const TCase& Case : Cases2) {
        const TClaim Claim = RestartRead(Path, Case.Payload, static_cast<std::uint32_t>(Case.Content.size()), nullptr);
        EXPECT_FALSE(Claim.Claimed) << Case.Name;
        std::string Serial(Case.Content.size(), '\0');
        EXPECT_EQ(DecompressToBuffer(Case.Payload.data(), Serial.data(), static_cast<std::int32_t>(Case.Payload.size()),
                                     static_cast<std::uint32_t>(Serial.size())),
                  static_cast<std::int32_t>(Serial.size()))
            << Case.Name;
    }
}
