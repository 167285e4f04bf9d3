/*
 * Computes MD5 digests, either in one call over a buffer or over data handed in pieces. The
 * context carries everything between calls: four chaining words, the message length in bits, and
 * the bytes of a block not yet full. Updates send whole 64-byte blocks through the compression
 * loop and keep the remainder for later. Finishing feeds the padding and the length through the
 * same update path, so that the last block is compressed like the others, then copies the chaining
 * words out. A context must be initialised before its first update, and again after it has been
 * finished.
 */
#include <soundsystem/codec/MorvaneMD5.h>

#include <algorithm>
#include <cstring>

#include <soundsystem/platform/Memory.h>

namespace {

// Message words, the length field and the digest are all moved with memcpy, without swapping
// bytes. MD5 defines them as little-endian, so a big-endian host would produce wrong digests.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the word loads assume a little-endian host");

// N must lie between 1 and 31: a shift by 32 is undefined for a 32-bit value. The steps below use
// 4 to 23.
inline std::uint32_t Rotate(std::uint32_t X, int N) {
    return (X << N) | (X >> (32 - N));
}

// Expands to two statements, so it can't stand as the body of an unbraced if or loop. Only a is
// changed; f is the name of one of the macros below.
#define MD5_STEP(f, a, b, c, d, x, t, s)                                                                     \
    a += f(b, c, d) + (x) + (t);                                                                             \
    a = Rotate(a, s) + b;

// F and G in the forms that need fewest operations; the values are those of the RFC.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_G(x, y, z) (((x) & (z)) + ((y) & ~(z))) // the two terms share no bit, so + equals |
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

// Folds Count consecutive 64-byte blocks into State. The chaining words stay in locals across the
// blocks and are written back once at the end. Blocks needs no alignment, because each block is
// copied into X first.
void Transform(std::uint32_t State[4], const std::uint8_t* Blocks, std::size_t Count) {
    std::uint32_t A = State[0], B = State[1], C = State[2], D = State[3];
    std::uint32_t X[16];
    for (std::size_t N = 0; N < Count; ++N, Blocks += 64) {
        std::memcpy(X, Blocks, 64);
        // The words as they stood before this block, added back after its 64 steps.
        const std::uint32_t A0 = A, B0 = B, C0 = C, D0 = D;

        // Instead of moving values between variables, each step names them in a shifted order: A,
        // D, C, B, then A again. Each step reads the word the one before it has just written, so
        // the steps can't be reordered.
        MD5_STEP(MD5_F, A, B, C, D, X[0], 0xd76aa478, 7)
        MD5_STEP(MD5_F, D, A, B, C, X[1], 0xe8c7b756, 12)
        MD5_STEP(MD5_F, C, D, A, B, X[2], 0x242070db, 17)
        MD5_STEP(MD5_F, B, C, D, A, X[3], 0xc1bdceee, 22)
        MD5_STEP(MD5_F, A, B, C, D, X[4], 0xf57c0faf, 7)
        MD5_STEP(MD5_F, D, A, B, C, X[5], 0x4787c62a, 12)
        MD5_STEP(MD5_F, C, D, A, B, X[6], 0xa8304613, 17)
        MD5_STEP(MD5_F, B, C, D, A, X[7], 0xfd469501, 22)
        MD5_STEP(MD5_F, A, B, C, D, X[8], 0x698098d8, 7)
        MD5_STEP(MD5_F, D, A, B, C, X[9], 0x8b44f7af, 12)
        MD5_STEP(MD5_F, C, D, A, B, X[10], 0xffff5bb1, 17)
        MD5_STEP(MD5_F, B, C, D, A, X[11], 0x895cd7be, 22)
        MD5_STEP(MD5_F, A, B, C, D, X[12], 0x6b901122, 7)
        MD5_STEP(MD5_F, D, A, B, C, X[13], 0xfd987193, 12)
        MD5_STEP(MD5_F, C, D, A, B, X[14], 0xa679438e, 17)
        MD5_STEP(MD5_F, B, C, D, A, X[15], 0x49b40821, 22)

        MD5_STEP(MD5_G, A, B, C, D, X[1], 0xf61e2562, 5)
        MD5_STEP(MD5_G, D, A, B, C, X[6], 0xc040b340, 9)
        MD5_STEP(MD5_G, C, D, A, B, X[11], 0x265e5a51, 14)
        MD5_STEP(MD5_G, B, C, D, A, X[0], 0xe9b6c7aa, 20)
        MD5_STEP(MD5_G, A, B, C, D, X[5], 0xd62f105d, 5)
        MD5_STEP(MD5_G, D, A, B, C, X[10], 0x02441453, 9)
        MD5_STEP(MD5_G, C, D, A, B, X[15], 0xd8a1e681, 14)
        MD5_STEP(MD5_G, B, C, D, A, X[4], 0xe7d3fbc8, 20)
        MD5_STEP(MD5_G, A, B, C, D, X[9], 0x21e1cde6, 5)
        MD5_STEP(MD5_G, D, A, B, C, X[14], 0xc33707d6, 9)
        MD5_STEP(MD5_G, C, D, A, B, X[3], 0xf4d50d87, 14)
        MD5_STEP(MD5_G, B, C, D, A, X[8], 0x455a14ed, 20)
        MD5_STEP(MD5_G, A, B, C, D, X[13], 0xa9e3e905, 5)
        MD5_STEP(MD5_G, D, A, B, C, X[2], 0xfcefa3f8, 9)
        MD5_STEP(MD5_G, C, D, A, B, X[7], 0x676f02d9, 14)
        MD5_STEP(MD5_G, B, C, D, A, X[12], 0x8d2a4c8a, 20)

        MD5_STEP(MD5_H, A, B, C, D, X[5], 0xfffa3942, 4)
        MD5_STEP(MD5_H, D, A, B, C, X[8], 0x8771f681, 11)
        MD5_STEP(MD5_H, C, D, A, B, X[11], 0x6d9d6122, 16)
        MD5_STEP(MD5_H, B, C, D, A, X[14], 0xfde5380c, 23)
        MD5_STEP(MD5_H, A, B, C, D, X[1], 0xa4beea44, 4)
        MD5_STEP(MD5_H, D, A, B, C, X[4], 0x4bdecfa9, 11)
        MD5_STEP(MD5_H, C, D, A, B, X[7], 0xf6bb4b60, 16)
        MD5_STEP(MD5_H, B, C, D, A, X[10], 0xbebfbc70, 23)
        MD5_STEP(MD5_H, A, B, C, D, X[13], 0x289b7ec6, 4)
        MD5_STEP(MD5_H, D, A, B, C, X[0], 0xeaa127fa, 11)
        MD5_STEP(MD5_H, C, D, A, B, X[3], 0xd4ef3085, 16)
        MD5_STEP(MD5_H, B, C, D, A, X[6], 0x04881d05, 23)
        MD5_STEP(MD5_H, A, B, C, D, X[9], 0xd9d4d039, 4)
        MD5_STEP(MD5_H, D, A, B, C, X[12], 0xe6db99e5, 11)
        MD5_STEP(MD5_H, C, D, A, B, X[15], 0x1fa27cf8, 16)
        MD5_STEP(MD5_H, B, C, D, A, X[2], 0xc4ac5665, 23)

        MD5_STEP(MD5_I, A, B, C, D, X[0], 0xf4292244, 6)
        MD5_STEP(MD5_I, D, A, B, C, X[7], 0x432aff97, 10)
        MD5_STEP(MD5_I, C, D, A, B, X[14], 0xab9423a7, 15)
        MD5_STEP(MD5_I, B, C, D, A, X[5], 0xfc93a039, 21)
        MD5_STEP(MD5_I, A, B, C, D, X[12], 0x655b59c3, 6)
        MD5_STEP(MD5_I, D, A, B, C, X[3], 0x8f0ccc92, 10)
        MD5_STEP(MD5_I, C, D, A, B, X[10], 0xffeff47d, 15)
        MD5_STEP(MD5_I, B, C, D, A, X[1], 0x85845dd1, 21)
        MD5_STEP(MD5_I, A, B, C, D, X[8], 0x6fa87e4f, 6)
        MD5_STEP(MD5_I, D, A, B, C, X[15], 0xfe2ce6e0, 10)
        MD5_STEP(MD5_I, C, D, A, B, X[6], 0xa3014314, 15)
        MD5_STEP(MD5_I, B, C, D, A, X[13], 0x4e0811a1, 21)
        MD5_STEP(MD5_I, A, B, C, D, X[4], 0xf7537e82, 6)
        MD5_STEP(MD5_I, D, A, B, C, X[11], 0xbd3af235, 10)
        MD5_STEP(MD5_I, C, D, A, B, X[2], 0x2ad7d2bb, 15)
        MD5_STEP(MD5_I, B, C, D, A, X[9], 0xeb86d391, 21)

        A += A0;
        B += B0;
        C += C0;
        D += D0;
    }
    // X still holds a copy of the last block. One wipe after the loop is enough, since each block
    // overwrites the one before.
    platform::WipeMemory(X, sizeof X);
    State[0] = A;
    State[1] = B;
    State[2] = C;
    State[3] = D;
}

} // namespace

