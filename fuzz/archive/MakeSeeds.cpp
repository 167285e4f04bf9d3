// Writes the seed archives of the archive fuzz target into the folder given as argument: a few small
// archives made by the writer, plain and enciphered, and a few damaged copies of them, so the fuzzer
// starts from files that reach every step of a record read.
#include "FuzzKey.h"
#include <soundsystem/archive/MVDbWriter.h>
#include <soundsystem/platform/Stream.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

std::vector<std::uint8_t> Bytes(const std::string& Text) {
    return {Text.begin(), Text.end()};
}

std::vector<std::uint8_t> Pattern(std::size_t Size, std::uint32_t Seed) {
    std::vector<std::uint8_t> out(Size);
    for (auto& b : out) {
        Seed = Seed * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>((Seed >> 16) & 0x0F); // compressible, not trivially
    }
    return out;
}

TMVDbRecordOptions Options(std::uint16_t RecordType, double TimeStamp, int Level, bool Encrypt) {
    TMVDbRecordOptions o;
    o.RecordType = RecordType;
    o.TimeStamp = TimeStamp;
    o.Level = Level;
    o.Encrypt = Encrypt;
    return o;
}

bool Save(const std::string& Folder, const std::string& Name, const std::vector<std::uint8_t>& Data) {
    auto out = TFileStream::Create(Folder + "/" + Name);
    return out && out->WriteBuffer(Data.data(), static_cast<std::int32_t>(Data.size()));
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s SEED-FOLDER\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    bool ok = true;

    TMVDbWriter empty;
    ok &= Save(folder, "empty.mvdb", empty.Bytes());

    TMVDbWriter plain;
    plain.Add("hello.txt", Bytes("hello, archive"), Options(0, 45000.5, 6, false));
    ok &= Save(folder, "plain.mvdb", plain.Bytes());

    TMVDbWriter mixed;
    mixed.SetCipherKey(FuzzCipherKey, FuzzCipherKeyLength);
    mixed.Add("Sounds\\Boom.WAV", Pattern(300, 1), Options(1, 46000.25, 9, true));
    mixed.Add("music/theme.ogg", Pattern(77, 2), Options(2, 0.0, 0, false));
    mixed.Add("a", Pattern(8, 3), Options(65535, -1.5, 1, true));
    mixed.Add("sounds\\boom.wav", Pattern(5, 4), Options(0, 1.0, 6, false)); // shadowed by the first key
    const std::vector<std::uint8_t> mixedBytes = mixed.Bytes();
    ok &= Save(folder, "mixed.mvdb", mixedBytes);

    // Damaged copies: cut short, and one byte flipped in the middle.
    if (mixedBytes.size() > 24) {
        ok &= Save(folder, "mixed-cut.mvdb", {mixedBytes.begin(), mixedBytes.end() - 7});
        std::vector<std::uint8_t> flipped = mixedBytes;
        flipped[flipped.size() / 2] ^= 0x5A;
        ok &= Save(folder, "mixed-flipped.mvdb", flipped);
    }
    // Records from 4 MiB on are read on several threads. Zeros with a few marks pack them into a
    // file of a few KiB, so the fuzzer reaches that path within its length limit: a record that reads,
    // one enciphered under the target's key, one under another key, and one whose stream breaks off.
    {
        std::vector<std::uint8_t> large(4u << 20, 0);
        for (std::size_t at = 0; at < large.size(); at += 1u << 20)
            large[at] = static_cast<std::uint8_t>(at >> 20) + 1;
        TMVDbWriter plainLarge;
        plainLarge.Add("large.wav", large, Options(0, 1.0, 9, false));
        ok &= Save(folder, "large-plain.mvdb", plainLarge.Bytes());

        TMVDbWriter keyed;
        keyed.SetCipherKey(FuzzCipherKey, FuzzCipherKeyLength);
        keyed.Add("large.ogg", large, Options(0, 1.0, 9, true));
        ok &= Save(folder, "large-enciphered.mvdb", keyed.Bytes());

        const std::uint8_t otherKey[] = {'o', 't', 'h', 'e', 'r'};
        TMVDbWriter wrong;
        wrong.SetCipherKey(otherKey, sizeof otherKey);
        wrong.Add("large.ogg", large, Options(0, 1.0, 9, true));
        ok &= Save(folder, "large-other-key.mvdb", wrong.Bytes());

        TMVDbWriter broken;
        broken.Add("large.wav", large, Options(0, 1.0, 9, false));
        broken.Record(0).Payload[broken.Record(0).Payload.size() / 2] ^= 0xFF;
        ok &= Save(folder, "large-broken.mvdb", broken.Bytes());
    }
    if (!ok)
        std::fprintf(stderr, "%s: cannot write the seeds into %s\n", argv[0], folder.c_str());
    return ok ? 0 : 1;
}
