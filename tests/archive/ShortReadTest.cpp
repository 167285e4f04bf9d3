// A payload that the file no longer holds when it is read (the file was cut short after its table
// was read): this program's own read() ends the file at the read of the payload. The failure says
// so, rather than giving a system error that there is none of.

// A fortified build declares read() as an inline wrapper of its own, which clang will not let this
// file define again; the definition below must be the plain function that the library's calls reach.
#undef _FORTIFY_SOURCE
#include "ArchiveTestUtil.h"
#include <soundsystem/archive/MVDbWriter.h>
#include <soundsystem/archive/MorvaneDb.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include <dlfcn.h>
#include <unistd.h>

namespace {

std::atomic<std::size_t> EndAtReadOf{0}; // a read of this many bytes finds the end of the file

} // namespace

extern "C" ssize_t read(int Fd, void* Buffer, size_t Count) {
    using TRead = ssize_t (*)(int, void*, size_t);
    static const auto Real = reinterpret_cast<TRead>(dlsym(RTLD_NEXT, "read"));
    std::size_t Armed = EndAtReadOf.load();
    if (Armed != 0 && Count == Armed && EndAtReadOf.compare_exchange_strong(Armed, 0))
        return 0;
    return Real(Fd, Buffer, Count);
}

TEST(ShortRead, APayloadCutShortSinceTheTableWasReadSaysSo) {
    TTempDir Dir;
    const std::string Path = Dir.File("short.MVDb");
    TMVDbWriter W;
    W.Add("sound.wav", Content(300000, 4));
    ASSERT_TRUE(W.Save(Path));
    TMVDb Db;
    Db.SetFileName(Path);
    Db.SetThreads(0);
    EndAtReadOf = W.Record(0).PackedSize;
    TMemoryStream S;
    EXPECT_FALSE(Db.ReadStream("sound.wav", S));
    EXPECT_EQ(EndAtReadOf.load(), 0u) << "the payload was not read in one piece";
    EXPECT_EQ(Db.LastFailure(), TMVDbFailure::mfReadError);
    EXPECT_EQ(Db.LastFailureText(), "the payload cannot be read: the file ends inside it (cut short since its table "
                                    "was read?)");
    EXPECT_EQ(S.Size(), 0);
    // Read again, whole: the same record reads.
    EXPECT_TRUE(Db.ReadStream("sound.wav", S)) << Db.LastFailureText();
}
