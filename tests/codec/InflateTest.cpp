/*
 * Checks zlib-format decompression into a caller's buffer, into an allocated one, and from sources
 * that arrive gradually. Deflate makes the streams with zlib itself, and the tests then damage,
 * cut or extend them. The two interfaces report differently: DecompressToBuffer returns 0 on
 * failure and a number above the capacity when the output does not fit, while InflateBuffer raises
 * EZDecompressionError. Input can be a whole buffer, a buffer whose filled part is announced
 * through atomic counters, or a callback handing over pieces, and the agreement test holds these
 * paths against each other.
 */
#include <soundsystem/codec/MorvaneData.h>
#include <soundsystem/codec/morvanezlib.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using TBytes = std::vector<std::uint8_t>;

TBytes Content(std::size_t Size, unsigned Seed = 1) {
    // Compressible but not trivial: a slow ramp with noise, like sampled sound.
    std::mt19937 Gen(Seed);
    // The ramp rises by one every 7 bytes and wraps as a byte after 1792; the two random bits keep
    // the repeats from being exact. At index 14 the value is 2 to 5.
    TBytes Out(Size);
    for (std::size_t I = 0; I < Size; ++I)
        Out[I] = static_cast<std::uint8_t>((I / 7) + (Gen() & 3));
    return Out;
}

