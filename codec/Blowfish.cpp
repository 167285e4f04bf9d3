/*
 * Deciphers and enciphers byte buffers in place with a 16-round Feistel cipher, chaining 8-byte
 * blocks in CBC mode. The buffer functions form the IV bytes, let InitCipher build the keyed
 * tables in a TCipherContext, run the chained block functions over the data, then wipe the
 * context. InitCipher must come before any block call, because the rounds read the tables it
 * leaves. The tables then stay fixed, while ChainVector moves on with each chained block and so
 * ties the calls together in buffer order.
 */
#include <soundsystem/codec/Blowfish.h>

#include <cstring>

#include <soundsystem/platform/Memory.h>

namespace {

// Copying through memcpy lets P have any alignment. The swap makes the first byte the highest:
// bytes 01 02 03 04 load as 0x01020304.
inline std::uint32_t LoadBig(const std::uint8_t* P) {
    std::uint32_t V;
    std::memcpy(&V, P, 4);
    return __builtin_bswap32(V);
}

inline void StoreBig(std::uint8_t* P, std::uint32_t V) {
    V = __builtin_bswap32(V);
    std::memcpy(P, &V, 4);
}

inline void StoreLittle(std::uint8_t* P, std::uint32_t V) {
    std::memcpy(P, &V, 4);
}

// LoadBig and StoreBig swap unconditionally and StoreLittle never does, so on a big-endian host
// all three would give reversed words.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the word loads assume a little-endian host");

// The sums wrap modulo 2^32, which the cipher relies on. F need not be invertible: decryption
// recomputes the same value and XORs it away.
inline std::uint32_t F(const TCipherContext& C, std::uint32_t X) {
    return ((C.SBoxes[0][X >> 24] + C.SBoxes[1][(X >> 16) & 255]) ^ C.SBoxes[2][(X >> 8) & 255]) +
           C.SBoxes[3][X & 255];
}

// Each pass does two rounds with the roles of L and R exchanged, which saves a swap per round. The
// swap at the end puts the halves in output order.
inline void EncryptWords(const TCipherContext& C, std::uint32_t& L, std::uint32_t& R) {
    const std::uint32_t* P = C.PArray;
    L ^= P[0];
    for (int I = 1; I <= 16; I += 2) {
        R ^= F(C, L) ^ P[I];
        L ^= F(C, R) ^ P[I + 1];
    }
    R ^= P[17];
    std::uint32_t T = L;
    L = R;
    R = T;
}

// The same network with PArray taken from 17 down to 0, which undoes EncryptWords on the same
// tables.
inline void DecryptWords(const TCipherContext& C, std::uint32_t& L, std::uint32_t& R) {
    const std::uint32_t* P = C.PArray;
    L ^= P[17];
    for (int I = 16; I >= 2; I -= 2) {
        R ^= F(C, L) ^ P[I];
        L ^= F(C, R) ^ P[I - 1];
    }
    R ^= P[0];
    std::uint32_t T = L;
    L = R;
    R = T;
}

// Four independent blocks at once: CBC decryption of a block needs only ciphertext, so the four
// dependency chains of table look-ups overlap in the processor. Plain locals keep them in registers.
#define BF_F(x) ((((S0[(x) >> 24] + S1[((x) >> 16) & 255]) ^ S2[((x) >> 8) & 255]) + S3[(x)&255]))
inline void DecryptWords4(const TCipherContext& C, std::uint32_t* L, std::uint32_t* R) {
    const std::uint32_t *S0 = C.SBoxes[0], *S1 = C.SBoxes[1], *S2 = C.SBoxes[2], *S3 = C.SBoxes[3];
    const std::uint32_t* P = C.PArray;
    std::uint32_t L0 = L[0] ^ P[17], L1 = L[1] ^ P[17], L2 = L[2] ^ P[17], L3 = L[3] ^ P[17];
    std::uint32_t R0 = R[0], R1 = R[1], R2 = R[2], R3 = R[3];
    for (int I = 16; I >= 2; I -= 2) {
        const std::uint32_t Even = P[I], Odd = P[I - 1];
        R0 ^= BF_F(L0) ^ Even;
        R1 ^= BF_F(L1) ^ Even;
        R2 ^= BF_F(L2) ^ Even;
        R3 ^= BF_F(L3) ^ Even;
        L0 ^= BF_F(R0) ^ Odd;
        L1 ^= BF_F(R1) ^ Odd;
        L2 ^= BF_F(R2) ^ Odd;
        L3 ^= BF_F(R3) ^ Odd;
    }
    L[0] = L0;
    L[1] = L1;
    L[2] = L2;
    L[3] = L3;
    R[0] = R0 ^ P[0];
    R[1] = R1 ^ P[0];
    R[2] = R2 ^ P[0];
    R[3] = R3 ^ P[0];
}
#undef BF_F

// The cipher later reads these bytes big-endian, so an IVFirst of 0x04030201 is stored as 01 02 03
// 04 and enters the chain as 0x01020304.
void FormIV(std::uint8_t* IV, std::uint32_t IVFirst, std::uint32_t IVSecond) {
    StoreLittle(IV, IVFirst);
    StoreLittle(IV + 4, IVSecond);
}

} // namespace

