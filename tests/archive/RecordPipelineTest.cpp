#include "ArchiveTestUtil.h"
#include "archive/MVDbWriter.h"
#include "archive/MorvaneDb.h"
#include "archive/RecordReader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

std::string Content(std::size_t Size) {
    std::string Out(Size, '\0');
    std::uint32_t Seed = 7;
    for (std::size_t I = 0; I < Size; ++I) {
        Seed = Seed * 1103515245u + 12345u;
        Out[I] = static_cast<char>((I / 7) + ((Seed >> 16) & 3));
    }
    return Out;
}

// Holds the reading stage right after its first published piece until the inflating thread has
// cancelled the pipeline: the reader then looks at cancellation only after every other stage was
// told to stop, the window in which a follower could be left waiting for a count that never comes.
std::promise<void>* CancelSeen = nullptr;
std::shared_future<void> CancelDone;
bool Held = false;

void HoldReader(std::int64_t) {
    if (Held)
        return;
    Held = true;
    // Bounded, so a pipeline that never cancels fails the test instead of hanging it here.
    CancelDone.wait_for(std::chrono::seconds(20));
}

void SignalCancel() {
    CancelSeen->set_value();
}

} // namespace

// Inflation that stops early (wrong key, damaged payload) while the reader sits between publishing
// its count and checking for cancellation: every stage must still end, and the read fail cleanly.
TEST(RecordPipeline, EveryStageEndsWhenInflationStopsEarly) {
    TTempDir Dir;
    const std::string Path = Dir.File("large.MVDb");
    const std::string Data = Content(PipelineFrom + (1u << 20));
    TMVDbWriter W;
    W.SetCipherKey("right", 5);
    TMVDbRecordOptions Enciphered;
    Enciphered.Encrypt = true;
    Enciphered.Level = 1; // a payload of several pieces, so the reader has more to read
    TMVDbRecordOptions Plain;
    Plain.Level = 1;
    W.Add("enciphered", Data, Enciphered);
    W.Add("plain", Data, Plain);
    W.Add("damaged", Data, Enciphered);
    W.Record(2).Payload[0] ^= 0xFF; // the first block, and so the zlib header, deciphers to noise
    ASSERT_TRUE(W.Save(Path));
    ASSERT_GT(W.Record(0).PackedSize, 2u << 20);

    struct {
        const char* Key;
        const char* CipherKey;
        TMVDbFailure Failure;
    } Rows[] = {
        {"enciphered", "wrong", TMVDbFailure::mfNotInflatable},
        {"damaged", "right", TMVDbFailure::mfNotInflatable},
    };
    for (const auto& R : Rows) {
        SCOPED_TRACE(R.Key);
        std::promise<void> Cancelled;
        CancelSeen = &Cancelled;
        CancelDone = Cancelled.get_future().share();
        Held = false;
        RecordPipelineHooks.AfterReadPublished = HoldReader;
        RecordPipelineHooks.AfterCancel = SignalCancel;

        auto Done = std::make_shared<std::promise<std::pair<bool, TMVDbFailure>>>();
        auto Answer = Done->get_future();
        std::thread([Done, &R, Path] {
            TMVDb Db;
            Db.SetFileName(Path);
            Db.SetCipherKey(R.CipherKey, 5);
            TMemoryStream S;
            bool Ok = Db.ReadStream(R.Key, S);
            Done->set_value({Ok, Db.LastFailure()});
        }).detach();
        if (Answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "the read never returned: a stage waits for a count that never comes";
            std::fflush(stdout);
            std::_Exit(1); // the stuck threads cannot be joined
        }
        auto [Ok, Failure] = Answer.get();
        EXPECT_FALSE(Ok);
        EXPECT_EQ(Failure, R.Failure);
        EXPECT_TRUE(Held); // the interleaving took place
        RecordPipelineHooks = {};
    }

    // With no hooks, the same archive reads where it is intact.
    TMVDb Db;
    Db.SetFileName(Path);
    Db.SetCipherKey("right", 5);
    for (const char* Key : {"enciphered", "plain"}) {
        TMemoryStream S;
        EXPECT_TRUE(Db.ReadStream(Key, S)) << Key << ": " << Db.LastFailureText();
        EXPECT_TRUE(S.Size() == static_cast<std::int64_t>(Data.size()) &&
                    std::memcmp(S.Memory(), Data.data(), Data.size()) == 0)
            << Key;
    }
}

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
    timespec Now{};
    clock_gettime(CLOCK_REALTIME, &Now);
    const timespec Times[2] = {Now, {Now.tv_sec + 10 * 365 * 86400, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, Path.c_str(), Times, 0), 0);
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
    // Let the change time settle, so the cache may be trusted: a few ticks of the file clock.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));

    TMVDb Db;
    Db.SetFileName(Path);
    TMemoryStream S;
    const std::uint64_t Before = Db.TableParses();
    for (int I = 0; I < 40; ++I)
        ASSERT_TRUE(Db.ReadStream(std::string("k") + std::to_string(I), S)) << Db.LastFailureText();
    EXPECT_EQ(Db.TableParses() - Before, 1u); // one parse for forty reads

    // Same size, same modification time, other content: the change time moved, so it is seen.
    struct stat Old {};
    ASSERT_EQ(stat(Path.c_str(), &Old), 0);
    ASSERT_TRUE(Write("other"));
    const timespec Times[2] = {Old.st_atim, Old.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, Path.c_str(), Times, 0), 0);
    TMemoryStream Fresh;
    ASSERT_TRUE(Db.ReadStream("k3", Fresh));
    EXPECT_EQ(
        std::string(reinterpret_cast<const char*>(Fresh.Memory()), static_cast<std::size_t>(Fresh.Size())),
        "other3");
}
