#include "KeyText.h"

#include <QStringDecoder>

namespace {

// Windows-1252 bytes 0x80 to 0x9F. The five bytes the code page leaves undefined map to the C1
// control of the same number, as Windows' own conversion does; they are then shown as bytes.
constexpr char16_t Cp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

char16_t FromCp1252(unsigned char Byte) {
    return Byte >= 0x80 && Byte < 0xA0 ? Cp1252High[Byte - 0x80] : static_cast<char16_t>(Byte);
}

bool IsControl(char32_t CodePoint) {
    return CodePoint < 0x20 || (CodePoint >= 0x7F && CodePoint < 0xA0);
}

void AppendBytes(QString& Out, const QByteArray& Bytes) {
    for (const char Byte : Bytes)
        Out += QStringLiteral("\\x") + QString::number(static_cast<unsigned char>(Byte), 16)
                                           .rightJustified(2, QLatin1Char('0'))
                                           .toUpper();
}

} // namespace

QString KeyText(const std::string& Bytes) {
    const QByteArray Raw(Bytes.data(), static_cast<qsizetype>(Bytes.size()));
    // A byte-order mark at the start is part of the key, not a hint to drop.
    QStringDecoder Utf8(QStringConverter::Utf8,
                        QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
    const QString Decoded = Utf8.decode(Raw);
    QString Out;
    Out.reserve(Decoded.size());
    if (!Utf8.hasError()) {
        // A control character shows as the bytes of its UTF-8 form. Every control is one UTF-16
        // unit, and no unit of a surrogate pair is one, so the text is walked unit by unit.
        for (const QChar Unit : Decoded) {
            if (IsControl(Unit.unicode()))
                AppendBytes(Out, QString(Unit).toUtf8());
            else
                Out += Unit;
        }
        return Out;
    }
    for (const char Byte : Bytes) {
        const char16_t Character = FromCp1252(static_cast<unsigned char>(Byte));
        if (IsControl(Character))
            AppendBytes(Out, QByteArray(1, Byte));
        else
            Out += QChar(Character);
    }
    return Out;
}
