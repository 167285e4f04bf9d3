#pragma once
// Blowfish in CBC mode over records, with this system's own key schedule.
//
// The block cipher and its initial tables are the published ones; the key words are formed as
// W = k0 * 2^24 + 2 * (k1 * 2^16 + k2 * 2^8 + k3) (mod 2^32), so archives written under this
// schedule decrypt only with it. Blocks are 8 bytes read as two big-endian halves. Only whole blocks
// are processed: the last Length mod 8 bytes of a buffer are left as they are.

#include <soundsystem/SoundSystemVersion.h>

#include <cstdint>

struct TCipherContext {
    std::uint8_t StartVector[8];
    std::uint8_t ChainVector[8];
    std::uint32_t SBoxes[4][256];
    std::uint32_t PArray[18];
};

// The standard initial tables: the hexadecimal fraction of pi.
extern const std::uint32_t BlowfishInitialP[18];
extern const std::uint32_t BlowfishInitialS[4][256];

// Fills Context: initial tables, both vectors from the 8 bytes at IV, then the key schedule over
// KeyLength bytes of CipherKey (bytes from the 73rd on never count). A KeyLength of 0 or less reads
// no key byte and leaves the tables unkeyed.
void InitCipher(TCipherContext& Context, const void* CipherKey, std::int32_t KeyLength, const void* IV);
// One block each; InBlock and OutBlock may be the same memory.
void EncryptBlock(const TCipherContext& Context, const void* InBlock, void* OutBlock);
void DecryptBlock(const TCipherContext& Context, const void* InBlock, void* OutBlock);
// One CBC step; updates ChainVector.
void DecryptChained(TCipherContext& Context, const void* InBlock, void* OutBlock);
void EncryptChained(TCipherContext& Context, const void* InBlock, void* OutBlock);
// CBC decryption of the Length div 8 whole blocks of Buffer in place, continuing the chain in
// ChainVector, so a buffer may be deciphered in consecutive pieces of whole blocks.
void DecryptBlocks(TCipherContext& Context, void* Buffer, std::int32_t Length);
// Overwrites the whole context with zero bytes, in a way the optimiser keeps.
void WipeCipher(TCipherContext& Context);

// Deciphers every whole block of Buffer in place. The IV is the four bytes of IVFirst in
// little-endian order followed by those of IVSecond, so a caller holding 8 stored IV bytes passes
// them read as two little-endian words. With KeyLength below 1 the buffer is left unchanged.
void DecryptBuffer(void* Buffer, std::int32_t Length, const void* CipherKey, std::int32_t KeyLength,
                   std::uint32_t IVFirst, std::uint32_t IVSecond);
// The same with a context of the caller's; it holds only zero bytes afterwards.
void DecryptBuffer(TCipherContext& Context, void* Buffer, std::int32_t Length, const void* CipherKey,
                   std::int32_t KeyLength, std::uint32_t IVFirst, std::uint32_t IVSecond);
// The matching encryption, for writers of archives.
void EncryptBuffer(void* Buffer, std::int32_t Length, const void* CipherKey, std::int32_t KeyLength,
                   std::uint32_t IVFirst, std::uint32_t IVSecond);