// Block is left unset: with a zero count, no byte of it is read before an update has written it.
void MD5Init(TMD5Context& Context) {
    Context.State[0] = 0x67452301;
    Context.State[1] = 0xefcdab89;
    Context.State[2] = 0x98badcfe;
    Context.State[3] = 0x10325476;
    Context.Count[0] = Context.Count[1] = 0;
}

// Tops up a partly filled Block first, then compresses whole blocks, then stores what is left. On
// return Block holds fewer than 64 pending bytes.
void MD5Update(TMD5Context& Context, const void* Data, std::size_t Length) {
    if (Length == 0)
        return;
    const auto* In = static_cast<const std::uint8_t*>(Data);
    std::uint64_t Bits = (std::uint64_t{Context.Count[1]} << 32) | Context.Count[0];
    // The fill of Block is derived from the bit count rather than stored: after 100 bytes the
    // count is 800 bits, and 100 % 64 gives 36 pending bytes. It has to be read before the count
    // is raised.
    auto Used = static_cast<std::size_t>((Bits / 8) % 64);
    Bits += static_cast<std::uint64_t>(Length) * 8;
    Context.Count[0] = static_cast<std::uint32_t>(Bits);
    Context.Count[1] = static_cast<std::uint32_t>(Bits >> 32);
    if (Used > 0) {
        std::size_t Take = std::min<std::size_t>(64 - Used, Length);
        std::memcpy(Context.Block + Used, In, Take);
        In += Take;
        Length -= Take;
        // The block is still not full, so all the input has been taken.
        if (Used + Take < 64)
            return;
        Transform(Context.State, Context.Block, 1);
    }
    if (Length >= 64) {
        Transform(Context.State, In, Length / 64); // straight from the caller's bytes, no copy
        In += Length / 64 * 64;
        Length %= 64;
    }
    // Block is empty at this point, so the tail goes to its start.
    if (Length > 0)
        std::memcpy(Context.Block, In, Length);
}

