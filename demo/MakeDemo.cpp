// Writes the demo archive:  make-demo OUTPUT KEYFILE
// KEYFILE holds the key of the enciphered record: its bytes as they stand, 1 to 57 of them, as the
// archive tool reads a key file.
#include "DemoSounds.h"

#include <soundsystem/archive/MVDbWriter.h>

#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace {

std::string ReadKey(const char* FileName) {
    std::ifstream In(FileName, std::ios::binary);
    if (!In)
        throw std::runtime_error(std::string("cannot read the key file ") + FileName);
    std::string Key((std::istreambuf_iterator<char>(In)), {});
    if (Key.empty() || Key.size() > 57)
        throw std::runtime_error(std::string("the key in ") + FileName + " must have 1 to 57 bytes");
    return Key;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s OUTPUT KEYFILE\n", argv[0]);
        return 2;
    }
    try {
        std::string Key = ReadKey(argv[2]);
        TMVDbWriter Writer;
        Writer.SetCipherKey(Key.data(), static_cast<std::int32_t>(Key.size()));
        Writer.SetLevel(9);
        std::fill(Key.begin(), Key.end(), '\0');

        std::uint64_t IV = 0x0123456789abcdefULL; // fixed, like the noise seeds: nothing is left to chance
        for (const TDemoRecord& R : MakeDemoRecords()) {
            TMVDbRecordOptions Options;
            Options.Encrypt = R.Enciphered;
            Options.IV = IV++;
            Options.TimeStamp = 46023.5; // 2026-01-01 12:00, in days since 1899-12-30
            Writer.Add(R.Key, R.Content, Options);
        }
        if (!Writer.Save(argv[1])) {
            std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
            return 1;
        }
    } catch (const std::exception& E) {
        std::fprintf(stderr, "%s: %s\n", argv[0], E.what());
        return 1;
    }
    return 0;
}
