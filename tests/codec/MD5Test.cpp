/*
 * Checks the MD5 code against the RFC's test suite, against OpenSSL on random data, and against
 * itself when the input is fed in pieces. Digest and Hex turn one call of DigestBuffer into text
 * for comparison, while the last test drives a context through MD5Init, any number of MD5Update
 * calls and MD5Final, in that order.
 */
#include <soundsystem/codec/MorvaneMD5.h>

#include <gtest/gtest.h>
#include <openssl/md5.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

std::string Hex(const std::uint8_t* D) {
    // Two digits for each of 16 bytes plus the terminator; each snprintf overwrites the terminator
    // left by the one before.
    char Out[33];
    for (int I = 0; I < 16; ++I)
        std::snprintf(Out + 2 * I, 3, "%02x", D[I]);
    return Out;
}

std::string Digest(const void* Data, std::size_t Size) {
    std::uint8_t D[16];
    DigestBuffer(Data, static_cast<std::int32_t>(Size), D);
    return Hex(D);
}

} // namespace

TEST(MD5, TestSuiteOfTheRfc) {
    struct {
        const char* Message;
        const char* Want;
    } Rows[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& R : Rows)
        EXPECT_EQ(Digest(R.Message, std::strlen(R.Message)), R.Want) << '"' << R.Message << '"';
}

TEST(MD5, PaddingBoundariesAndLongInputsMatchAReference) {
    std::mt19937 Gen(1);
    std::vector<std::uint8_t> Data(300000);
    for (auto& B : Data)
        B = static_cast<std::uint8_t>(Gen());
    // Padding adds one byte and an 8-byte length, so 55 bytes just fill a 64-byte block and 56
    // need a second one; 119 and 120 repeat that one block later.
    for (std::size_t Length : {1u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u, 299999u}) {
        std::uint8_t Want[16];
        MD5(Data.data(), Length, Want);
        EXPECT_EQ(Digest(Data.data(), Length), Hex(Want)) << "length " << Length;
    }
}

TEST(MD5, PiecesGiveTheDigestOfTheWhole) {
    std::mt19937 Gen(2);
    std::vector<std::uint8_t> Data(5000);
    for (auto& B : Data)
        B = static_cast<std::uint8_t>(Gen());
    const std::string Whole = Digest(Data.data(), Data.size());
    for (std::size_t Step : {1u, 7u, 63u, 64u, 65u, 1000u}) {
        TMD5Context C;
        MD5Init(C);
        for (std::size_t At = 0; At < Data.size(); At += Step)
            MD5Update(C, Data.data() + At, std::min(Step, Data.size() - At));
        std::uint8_t D[16];
        MD5Final(C, D);
        EXPECT_EQ(Hex(D), Whole) << "pieces of " << Step;
        // MD5Final must leave no trace of the message in the context, so all its bytes are
        // expected to be zero.
        const auto* Bytes = reinterpret_cast<const std::uint8_t*>(&C);
        EXPECT_TRUE(std::all_of(Bytes, Bytes + sizeof C, [](std::uint8_t B) { return B == 0; }));
    }
}
