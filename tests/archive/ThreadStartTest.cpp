// Reads while a thread cannot be started: this program's own pthread_create, which every start of a
// std::thread goes through, fails the N-th call. For every N a record read and a load give what
// they give with every thread, and the program goes on.
#include "ArchiveTestUtil.h"
#include "SettledFile.h"
#include <soundsystem/archive/MVDbWriter.h>
#include <soundsystem/archive/MorvaneDb.h>
#include <soundsystem/archive/RecordLoad.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <pthread.h>

namespace {

std::atomic<int> FailAt{0}; // 0: none fails
std::atomic<int> Calls{0};

} // namespace

extern "C" int pthread_create(pthread_t* Thread, const pthread_attr_t* Attributes, void* (*Start)(void*),
                              void* Argument) {
    using TCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto Real = reinterpret_cast<TCreate>(dlsym(RTLD_NEXT, "pthread_create"));
    const int N = ++Calls;
    if (N == FailAt.load())
        return EAGAIN;
    return Real(Thread, Attributes, Start, Argument);
}

namespace {

struct TResult {
    bool Ok = false;
    std::string Bytes;
    bool operator==(const TResult&) const = default;
};

// Every read of the case, in order: ReadStream of each key, then a load of them all.
std::vector<TResult> ReadAll(const std::string& Path, const std::vector<std::string>& Keys) {
    std::vector<TResult> Out;
    TMVDb Db;
    Db.SetFileName(Path);
    Db.SetCipherKey("thread key", 10);
    for (const auto& Key : Keys) {
        TMemoryStream S;
        TResult R;
        R.Ok = Db.ReadStream(Key, S);
        R.Bytes.assign(reinterpret_cast<const char*>(S.Memory()), static_cast<std::size_t>(S.Size()));
        Out.push_back(R);
    }
    if (!Db.EnsureOpen())
        return Out;
    TRecordLoad Load(Db, [](std::size_t, const std::string&) { return true; });
    for (const auto& Key : Keys) {
        std::shared_ptr<TMemoryStream> S;
        TResult R;
        R.Ok = Load.Read(Key, S);
        R.Bytes.assign(reinterpret_cast<const char*>(S->Memory()), static_cast<std::size_t>(S->Size()));
        Out.push_back(R);
    }
    return Out;
}

} // namespace

TEST(ThreadStart, EveryFailedStartReadsWithTheThreadsThatStarted) {
    TTempDir Dir;
    const std::string Path = Dir.File("threads.MVDb");
    TMVDbWriter W;
    W.SetCipherKey("thread key", 10);
    std::vector<std::string> Keys;
    TMVDbRecordOptions Enciphered;
    Enciphered.Encrypt = true;
    // Two records with restart points (one enciphered, whose cipher is undone in parallel pieces),
    // and several a load reads ahead.
    W.Add("large.wav", Content(5u << 20, 1));
    W.Add("large-enciphered.wav", Content((5u << 20) + 5, 2), Enciphered);
    for (int I = 0; I < 6; ++I)
        W.Add("sound" + std::to_string(I) + ".wav", Content(100000 + static_cast<std::size_t>(I), 3 + I));
    W.Add("damaged.wav", Content(200000, 20));
    W.Record(W.Count() - 1).Digest[0] ^= 1;
    for (std::size_t I = 0; I < W.Count(); ++I)
        Keys.push_back(W.Record(I).Key);
    ASSERT_TRUE(W.Save(Path));
    ASSERT_TRUE(WaitUntilTrusted(Path)); // so that the load reads ahead

    FailAt = 0;
    Calls = 0;
    const std::vector<TResult> Expected = ReadAll(Path, Keys);
    const int Starts = Calls;
    ASSERT_GT(Starts, 10); // the reads and the load start threads at all
    int Passed = 0;
    for (int N = 1; N <= Starts; ++N) {
        SCOPED_TRACE("start " + std::to_string(N) + " fails");
        Calls = 0;
        FailAt = N;
        const std::vector<TResult> Got = ReadAll(Path, Keys);
        const bool Failed = Calls >= N;
        FailAt = 0;
        EXPECT_TRUE(Got == Expected);
        Passed += Failed;
    }
    EXPECT_GT(Passed, Starts / 2); // most runs did meet their failing start
}
