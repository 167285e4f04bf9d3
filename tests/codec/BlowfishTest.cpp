/*
 * Checks a Blowfish codec whose key schedule departs from the published one, with fixed vectors
 * and OpenSSL's BF functions as references. Encipher sets up a fresh context and encrypts one
 * block; PublishedEquivalentKey translates a key so that OpenSSL, given the translation, should
 * produce the same ciphertext. The buffer tests cover the chaining of each block with the
 * ciphertext before it, the tail shorter than a block, the clearing of the context and decryption
 * in pieces. Random data comes from fixed seeds, so a failure repeats.
 */
#include <soundsystem/codec/Blowfish.h>

#include <gtest/gtest.h>
#include <openssl/blowfish.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

namespace {

using TBlock = std::array<std::uint8_t, 8>;
using TBytes = std::vector<std::uint8_t>;

TBytes RandomBytes(std::size_t Size, unsigned Seed) {
    // The standard fixes the output of mt19937, so a size and seed give the same bytes on every
    // platform.
    std::mt19937 Gen(Seed);
    TBytes Out(Size);
    for (auto& B : Out)
        B = static_cast<std::uint8_t>(Gen());
    return Out;
}

TBlock Encipher(const TBytes& Key, TBlock Block) {
    TCipherContext C;
    // XOR with a zero IV changes nothing, so the result can be compared directly with ECB output
    // from OpenSSL.
    const std::uint8_t IV[8] = {};
    InitCipher(C, Key.data(), static_cast<std::int32_t>(Key.size()), IV);
    EncryptBlock(C, Block.data(), Block.data());
    return Block;
}

// Text must hold at least 16 hex digits, because eight pairs are read at fixed offsets; the width
// in "%2x" stops each read from running into the next pair.
TBlock Hex(const char* Text) {
    TBlock B{};
    for (int I = 0; I < 8; ++I) {
        unsigned V = 0;
        std::sscanf(Text + 2 * I, "%2x", &V);
        B[I] = static_cast<std::uint8_t>(V);
    }
    return B;
}

// The published schedule takes its key words as plain big-endian words of the key. Ours forms word i
// from key bytes 4i..4i+3 (modulo the length) as k0 * 2^24 + 2 * (k1 * 2^16 + k2 * 2^8 + k3), so it
// equals the published schedule under the 72-byte key made of those 18 words.
TBytes PublishedEquivalentKey(const TBytes& Key) {
    TBytes Out;
    std::size_t N = Key.size();
    for (std::size_t I = 0; I < 18; ++I) {
        // A short key can wrap in the middle of a word, so each index is reduced separately: with
        // 3 bytes, word 1 takes bytes 1, 2, 0, 1. The key must not be empty, or the remainder
        // divides by zero.
        std::size_t P = (4 * I) % N;
        // The sum is modulo 2^32, and doubling lets the top bit of the second byte carry into the
        // first. Key {0x01, 0x80} gives 0x01000000 + 2 * 0x00800180 = 0x02000300.
        std::uint32_t W =
            (std::uint32_t{Key[P]} << 24) + 2u * ((std::uint32_t{Key[(P + 1) % N]} << 16) +
                                                  (std::uint32_t{Key[(P + 2) % N]} << 8) + Key[(P + 3) % N]);
        // Most significant byte first, because the published schedule reads its key words
        // big-endian.
        for (int S = 24; S >= 0; S -= 8)
            Out.push_back(static_cast<std::uint8_t>(W >> S));
    }
    return Out;
}

} // namespace

TEST(Blowfish, InitialTablesAreTheDigitsOfPi) {
    struct {
        const char* Name;
        std::uint32_t Got, Want;
    } Rows[] = {
        {"P[0]", BlowfishInitialP[0], 0x243F6A88},         {"P[1]", BlowfishInitialP[1], 0x85A308D3},
        {"P[17]", BlowfishInitialP[17], 0x8979FB1B},       {"S0[0]", BlowfishInitialS[0][0], 0xD1310BA6},
        {"S0[255]", BlowfishInitialS[0][255], 0x6E85076A}, {"S1[0]", BlowfishInitialS[1][0], 0x4B7A70E9},
        {"S2[0]", BlowfishInitialS[2][0], 0xE93D5A68},     {"S3[0]", BlowfishInitialS[3][0], 0x3A39CE37},
        {"S3[255]", BlowfishInitialS[3][255], 0x3AC372E6},
    };
    for (const auto& R : Rows)
        EXPECT_EQ(R.Got, R.Want) << R.Name;
}

TEST(Blowfish, AllZeroKeyGivesThePublishedVector) {
    // For a key of zero bytes every key word is zero whatever the rule, so the published vector holds
    // for any key length.
    for (std::size_t Length : {1u, 8u, 16u, 56u}) {
        TBytes Key(Length, 0);
        EXPECT_EQ(Encipher(Key, Hex("0000000000000000")), Hex("4EF997456198DD78")) << Length;
        TCipherContext C;
        const std::uint8_t IV[8] = {};
        InitCipher(C, Key.data(), static_cast<std::int32_t>(Length), IV);
        TBlock B = Hex("4EF997456198DD78");
        DecryptBlock(C, B.data(), B.data());
        EXPECT_EQ(B, Hex("0000000000000000"));
    }
}