void InitCipher(TCipherContext& Context, const void* CipherKey, std::int32_t KeyLength, const void* IV) {
    std::memcpy(Context.SBoxes, BlowfishInitialS, sizeof Context.SBoxes);
    std::memcpy(Context.PArray, BlowfishInitialP, sizeof Context.PArray);
    std::memcpy(Context.StartVector, IV, 8);
    std::memcpy(Context.ChainVector, IV, 8);

    if (KeyLength > 0 && CipherKey) {
        const auto* Key = static_cast<const std::uint8_t*>(CipherKey);
        // The key is read cyclically, four bytes per word. With KeyLength 5, Pos runs 0, 4, 3, 2,
        // 1, 0 and so on, and the second word takes key bytes 4, 0, 1, 2.
        std::int32_t Pos = 0;
        for (int I = 0; I < 18; ++I) {
            std::uint32_t K0 = Key[Pos];
            std::uint32_t K1 = Key[(Pos + 1) % KeyLength];
            std::uint32_t K2 = Key[(Pos + 2) % KeyLength];
            std::uint32_t K3 = Key[(Pos + 3) % KeyLength];
            // Twice the three low bytes: the top bit of k1 carries into k0's bits.
            std::uint32_t W = (K0 << 24) + 2u * ((K1 << 16) + (K2 << 8) + K3);
            // Key bytes 01 80 00 00 give W = 0x01000000 + 0x01000000 = 0x02000000, where plain
            // concatenation would give 0x01800000.
            Context.PArray[I] ^= W;
            Pos = (Pos + 4) % KeyLength;
        }
    }

    // L and R carry over from one encryption to the next, through PArray and on into the S-boxes,
    // and each encryption already uses the entries replaced before it. Changing the order, or
    // resetting L and R between the loops, would give different tables.
    std::uint32_t L = 0, R = 0;
    for (int J = 0; J < 9; ++J) {
        EncryptWords(Context, L, R);
        Context.PArray[2 * J] = L;
        Context.PArray[2 * J + 1] = R;
    }
    for (auto& Box : Context.SBoxes)
        for (int M = 0; M < 128; ++M) {
            EncryptWords(Context, L, R);
            Box[2 * M] = L;
            Box[2 * M + 1] = R;
        }
}

void EncryptBlock(const TCipherContext& Context, const void* InBlock, void* OutBlock) {
    const auto* In = static_cast<const std::uint8_t*>(InBlock);
    auto* Out = static_cast<std::uint8_t*>(OutBlock);
    // Both halves are loaded before anything is stored, which is what allows InBlock and OutBlock
    // to coincide.
    std::uint32_t L = LoadBig(In), R = LoadBig(In + 4);
    EncryptWords(Context, L, R);
    StoreBig(Out, L);
    StoreBig(Out + 4, R);
}

void DecryptBlock(const TCipherContext& Context, const void* InBlock, void* OutBlock) {
    const auto* In = static_cast<const std::uint8_t*>(InBlock);
    auto* Out = static_cast<std::uint8_t*>(OutBlock);
    std::uint32_t L = LoadBig(In), R = LoadBig(In + 4);
    DecryptWords(Context, L, R);
    StoreBig(Out, L);
    StoreBig(Out + 4, R);
}

void DecryptChained(TCipherContext& Context, const void* InBlock, void* OutBlock) {
    std::uint8_t Saved[8];
    std::memcpy(Saved, InBlock, 8); // saving the ciphertext first makes decryption in place correct
    DecryptBlock(Context, InBlock, OutBlock);
    auto* Out = static_cast<std::uint8_t*>(OutBlock);
    for (int K = 0; K < 8; ++K)
        Out[K] ^= Context.ChainVector[K];
    // The next block is XORed with this block's ciphertext, not with its plaintext.
    std::memcpy(Context.ChainVector, Saved, 8);
}

void EncryptChained(TCipherContext& Context, const void* InBlock, void* OutBlock) {
    // The XOR goes into a local block, so the input stays unmodified when OutBlock is separate
    // memory.
    std::uint8_t Mixed[8];
    const auto* In = static_cast<const std::uint8_t*>(InBlock);
    for (int K = 0; K < 8; ++K)
        Mixed[K] = In[K] ^ Context.ChainVector[K];
    EncryptBlock(Context, Mixed, OutBlock);
    std::memcpy(Context.ChainVector, OutBlock, 8);
}