void MD5Final(TMD5Context& Context, std::uint8_t DigestBytes[16]) {
    std::uint8_t Lengths[8];
    // Saved before the padding is added, because the updates below raise Count and the trailer
    // must give the length of the message alone.
    std::memcpy(Lengths, Context.Count, 8);
    // The low word suffices: the high word counts multiples of 2^32 bits, which are whole blocks.
    auto Used = static_cast<std::size_t>((Context.Count[0] / 8) % 64);
    // One byte 0x80, then zeros up to 56 modulo 64, then the length in bits.
    static const std::uint8_t Padding[64] = {0x80};
    // With 3 bytes pending, 53 bytes of padding reach 56. With 60 pending the length no longer
    // fits in this block, so 60 bytes run on to 56 in the next one. The amount is from 1 to 64,
    // within the table.
    MD5Update(Context, Padding, Used < 56 ? 56 - Used : 120 - Used);
    // These 8 bytes fill the block exactly, which makes the update compress it and leaves nothing
    // pending.
    MD5Update(Context, Lengths, 8);
    std::memcpy(DigestBytes, Context.State, 16);
    platform::WipeMemory(&Context, sizeof Context);
}

void DigestBuffer(const void* Data, std::int32_t DataLength, std::uint8_t DigestBytes[16]) {
    TMD5Context Context;
    MD5Init(Context);
    // A negative length must be caught before the cast, which would turn it into a huge size.
    MD5Update(Context, Data, DataLength > 0 ? static_cast<std::size_t>(DataLength) : 0);
    MD5Final(Context, DigestBytes);
}
