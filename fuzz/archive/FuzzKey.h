#pragma once
// The cipher key under which the seed archives are enciphered and the fuzz target deciphers.
#include <cstdint>

inline constexpr std::uint8_t FuzzCipherKey[] = {'f', 'u', 'z', 'z', '-', 'k', 'e', 'y', 0x00, 0xFF, 0x80};
inline constexpr int FuzzCipherKeyLength = static_cast<int>(sizeof FuzzCipherKey);
