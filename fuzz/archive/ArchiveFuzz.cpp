// Arbitrary bytes as an archive file: open it, then read every record by its key, with a cipher key
// set so enciphered payloads are deciphered too. Whatever the bytes, the reader must answer without
// crashing, hanging or taking memory out of proportion to the file.
#include "FuzzKey.h"
#include <soundsystem/archive/MorvaneDb.h>
#include <soundsystem/platform/Stream.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

// One scratch file per process, rewritten for every input.
const std::string& ScratchFile() {
    static const std::string name = [] {
        const char* dir = std::getenv("TMPDIR");
        std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/archive-fuzz-XXXXXX";
        const int fd = mkstemp(pattern.data());
        if (fd < 0) {
            std::perror("archive fuzz: scratch file");
            std::abort();
        }
        close(fd);
        static struct TRemove {
            std::string Name;
            ~TRemove() { unlink(Name.c_str()); }
        } remove{pattern};
        return pattern;
    }();
    return name;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    const std::string& name = ScratchFile();
    {
        auto file = TFileStream::Create(name);
        if (!file || !file->WriteBuffer(Data, static_cast<std::int32_t>(Size)))
            std::abort();
    }
    TMVDb db;
    db.SetOpenMode(opReadOnly);
    db.SetFileName(name);
    db.SetCipherKey(FuzzCipherKey, FuzzCipherKeyLength);
    db.EnsureOpen();
    // Each read runs the table again, so the count is taken once; the list may change under it.
    const int count = db.RecordCount();
    for (int i = 0; i < count; ++i) {
        TMemoryStream content;
        if (db.ReadStream(db.RecordKey(i), content) && content.Size() == 0)
            std::abort(); // a record that reads must have content
    }
    return 0;
}