TEST(Blowfish, NonZeroKeyDiffersFromThePublishedSchedule) {
    // Published: key FFFFFFFFFFFFFFFF, plaintext FFFFFFFFFFFFFFFF -> 51866FD5B85ECB8A.
    TBytes Key(8, 0xFF);
    // Each key word here is 0xFF000000 + 2 * 0x00FFFFFF, which wraps to 0x00FFFFFE where the
    // published schedule has 0xFFFFFFFF.
    EXPECT_NE(Encipher(Key, Hex("FFFFFFFFFFFFFFFF")), Hex("51866FD5B85ECB8A"));
    // A key whose words have only k0 set coincides with the published schedule.
    TBytes HighOnly = {0x5A, 0, 0, 0, 0xC3, 0, 0, 0};
    BF_KEY Ref;
    BF_set_key(&Ref, static_cast<int>(HighOnly.size()), HighOnly.data());
    TBlock Plain = Hex("0123456789ABCDEF"), Want = Plain;
    BF_ecb_encrypt(Want.data(), Want.data(), &Ref, BF_ENCRYPT);
    EXPECT_EQ(Encipher(HighOnly, Plain), Want);
}

TEST(Blowfish, ScheduleMatchesThePublishedCipherUnderTheEquivalentKey) {
    // Lengths 1 to 3 wrap inside each word; 57 to 72 are used in full; the top bit of k1 carries
    // into k0's bits.
    for (std::size_t Length : {1u, 2u, 3u, 4u, 5u, 7u, 16u, 56u, 57u, 71u, 72u, 80u}) {
        TBytes Key = RandomBytes(Length, static_cast<unsigned>(Length));
        // For keys of two bytes or more, these two bits force a carry in the first word whatever
        // the seed gives, and make it ripple past the lowest bit of k0.
        Key[0] |= 0x01;
        if (Length > 1)
            Key[1] |= 0x80;
        TBytes Equivalent = PublishedEquivalentKey(Key);
        BF_KEY Ref;
        BF_set_key(&Ref, static_cast<int>(Equivalent.size()), Equivalent.data());
        for (unsigned Seed = 0; Seed < 4; ++Seed) {
            TBytes P = RandomBytes(8, 100 + Seed);
            TBlock Plain, Want;
            std::memcpy(Plain.data(), P.data(), 8);
            BF_ecb_encrypt(Plain.data(), Want.data(), &Ref, BF_ENCRYPT);
            EXPECT_EQ(Encipher(Key, Plain), Want) << "key length " << Length;
        }
    }
}

TEST(Blowfish, KeyBytesWrapAndStopAfterSeventyTwo) {
    const TBlock Plain = Hex("0011223344556677");
    struct {
        const char* Name;
        TBytes A, B;
        bool Same;
    } Rows[] = {
        {"1 byte is that byte four times", {0x9C}, {0x9C, 0x9C, 0x9C, 0x9C}, true},
        {"2 bytes wrap inside each word", {0x12, 0xF4}, {0x12, 0xF4, 0x12, 0xF4}, true},
        {"3 bytes cycle over the words",
         {0x12, 0x34, 0xF6},
         {0x12, 0x34, 0xF6, 0x12, 0x34, 0xF6, 0x12, 0x34, 0xF6, 0x12, 0x34, 0xF6},
         true},
        {"different single bytes", {0x9C}, {0x9D}, false},
    };
    for (const auto& R : Rows)
        EXPECT_EQ(Encipher(R.A, Plain) == Encipher(R.B, Plain), R.Same) << R.Name;

    TBytes Long = RandomBytes(90, 7);
    TBytes Other = Long;
    Other[85] ^= 0xFF; // beyond the 72nd byte
    EXPECT_EQ(Encipher(TBytes(Long.begin(), Long.begin() + 72), Plain), Encipher(Long, Plain));
    EXPECT_EQ(Encipher(Other, Plain), Encipher(Long, Plain));
    Other[71] ^= 0xFF; // the 72nd byte still counts
    EXPECT_NE(Encipher(Other, Plain), Encipher(Long, Plain));
    // Word 14 takes bytes 56, 0, 1, 2 from the 57-byte key but 56, 57, 0, 1 from the 58-byte one,
    // so bytes past the 56th still count.
    EXPECT_NE(Encipher(TBytes(Long.begin(), Long.begin() + 57), Plain),
              Encipher(TBytes(Long.begin(), Long.begin() + 58), Plain));
}