// windowBits 15 is the zlib wrapper, 31 the gzip one.
TBytes Deflate(const TBytes& In, int WindowBits = 15, const TBytes* Dictionary = nullptr) {
    // Zero initialisation matters: null allocator fields make zlib use its default ones.
    z_stream S{};
    EXPECT_EQ(deflateInit2(&S, 6, Z_DEFLATED, WindowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // zlib accepts a dictionary for the wrapped format only between initialisation and the first
    // deflate call. The header then announces it, so the stream cannot be inflated without
    // supplying it.
    if (Dictionary) {
        EXPECT_EQ(deflateSetDictionary(&S, Dictionary->data(), static_cast<uInt>(Dictionary->size())), Z_OK);
    }
    // The bound leaves room for the entire output, so a single deflate call with Z_FINISH must
    // reach Z_STREAM_END, with an empty input too.
    TBytes Out(deflateBound(&S, In.size()) + 16);
    S.next_in = const_cast<Bytef*>(In.data());
    S.avail_in = static_cast<uInt>(In.size());
    S.next_out = Out.data();
    S.avail_out = static_cast<uInt>(Out.size());
    EXPECT_EQ(deflate(&S, Z_FINISH), Z_STREAM_END);
    Out.resize(S.total_out);
    deflateEnd(&S);
    return Out;
}

TBytes Cat(TBytes A, const TBytes& B) {
    A.insert(A.end(), B.begin(), B.end());
    return A;
}

} // namespace

TEST(Inflate, DecompressToBufferCases) {
    const TBytes Data = Content(5000);
    const TBytes Packed = Deflate(Data);
    TBytes BadAdler = Packed;
    // The last byte belongs to the Adler-32 trailer, so the data inflates completely and only the
    // final check fails.
    BadAdler.back() ^= 0x01;
    TBytes BadHeader = Packed;
    // The first two header bytes, read as a big-endian number, must be a multiple of 31. Flipping
    // the lowest bit changes that number by one, so the check fails.
    BadHeader[1] ^= 0x01;
    const TBytes Dictionary = Content(64, 9);
    // A Want of -1 stands for any result above the capacity. Failures expect 0, which is also the
    // result of a valid stream with no output. Where Copied is 0, nothing is asserted about the
    // bytes within the capacity.
    struct {
        const char* Name;
        TBytes Source;
        std::uint32_t Capacity;
        std::int32_t Want;  // the result
        std::size_t Copied; // bytes of Data expected at the start of the target
    } Rows[] = {
        {"exact capacity", Packed, 5000, 5000, 5000},
        {"capacity one larger: the rest stays", Packed, 5001, 5000, 5000},
        {"capacity shorter", Packed, 4999, -1, 4999},
        {"trailing bytes are ignored", Cat(Packed, TBytes(37, 0xEE)), 5000, 5000, 5000},
        {"zero-length output", Deflate({}), 16, 0, 0},
        {"empty input", {}, 5000, 0, 0},
        {"gzip framing", Deflate(Data, 31), 5000, 0, 0},
        {"damaged Adler-32", BadAdler, 5000, 0, 0},
        {"damaged header check", BadHeader, 5000, 0, 0},
        {"truncated", TBytes(Packed.begin(), Packed.end() - 9), 5000, 0, 0},
        {"truncated to the header", TBytes(Packed.begin(), Packed.begin() + 2), 5000, 0, 0},
        {"preset dictionary", Deflate(Data, 15, &Dictionary), 5000, 0, 0},
    };
    for (const auto& R : Rows) {
        SCOPED_TRACE(R.Name);
        // Eight guard bytes follow the capacity and must keep their fill whatever the outcome, so
        // a write past the end shows up even in the failing rows.
        TBytes Target(R.Capacity + 8, 0x5C);
        std::int32_t Got = DecompressToBuffer(R.Source.data(), Target.data(),
                                              static_cast<std::int32_t>(R.Source.size()), R.Capacity);
        if (R.Want < 0) {
            EXPECT_GT(Got, static_cast<std::int32_t>(R.Capacity)); // more than fits; inflation stopped there
        } else {
            EXPECT_EQ(Got, R.Want);
        }
        EXPECT_TRUE(
            std::equal(Data.begin(), Data.begin() + static_cast<std::ptrdiff_t>(R.Copied), Target.begin()));
        if (R.Want > 0) { // a success copies only what the stream produced
            EXPECT_TRUE(std::all_of(Target.begin() + static_cast<std::ptrdiff_t>(R.Copied), Target.end(),
                                    [](std::uint8_t B) { return B == 0x5C; }));
        }
        EXPECT_TRUE(
            std::all_of(Target.begin() + R.Capacity, Target.end(), [](std::uint8_t B) { return B == 0x5C; }));
    }
}

TEST(Inflate, HugeOutputStopsSoonAfterTheCapacity) {
    // 16 MiB of zeros packs into about 16 KiB; asked for 1000 bytes, inflation stops just past them.
    const TBytes Packed = Deflate(TBytes(16u << 20, 0));
    TBytes Target(1000);
    std::int32_t Got =
        DecompressToBuffer(Packed.data(), Target.data(), static_cast<std::int32_t>(Packed.size()), 1000);
    EXPECT_GT(Got, 1000);
    // The overshoot is bounded by one growth step, which depends on the size of the packed input
    // and not on the 16 MiB it would expand to. InflateBuffer, below, is allowed two steps past
    // its limit.
    EXPECT_LE(Got, 1000 + InflateGrowStep(static_cast<std::int32_t>(Packed.size())));

    void* Out = nullptr;
    std::int32_t Length = 0;
    InflateBuffer(Packed.data(), static_cast<std::int32_t>(Packed.size()), Out, Length, 0, 100000);
    EXPECT_GT(Length, 100000);
    EXPECT_LE(Length, 100000 + 2 * InflateGrowStep(static_cast<std::int32_t>(Packed.size())));
    // The buffer from InflateBuffer belongs to the caller and is released with std::free.
    std::free(Out);
}

TEST(Inflate, InflateBufferResultsAndFailures) {
    const TBytes Data = Content(70000, 3);
    const TBytes Packed = Deflate(Data);
    void* Out = nullptr;
    std::int32_t Length = -1;
    InflateBuffer(Packed.data(), static_cast<std::int32_t>(Packed.size()), Out, Length);
    ASSERT_EQ(Length, 70000);
    EXPECT_EQ(std::memcmp(Out, Data.data(), Data.size()), 0);
    std::free(Out);

    const TBytes Empty = Deflate({});
    // Out still holds the freed, non-null address here, so the check for null shows that the call
    // resets it. An empty result allocates nothing, hence no free afterwards.
    InflateBuffer(Empty.data(), static_cast<std::int32_t>(Empty.size()), Out, Length);
    EXPECT_EQ(Out, nullptr);
    EXPECT_EQ(Length, 0);

    const TBytes Dictionary = Content(64, 9);
    TBytes Gzip = Deflate(Data, 31), Cut(Packed.begin(), Packed.end() - 20),
           Dict = Deflate(Data, 15, &Dictionary);
    // The gzip, truncated, empty and dictionary sources that DecompressToBuffer answers with 0
    // raise an exception here, each with its own message.
    struct {
        const char* Name;
        TBytes Source;
        const char* Message;
    } Rows[] = {
        {"gzip framing", Gzip, "data error"},
        {"truncated", Cut, "buffer error"},
        {"empty input", {}, "stream error"},
        {"preset dictionary", Dict, "need dictionary"},
    };
    for (const auto& R : Rows) {
        // A non-null marker that is never dereferenced: finding null in the handler proves that
        // the failing call cleared Out before raising.
        Out = reinterpret_cast<void*>(1);
        try {
            InflateBuffer(R.Source.data(), static_cast<std::int32_t>(R.Source.size()), Out, Length);
            ADD_FAILURE() << R.Name << ": no exception";
        } catch (const EZDecompressionError& E) {
            EXPECT_STREQ(E.what(), R.Message) << R.Name;
            EXPECT_EQ(Out, nullptr) << R.Name;
        }
    }
}

TEST(Inflate, GrowStepAndResultChecks) {
    // The step is the input size rounded up to a multiple of 256, so 257 gives 512 and 1000 gives
    // 1024. Zero and negative sizes give 0.
    struct {
        std::int32_t Input, Step;
    } Steps[] = {{0, 0}, {1, 256}, {255, 256}, {256, 256}, {257, 512}, {1000, 1024}, {-4, 0}};
    for (const auto& S : Steps)
        EXPECT_EQ(InflateGrowStep(S.Input), S.Step) << S.Input;

    // These are zlib's Z_OK, Z_STREAM_END and Z_NEED_DICT, handed back unchanged. A missing
    // dictionary is thus no error to CheckInflate, although InflateBuffer raises one for it.
    for (std::int32_t Code : {0, 1, 2})
        EXPECT_EQ(CheckInflate(Code), Code);
    struct {
        std::int32_t Code;
        const char* Message;
    } Raised[] = {{-1, "file error"},          {-2, "stream error"}, {-3, "data error"},
                  {-4, "insufficient memory"}, {-5, "buffer error"}, {-6, "incompatible version"}};
    for (const auto& R : Raised) {
        try {
            CheckInflate(R.Code);
            ADD_FAILURE() << R.Code << " did not raise";
        } catch (const EZLibError& E) {
            // The handler catches the base class, so the cast is what shows that the more specific
            // type was thrown.
            EXPECT_NE(dynamic_cast<const EZDecompressionError*>(&E), nullptr);
            EXPECT_STREQ(E.what(), R.Message);
        }
    }
}

TEST(Inflate, FollowsASourceThatArrivesInPieces) {
    const TBytes Data = Content(300000, 5);
    const TBytes Packed = Deflate(Data);
    // Filled with zeros, so inflating bytes that the producer has not announced yet would most
    // likely damage the result.
    TBytes Source(Packed.size(), 0);
    std::atomic<std::int64_t> Ready{0}, Done{0};
    TInflateProgress Progress{&Ready, &Done};
    std::thread Producer([&] {
        for (std::size_t At = 0; At < Packed.size(); At += 1000) {
            std::size_t N = std::min<std::size_t>(1000, Packed.size() - At);
            std::memcpy(Source.data() + At, Packed.data() + At, N);
            // The copy must come before this store: release ordering makes the bytes visible to a
            // reader that acquires the new count. Ready is the total number of valid bytes so far,
            // not the size of the last piece, and notify_all wakes a reader waiting on it.
            Ready.store(static_cast<std::int64_t>(At + N), std::memory_order_release);
            Ready.notify_all();
        }
    });
    TBytes Target(Data.size());
    std::int32_t Got =
        DecompressToBuffer(Source.data(), Target.data(), static_cast<std::int32_t>(Source.size()),
                           static_cast<std::uint32_t>(Target.size()), Progress);
    Producer.join();
    EXPECT_EQ(Got, static_cast<std::int32_t>(Data.size()));
    EXPECT_EQ(Done.load(), static_cast<std::int64_t>(Data.size()));
    EXPECT_TRUE(Target == Data);

    // A producer that gives up stops the inflation.
    std::atomic<std::int64_t> Gone{-1};
    TInflateProgress Stopped{&Gone, nullptr};
    EXPECT_EQ(DecompressToBuffer(Packed.data(), Target.data(), static_cast<std::int32_t>(Packed.size()),
                                 static_cast<std::uint32_t>(Target.size()), Stopped),
              0);
}

// Whole-buffer inflation (libdeflate) and piecewise inflation (zlib, the progress form) give the same
// result and the same target bytes on every stream: intact, every single-byte flip and every cut of
// a few streams, at capacities exact, one more and one less.
TEST(Inflate, WholeBufferAndPiecewiseAgree) {
    const TBytes Dictionary = Content(64, 9);
    const TBytes Streams[] = {Deflate(Content(300, 2)), Deflate(TBytes(700, 0)),
                              Deflate(Content(200, 3), 15, &Dictionary), Deflate(Content(150, 4), 31)};
    // Parallel to Streams: the uncompressed size of each. The dictionary and gzip streams are
    // there to be refused by every path.
    const std::size_t Sizes[] = {300, 700, 200, 150};
    int Cases = 0, Successes = 0;
    TPieceInflater Reused;
    for (std::size_t K = 0; K < std::size(Streams); ++K) {
        std::vector<TBytes> Variants{Streams[K], Cat(Streams[K], TBytes(5, 0xA5))};
        // Each position yields three variants: the lowest bit flipped, the highest bit flipped,
        // and the stream cut to At bytes, which is empty at position 0. A stream of n bytes gives
        // 3n + 2 variants with the two intact ones, each tried at three capacities.
        for (std::size_t At = 0; At < Streams[K].size(); ++At) {
            for (std::uint8_t Flip : {0x01, 0x80}) {
                TBytes V = Streams[K];
                V[At] ^= Flip;
                Variants.push_back(V);
            }
            Variants.emplace_back(Streams[K].begin(), Streams[K].begin() + static_cast<std::ptrdiff_t>(At));
        }
        for (const TBytes& V : Variants) {
            for (std::uint32_t Capacity :
                 {static_cast<std::uint32_t>(Sizes[K]), static_cast<std::uint32_t>(Sizes[K] + 1),
                  static_cast<std::uint32_t>(Sizes[K] - 1)}) {
                // The four extra bytes keep their fill, and whole vectors are compared later, so a
                // stray write past the capacity counts as a difference.
                TBytes A(Capacity + 4, 0x5C), B(Capacity + 4, 0x5C);
                const std::int32_t Whole =
                    DecompressToBuffer(V.data(), A.data(), static_cast<std::int32_t>(V.size()), Capacity);
                // An empty TInflateProgress has no counters to wait on, and passing it selects the
                // piecewise path for a buffer that is already complete.
                const std::int32_t Piecewise = DecompressToBuffer(
                    V.data(), B.data(), static_cast<std::int32_t>(V.size()), Capacity, TInflateProgress{});
                ++Cases;
                // The same bytes handed over in pieces give zlib's answer and bytes, however cut.
                for (std::size_t PieceSize : {std::size_t{1}, std::size_t{7}, std::size_t{64}}) {
                    TBytes C(Capacity + 4, 0x5C);
                    std::size_t Given = 0;
                    // Returns the number of bytes offered and points Data at them. Once everything
                    // is given, N is 0, which tells the inflater that the source has ended.
                    TInflateSource Pieces = [&](const std::uint8_t*& Data) {
                        const std::size_t N = std::min(PieceSize, V.size() - Given);
                        Data = V.data() + Given;
                        Given += N;
                        return static_cast<std::int32_t>(N);
                    };
                    // One inflater serves every stream of the test for one of the cuts: what a
                    // stream leaves in it, damaged or not, must not reach the next.
                    const std::int32_t InPieces = PieceSize == 7 ? Reused.Inflate(Pieces, C.data(), Capacity)
                                                                 : DecompressToBuffer(Pieces, C.data(), Capacity);
                    if (InPieces > static_cast<std::int32_t>(Capacity)) {
                        // Past the capacity zlib stops wherever its input happens to end, so the
                        // whole buffer may have read on into damage that the pieces never reached.
                        EXPECT_TRUE(Piecewise == 0 || Piecewise > static_cast<std::int32_t>(Capacity));
                        EXPECT_TRUE(std::equal(C.begin(), C.begin() + Capacity, B.begin()));
                        continue;
                    }
                    ASSERT_EQ(InPieces, Piecewise) << "stream " << K << ", " << V.size() << " bytes, capacity "
                                                   << Capacity << ", pieces of " << PieceSize;
                    // Reached for failures as well: even when both results are 0, the two zlib
                    // paths must leave identical bytes in the target.
                    EXPECT_EQ(C, B);
                }
                if (Piecewise > static_cast<std::int32_t>(Capacity)) {
                    // zlib stops as soon as the output passes the capacity, without reading on to the
                    // stream's end. The whole-buffer inflation either does the same (with the same
                    // bytes), or reads on and finds the stream damaged, as inflating it whole would.
                    if (Whole != 0) {
                        EXPECT_GT(Whole, static_cast<std::int32_t>(Capacity));
                        EXPECT_TRUE(std::equal(A.begin(), A.begin() + Capacity, B.begin()));
                    }
                    continue;
                }
                ASSERT_EQ(Whole, Piecewise)
                    << "stream " << K << ", " << V.size() << " bytes, capacity " << Capacity;
                // The result must agree in every case within the capacity, but the bytes from the
                // whole-buffer path are compared only after a success.
                if (Whole > 0) {
                    ++Successes;
                    EXPECT_EQ(A, B);
                }
            }
        }
    }
    // Guards against an empty comparison: at least one stream must have inflated within its
    // capacity, and at least one case must have ended otherwise.
    EXPECT_GT(Successes, 0);
    EXPECT_GT(Cases, Successes);
}

// A source that fails part way fails the inflation, as does one that gives nothing; a stream whose
// source ends early is a cut stream.
TEST(Inflate, PieceSourceFailures) {
    const TBytes Data = Content(5000, 6);
    const TBytes Packed = Deflate(Data);
    struct TCase {
        const char* Name;
        std::size_t FailAt; // bytes given before the source fails (-1) or ends (0)
        bool Fails;         // -1 rather than 0 at that point
        std::int32_t Expected;
    };
    // Taking two bytes off the end leaves half of the four-byte Adler-32, so all compressed data
    // has arrived and only the check cannot be completed. Both a failing and an ending source must
    // then give 0.
    const TCase Cases[] = {
        {"whole", Packed.size(), false, static_cast<std::int32_t>(Data.size())},
        {"nothing", 0, false, 0},
        {"fails at once", 0, true, 0},
        {"fails half way", Packed.size() / 2, true, 0},
        {"fails before the trailer", Packed.size() - 2, true, 0},
        {"ends before the trailer", Packed.size() - 2, false, 0},
    };
    for (const TCase& Case : Cases) {
        TBytes Target(Data.size(), 0);
        std::size_t Given = 0;
        // The parameter hides the outer Data: in here the name is the pointer to be set, while the
        // comparison after the call uses the original content.
        TInflateSource Source = [&](const std::uint8_t*& Data) -> std::int32_t {
            if (Given >= Case.FailAt)
                return Case.Fails ? -1 : 0;
            // Pieces are at most 100 bytes and never cross FailAt, so the source stops after
            // exactly that many bytes.
            const std::size_t N = std::min<std::size_t>(100, Case.FailAt - Given);
            Data = Packed.data() + Given;
            Given += N;
            return static_cast<std::int32_t>(N);
        };
        EXPECT_EQ(DecompressToBuffer(Source, Target.data(), static_cast<std::uint32_t>(Target.size())),
                  Case.Expected)
            << Case.Name;
        if (Case.Expected > 0) {
            EXPECT_TRUE(Target == Data) << Case.Name;
        }
    }
}