void WipeCipher(TCipherContext& Context) {
    platform::WipeMemory(&Context, sizeof Context);
}

void DecryptBlocks(TCipherContext& Context, void* Buffer, std::int32_t Length) {
    // Also catches a negative Length; ChainVector then stays as it was.
    if (Length < 8)
        return;
    std::int32_t Blocks = Length / 8;
    auto* Data = static_cast<std::uint8_t*>(Buffer);
    // Same result as DecryptChained on every block in turn, four blocks per step.
    std::uint32_t ChainL = LoadBig(Context.ChainVector), ChainR = LoadBig(Context.ChainVector + 4);
    // For example, a Length of 44 gives 5 blocks: one step of four, one block through
    // DecryptChained, and 4 bytes untouched.
    std::int32_t B = 0;
    for (; B + 4 <= Blocks; B += 4) {
        std::uint8_t* P = Data + static_cast<std::size_t>(B) * 8;
        // CL and CR keep the ciphertext, since DecryptWords4 overwrites L and R and the stores
        // below overwrite the buffer.
        std::uint32_t L[4], R[4], CL[4], CR[4];
        for (int K = 0; K < 4; ++K) {
            CL[K] = L[K] = LoadBig(P + 8 * K);
            CR[K] = R[K] = LoadBig(P + 8 * K + 4);
        }
        DecryptWords4(Context, L, R);
        // After the rounds the halves come out swapped: R holds the left word.
        StoreBig(P, R[0] ^ ChainL);
        StoreBig(P + 4, L[0] ^ ChainR);
        // Blocks 1 to 3 chain to their neighbour within the group; block 0 above took the last
        // ciphertext of the previous group, or ChainVector at the start.
        for (int K = 1; K < 4; ++K) {
            StoreBig(P + 8 * K, R[K] ^ CL[K - 1]);
            StoreBig(P + 8 * K + 4, L[K] ^ CR[K - 1]);
        }
        ChainL = CL[3];
        ChainR = CR[3];
    }
    // This must precede the tail loop, because DecryptChained reads ChainVector. It also lets a
    // later call continue the chain.
    StoreBig(Context.ChainVector, ChainL);
    StoreBig(Context.ChainVector + 4, ChainR);
    for (; B < Blocks; ++B) {
        std::uint8_t* P = Data + static_cast<std::size_t>(B) * 8;
        DecryptChained(Context, P, P);
    }
}

void DecryptBuffer(TCipherContext& Context, void* Buffer, std::int32_t Length, const void* CipherKey,
                   std::int32_t KeyLength, std::uint32_t IVFirst, std::uint32_t IVSecond) {
    // The context is wiped on this path too, so the caller finds it zeroed whether or not a key
    // was given.
    if (KeyLength < 1 || !CipherKey) {
        WipeCipher(Context);
        return;
    }
    std::uint8_t IV[8];
    FormIV(IV, IVFirst, IVSecond);
    InitCipher(Context, CipherKey, KeyLength, IV);
    // InitCipher has copied the IV into Context, so the local bytes are no longer needed.
    platform::WipeMemory(IV, sizeof IV);

    DecryptBlocks(Context, Buffer, Length);
    WipeCipher(Context);
}

void DecryptBuffer(void* Buffer, std::int32_t Length, const void* CipherKey, std::int32_t KeyLength,
                   std::uint32_t IVFirst, std::uint32_t IVSecond) {
    // Needs no initialisation or wipe here: the overload fills it before use and zeroes it on both
    // of its paths.
    TCipherContext Context;
    DecryptBuffer(Context, Buffer, Length, CipherKey, KeyLength, IVFirst, IVSecond);
}

void EncryptBuffer(void* Buffer, std::int32_t Length, const void* CipherKey, std::int32_t KeyLength,
                   std::uint32_t IVFirst, std::uint32_t IVSecond) {
    // Returns before a context exists, so there is nothing to wipe and the buffer keeps its
    // plaintext.
    if (KeyLength < 1 || !CipherKey)
        return;
    TCipherContext Context;
    std::uint8_t IV[8];
    FormIV(IV, IVFirst, IVSecond);
    InitCipher(Context, CipherKey, KeyLength, IV);
    platform::WipeMemory(IV, sizeof IV);
    auto* Data = static_cast<std::uint8_t*>(Buffer);
    // Blocks go one at a time because each needs the ciphertext of the one before, so the
    // four-block step of DecryptBlocks has no counterpart here. A Length below 8 runs no pass.
    for (std::int32_t B = 0; B < Length / 8; ++B)
        EncryptChained(Context, Data + static_cast<std::size_t>(B) * 8,
                       Data + static_cast<std::size_t>(B) * 8);
    WipeCipher(Context);
}