TEST(Blowfish, BufferDecryptionIsChainedBlockDecryptionWithUntouchedTail) {
    const TBytes Key = RandomBytes(11, 3);
    const std::uint32_t IVFirst = 0x04030201, IVSecond = 0x08070605;
    const std::uint8_t IV[8] = {1, 2, 3, 4, 5, 6, 7, 8}; // the two words in little-endian order
    TCipherContext C;
    InitCipher(C, Key.data(), static_cast<std::int32_t>(Key.size()), IV);
    for (std::int32_t Length : {-5, 0, 7, 8, 9, 31, 32, 33, 40, 69, 1027}) {
        // For a zero or negative Length the buffer still has four bytes, which shows whether
        // anything was written.
        TBytes Cipher = RandomBytes(Length > 0 ? static_cast<std::size_t>(Length) : 4, 50 + Length);
        TBytes Want = Cipher;
        std::int32_t Blocks = Length > 0 ? Length / 8 : 0;
        for (std::int32_t B = 0; B < Blocks; ++B) {
            // Chaining needs the preceding ciphertext, so the expected text is built in a separate
            // copy. DecryptBuffer works in place and has to keep that block before overwriting it.
            const std::uint8_t* Prev = B == 0 ? IV : Cipher.data() + 8 * (B - 1);
            DecryptBlock(C, Cipher.data() + 8 * B, Want.data() + 8 * B);
            for (int K = 0; K < 8; ++K)
                Want[8 * B + K] ^= Prev[K];
        }
        TBytes Got = Cipher;
        DecryptBuffer(Got.data(), Length, Key.data(), static_cast<std::int32_t>(Key.size()), IVFirst,
                      IVSecond);
        EXPECT_EQ(Got, Want) << "length " << Length;
    }
}

TEST(Blowfish, EncryptionRoundTripsAndTheIVTouchesOnlyTheFirstBlock) {
    const TBytes Key = RandomBytes(57, 9);
    const TBytes Plain = RandomBytes(8 * 21 + 5, 10);
    TBytes Data = Plain;
    EncryptBuffer(Data.data(), static_cast<std::int32_t>(Data.size()), Key.data(), 57, 0x11223344,
                  0x55667788);
    EXPECT_NE(Data, Plain);
    EXPECT_TRUE(std::equal(Data.end() - 5, Data.end(), Plain.end() - 5)); // the tail is stored as it is
    TBytes Swapped = Data;
    DecryptBuffer(Data.data(), static_cast<std::int32_t>(Data.size()), Key.data(), 57, 0x11223344,
                  0x55667788);
    EXPECT_EQ(Data, Plain);
    // The IV is XORed only into the first plaintext block; later blocks depend on the ciphertext
    // before them, which is the same here. Exchanging the two words therefore spoils eight bytes
    // and no more.
    DecryptBuffer(Swapped.data(), static_cast<std::int32_t>(Swapped.size()), Key.data(), 57, 0x55667788,
                  0x11223344);
    EXPECT_FALSE(std::equal(Swapped.begin(), Swapped.begin() + 8, Plain.begin()));
    EXPECT_TRUE(std::equal(Swapped.begin() + 8, Swapped.end(), Plain.begin() + 8));
}

TEST(Blowfish, ContextHoldsOnlyZeroBytesAfterDecryption) {
    const TBytes Key = RandomBytes(16, 4);
    for (std::int32_t Length : {3, 64}) {
        TBytes Data = RandomBytes(64, 5);
        TCipherContext C;
        // The non-zero fill means that zeros found later were written by the call. Length 3 holds
        // no whole block, and the context must be cleared even then.
        std::memset(&C, 0xA5, sizeof C);
        DecryptBuffer(C, Data.data(), Length, Key.data(), 16, 1, 2);
        const auto* Bytes = reinterpret_cast<const std::uint8_t*>(&C);
        EXPECT_TRUE(std::all_of(Bytes, Bytes + sizeof C, [](std::uint8_t B) { return B == 0; })) << Length;
    }
}

TEST(Blowfish, DecryptingInPiecesContinuesTheChain) {
    const TBytes Key = RandomBytes(9, 12);
    const TBytes Cipher = RandomBytes(8 * 50 + 3, 13);
    TBytes Whole = Cipher;
    DecryptBuffer(Whole.data(), static_cast<std::int32_t>(Whole.size()), Key.data(), 9, 0x01020304,
                  0x05060708);
    for (std::int32_t Piece : {8, 24, 40, 64}) {
        TBytes Data = Cipher;
        TCipherContext C;
        const std::uint8_t IV[8] = {4, 3, 2, 1, 8, 7, 6, 5};
        // Set up once per piece size: the context itself has to carry the last ciphertext block
        // from one call to the next.
        InitCipher(C, Key.data(), 9, IV);
        // The 400 bytes are the 50 whole blocks, and each piece is a multiple of 8. The 3 tail
        // bytes are never passed on, which matches DecryptBuffer leaving them as they were.
        for (std::int32_t At = 0; At < 400; At += Piece)
            DecryptBlocks(C, Data.data() + At, std::min(Piece, 400 - At));
        EXPECT_EQ(Data, Whole) << "pieces of " << Piece;
    }
}
