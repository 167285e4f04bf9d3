#include "KeyText.h"

#include <cstddef>
#include <optional>

namespace {

// Windows-1252 bytes 0x80 to 0x9F. The five bytes the code page leaves undefined map to the C1
// control of the same number, as Windows' own conversion does; they are then shown as bytes.
constexpr char16_t Cp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

char32_t FromCp1252(unsigned char Byte) {
    return Byte >= 0x80 && Byte < 0xA0 ? Cp1252High[Byte - 0x80] : Byte;
}

bool IsControl(char32_t CodePoint) {
    return CodePoint < 0x20 || (CodePoint >= 0x7F && CodePoint < 0xA0);
}

void AppendByte(std::string& Out, unsigned char Byte) {
    static constexpr char Hex[] = "0123456789ABCDEF";
    Out += "\\x";
    Out += Hex[Byte >> 4];
    Out += Hex[Byte & 15];
}

void AppendUtf8(std::string& Out, char32_t C) {
    if (C < 0x80) {
        Out += static_cast<char>(C);
    } else if (C < 0x800) {
        Out += static_cast<char>(0xC0 | (C >> 6));
        Out += static_cast<char>(0x80 | (C & 0x3F));
    } else {
        Out += static_cast<char>(0xE0 | (C >> 12));
        Out += static_cast<char>(0x80 | ((C >> 6) & 0x3F));
        Out += static_cast<char>(0x80 | (C & 0x3F));
    }
}

// The length of the well-formed UTF-8 sequence at Bytes[At] (shortest form, no surrogate, at most
// U+10FFFF), and its code point; nothing when it is not one.
std::optional<std::size_t> Utf8Sequence(const std::string& Bytes, std::size_t At, char32_t& CodePoint) {
    const auto Byte = [&](std::size_t i) { return static_cast<unsigned char>(Bytes[i]); };
    const unsigned char Lead = Byte(At);
    std::size_t Length;
    char32_t Min;
    if (Lead < 0x80) {
        CodePoint = Lead;
        return 1;
    } else if ((Lead & 0xE0) == 0xC0) {
        Length = 2, Min = 0x80, CodePoint = Lead & 0x1F;
    } else if ((Lead & 0xF0) == 0xE0) {
        Length = 3, Min = 0x800, CodePoint = Lead & 0x0F;
    } else if ((Lead & 0xF8) == 0xF0) {
        Length = 4, Min = 0x10000, CodePoint = Lead & 0x07;
    } else {
        return std::nullopt;
    }
    if (Bytes.size() - At < Length)
        return std::nullopt;
    for (std::size_t i = 1; i < Length; ++i) {
        if ((Byte(At + i) & 0xC0) != 0x80)
            return std::nullopt;
        CodePoint = (CodePoint << 6) | (Byte(At + i) & 0x3F);
    }
    if (CodePoint < Min || CodePoint > 0x10FFFF || (CodePoint >= 0xD800 && CodePoint < 0xE000))
        return std::nullopt;
    return Length;
}

bool IsUtf8(const std::string& Bytes) {
    char32_t CodePoint;
    for (std::size_t At = 0; At < Bytes.size();) {
        const std::optional<std::size_t> Length = Utf8Sequence(Bytes, At, CodePoint);
        if (!Length)
            return false;
        At += *Length;
    }
    return true;
}

} // namespace

std::string KeyText(const std::string& Bytes) {
    std::string Out;
    Out.reserve(Bytes.size());
    if (IsUtf8(Bytes)) {
        // A control character shows as the bytes of its UTF-8 form; everything else, a byte-order
        // mark at the start included, is part of the key and stays as it is.
        char32_t CodePoint;
        for (std::size_t At = 0; At < Bytes.size();) {
            const std::size_t Length = *Utf8Sequence(Bytes, At, CodePoint);
            if (IsControl(CodePoint)) {
                for (std::size_t i = 0; i < Length; ++i)
                    AppendByte(Out, static_cast<unsigned char>(Bytes[At + i]));
            } else {
                Out.append(Bytes, At, Length);
            }
            At += Length;
        }
        return Out;
    }
    for (const char Byte : Bytes) {
        const char32_t Character = FromCp1252(static_cast<unsigned char>(Byte));
        if (IsControl(Character))
            AppendByte(Out, static_cast<unsigned char>(Byte));
        else
            AppendUtf8(Out, Character);
    }
    return Out;
}
