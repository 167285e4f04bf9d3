// mvdb: makes, lists, extracts and verifies archives.
//
// Exit status: 0 when everything asked for was done, 1 when an archive or a record could not be
// read, written or verified, 2 for a usage error (including an unusable key file).

#include "ExtractPath.h"
#include "Progress.h"
#include "Text.h"

#include "codec/Blowfish.h"
#include "archive/MVDbWriter.h"
#include "codec/MorvaneData.h"
#include "archive/MorvaneDb.h"
#include "codec/MorvaneMD5.h"
#include "platform/Stream.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int ExitOk = 0;
constexpr int ExitFailed = 1;
constexpr int ExitUsage = 2;
constexpr std::size_t MaxKeyBytes = 57;

// A usage problem found after parsing (a key file that is no key); exit status 2.
struct EUsage {
    std::string Text;
};

void Error(const std::string& Archive, const std::string& Text) {
    std::fprintf(stderr, "mvdb: %s: %s\n", DisplayText(Archive).c_str(), Text.c_str());
}

std::string RecordMessage(const std::string& Archive, const std::string& Key, const std::string& Text) {
    return "mvdb: " + DisplayText(Archive) + ": " + DisplayText(Key) + ": " + Text;
}

// The cipher key's bytes, wiped when it goes.
class TKey {
public:
    TKey() = default;
    TKey(const TKey&) = delete;
    TKey& operator=(const TKey&) = delete;
    ~TKey() { explicit_bzero(FBytes, sizeof FBytes); }
    bool Empty() const { return FLength == 0; }
    const std::uint8_t* Bytes() const { return FBytes; }
    int Length() const { return static_cast<int>(FLength); }

    // Reads a key file: its raw bytes are the key, 1 to 57 of them.
    void Load(const std::string& FileName) {
        std::uint8_t buffer[MaxKeyBytes + 1];
        const int fd = open(FileName.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            throw EUsage{"key file " + DisplayText(FileName) + ": " + std::strerror(errno)};
        std::size_t length = 0;
        bool failed = false;
        while (length < sizeof buffer) {
            const ssize_t n = read(fd, buffer + length, sizeof buffer - length);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                failed = true;
            if (n <= 0)
                break;
            length += static_cast<std::size_t>(n);
        }
        const int error = errno;
        close(fd);
        if (!failed && length >= 1 && length <= MaxKeyBytes)
            std::memcpy(FBytes, buffer, length);
        explicit_bzero(buffer, sizeof buffer);
        if (failed)
            throw EUsage{"key file " + DisplayText(FileName) + ": " + std::strerror(error)};
        if (length < 1 || length > MaxKeyBytes)
            throw EUsage{"key file " + DisplayText(FileName) + ": a key is 1 to 57 bytes, the file holds " +
                         (length > MaxKeyBytes ? std::string("more") : std::string("none"))};
        FLength = length;
    }

private:
    std::uint8_t FBytes[MaxKeyBytes]{};
    std::size_t FLength = 0;
};

// An archive opened for reading only: a missing file stays missing.
std::unique_ptr<TMVDb> OpenArchive(const std::string& Archive, const TKey& Key, std::string& Reason) {
    auto db = std::make_unique<TMVDb>();
    db->SetOpenMode(opReadOnly);
    db->SetFileName(Archive);
    if (!Key.Empty())
        db->SetCipherKey(Key.Bytes(), Key.Length());
    bool opened = false;
    try {
        opened = db->EnsureOpen();
    } catch (const std::exception& e) {
        Reason = std::string("cannot be read: ") + e.what();
        return nullptr;
    }
    if (!opened) {
        struct stat st;
        if (stat(Archive.c_str(), &st) != 0)
            Reason = std::string("cannot be opened: ") + std::strerror(errno);
        else if (S_ISDIR(st.st_mode))
            Reason = "is a folder, not an archive";
        else
            Reason = "is no readable archive (its header, table or record headers are damaged or cut short)";
        return nullptr;
    }
    return db;
}

std::uint64_t FileSize(const std::string& Name) {
    struct stat st;
    return stat(Name.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Why a record did not read: the reader says only that it failed, so the steps are retraced on the
// record's descriptor to name the first that does not hold.
std::string WhyUnreadable(TMVDb& Db, const std::string& Archive, const std::string& Key, const TKey& Cipher) {
    const int index = Db.IndexOf(Key);
    if (index < 0)
        return Db.RecordCount() == 0 ? "no such record (or the table cannot be read)" : "no such record";
    const TRecordInfo info = Db.Records()[static_cast<std::size_t>(index)];
    const std::uint64_t fileSize = FileSize(Archive);
    const std::uint64_t end = std::uint64_t{info.Offset} + 44 + info.PackedSize;
    if (end > fileSize)
        return "the payload reaches past the end of the file";
    if (info.UnpackedSize == 0)
        return "the record is empty (unpacked size 0)";
    const bool deciphered = info.Encrypted && !Cipher.Empty();
    const std::string keyHint = deciphered ? " (wrong key?)" : "";
    if (info.Encrypted && Cipher.Empty())
        return "the record is enciphered; give its key with --key-file";
    // A payload can grow by at most about 1032 to 1 when inflated.
    if (std::uint64_t{info.UnpackedSize} > std::uint64_t{info.PackedSize} * 1032)
        return "the unpacked size " + std::to_string(info.UnpackedSize) + " cannot come from " +
               std::to_string(info.PackedSize) + " packed bytes";
    if (info.Offset >= 0x80000000u || info.PackedSize >= 0x80000000u || info.UnpackedSize >= 0x80000000u)
        return "offsets and sizes of 2 GiB or more are not supported";

    auto file = TFileStream::OpenRead(Archive);
    std::vector<std::uint8_t> payload(info.PackedSize);
    if (!file || !file->SetPosition(std::int64_t{info.Offset} + 44) ||
        !file->ReadBuffer(payload.data(), static_cast<std::int32_t>(payload.size())))
        return "the payload cannot be read";
    file.reset();
    if (deciphered) {
        // The vector's stored bytes, taken as two little-endian words.
        const auto le = [](const std::uint8_t* p) {
            return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
                   std::uint32_t{p[3]} << 24;
        };
        DecryptBuffer(payload.data(), static_cast<std::int32_t>(payload.size()), Cipher.Bytes(),
                      Cipher.Length(), le(info.InitVector), le(info.InitVector + 4));
    }
    std::vector<std::uint8_t> content(info.UnpackedSize);
    const std::int32_t produced = DecompressToBuffer(
        payload.data(), content.data(), static_cast<std::int32_t>(payload.size()), info.UnpackedSize);
    if (produced == 0)
        return "the payload does not inflate" + keyHint;
    if (static_cast<std::uint32_t>(produced) != info.UnpackedSize)
        return "the payload inflates to " +
               std::string(static_cast<std::uint32_t>(produced) > info.UnpackedSize
                               ? "more than"
                               : std::to_string(produced) + " bytes, not") +
               " the stored " + std::to_string(info.UnpackedSize) + " bytes" + keyHint;
    std::uint8_t digest[16];
    DigestBuffer(content.data(), static_cast<std::int32_t>(content.size()), digest);
    if (std::memcmp(digest, info.Digest, 16) != 0)
        return "the content does not match its MD5 digest" + keyHint;
    return "the record cannot be read";
}

// The reader finds a record by its key, so a record whose key an earlier one has too (apart from
// ASCII case) cannot be reached: reading it would give the earlier record's content. Returns why,
// or an empty text when the record at Index is the one its key finds.
std::string HiddenReason(const TMVDb& Db, const std::string& Key, std::size_t Index) {
    const int first = Db.IndexOf(Key);
    if (first >= 0 && static_cast<std::size_t>(first) < Index)
        return "hidden by record " + std::to_string(first) + " under the same key";
    return {};
}

// Reads one record through the reader. On failure Reason says why.
bool ReadRecordContent(TMVDb& Db, const std::string& Archive, const std::string& Key, const TKey& Cipher,
                       TMemoryStream& Content, std::string& Reason) {
    bool ok = false;
    try {
        ok = Db.ReadStream(Key, Content);
    } catch (const std::exception& e) {
        Reason = std::string("cannot be read: ") + e.what();
        return false;
    }
    if (!ok) {
        try {
            Reason = WhyUnreadable(Db, Archive, Key, Cipher);
        } catch (const std::exception& e) {
            Reason = std::string("cannot be read: ") + e.what();
        }
    }
    return ok;
}

// ---- create ----------------------------------------------------------------------------------------

struct TSourceFile {
    std::string Name;
    std::uint64_t Size = 0;
};

// Reads a whole file and its modification time.
bool ReadWholeFile(const std::string& Name, std::vector<std::uint8_t>& Bytes, std::timespec& ModifiedAt,
                   std::string& Reason) {
    const int fd = open(Name.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        Reason = std::strerror(errno);
        if (fd >= 0)
            close(fd);
        return false;
    }
    ModifiedAt = st.st_mtim;
    Bytes.clear();
    std::uint8_t chunk[1 << 16];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            Reason = std::strerror(errno);
            close(fd);
            return false;
        }
        if (n == 0)
            break;
        Bytes.insert(Bytes.end(), chunk, chunk + n);
        if (Bytes.size() >= 0x80000000u) {
            Reason = "a record holds less than 2 GiB";
            close(fd);
            return false;
        }
    }
    close(fd);
    return true;
}

int Create(const std::string& Archive, const std::vector<std::string>& Files, const TKey& Cipher, int Level) {
    std::vector<TSourceFile> sources;
    std::uint64_t totalBytes = 0;
    for (const auto& name : Files) {
        struct stat st;
        if (stat(name.c_str(), &st) != 0) {
            Error(Archive, DisplayText(name) + ": " + std::strerror(errno));
            return ExitFailed;
        }
        if (!S_ISREG(st.st_mode)) {
            Error(Archive, DisplayText(name) + ": not a regular file");
            return ExitFailed;
        }
        if (st.st_size >= 0x80000000LL) {
            Error(Archive, DisplayText(name) + ": a record holds less than 2 GiB");
            return ExitFailed;
        }
        sources.push_back({name, static_cast<std::uint64_t>(st.st_size)});
        totalBytes += static_cast<std::uint64_t>(st.st_size);
    }
    // Keys are found without regard to ASCII case, so of two that differ only in case the second
    // could never be read.
    {
        std::vector<std::pair<std::string, std::size_t>> folded;
        for (std::size_t i = 0; i < Files.size(); ++i) {
            std::string f = Files[i];
            for (char& c : f)
                if (c >= 'A' && c <= 'Z')
                    c = static_cast<char>(c - 'A' + 'a');
            folded.emplace_back(std::move(f), i);
        }
        std::sort(folded.begin(), folded.end());
        for (std::size_t i = 1; i < folded.size(); ++i)
            if (folded[i].first == folded[i - 1].first) {
                Error(Archive, DisplayText(Files[folded[i].second]) +
                                   ": given twice (keys are found without regard to case)");
                return ExitFailed;
            }
    }

    TMVDbWriter writer;
    if (!Cipher.Empty())
        writer.SetCipherKey(Cipher.Bytes(), Cipher.Length());
    TProgress progress("create", sources.size(), totalBytes);
    std::uint64_t done = 0;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const std::string& name = sources[i].Name;
        progress.Step(i + 1, DisplayText(name), done);
        std::vector<std::uint8_t> bytes;
        std::timespec modifiedAt{};
        std::string reason;
        if (!ReadWholeFile(name, bytes, modifiedAt, reason)) {
            progress.Message("mvdb: " + DisplayText(Archive) + ": " + DisplayText(name) + ": " + reason);
            return ExitFailed;
        }
        done += sources[i].Size;
        TMVDbRecordOptions options;
        options.Encrypt = !Cipher.Empty();
        options.TimeStamp = TimeStampFromFileTime(modifiedAt);
        options.Level = Level;
        writer.Add(name, bytes, options);
    }
    progress.Step(sources.size(), "writing " + DisplayText(Archive), totalBytes);

    // Written beside the archive and renamed over it, so a failed run leaves an older archive as it was.
    std::string temp = Archive + ".XXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0) {
        progress.Message("mvdb: " + DisplayText(Archive) + ": cannot be written: " + std::strerror(errno));
        return ExitFailed;
    }
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    close(fd);
    if (!writer.Save(temp)) {
        unlink(temp.c_str());
        progress.Message("mvdb: " + DisplayText(Archive) + ": cannot be written");
        return ExitFailed;
    }
    if (rename(temp.c_str(), Archive.c_str()) != 0) {
        progress.Message("mvdb: " + DisplayText(Archive) + ": cannot be written: " + std::strerror(errno));
        unlink(temp.c_str());
        return ExitFailed;
    }
    return ExitOk;
}

// ---- list ------------------------------------------------------------------------------------------

int List(const std::string& Archive, bool Json) {
    TKey none;
    std::string reason;
    auto db = OpenArchive(Archive, none, reason);
    if (!db) {
        Error(Archive, reason);
        return ExitFailed;
    }
    const auto& records = db->Records();
    if (Json) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (std::size_t i = 0; i < records.size(); ++i) {
            const TRecordInfo& r = records[i];
            nlohmann::ordered_json item = {{"index", i},
                                           {"key", r.Key},
                                           {"unpacked_size", r.UnpackedSize},
                                           {"packed_size", r.PackedSize},
                                           {"encrypted", r.Encrypted},
                                           {"record_type", r.RecordType}};
            // JSON text is Unicode: a key of other bytes is given in hex as well.
            if (!IsUtf8(r.Key)) {
                std::string hex;
                for (unsigned char c : r.Key) {
                    char h[3];
                    std::snprintf(h, sizeof h, "%02x", c);
                    hex += h;
                }
                item["key_hex"] = hex;
            }
            if (std::isfinite(r.TimeStamp))
                item["time_stamp"] = r.TimeStamp;
            else
                item["time_stamp"] = nullptr;
            const std::string date = FormatTimeStamp(r.TimeStamp);
            item["date"] = date.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(date);
            list.push_back(std::move(item));
        }
        nlohmann::ordered_json doc = {{"archive", Archive}, {"records", std::move(list)}};
        std::puts(doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
        return ExitOk;
    }
    std::vector<std::string> keys;
    std::size_t width = 3;
    for (const auto& r : records) {
        keys.push_back(DisplayText(r.Key));
        width = std::max(width, keys.back().size());
    }
    std::printf("%5s  %-*s  %10s  %10s  %-10s  %5s  %s\n", "index", static_cast<int>(width), "key",
                "unpacked", "packed", "cipher", "type", "time stamp");
    for (std::size_t i = 0; i < records.size(); ++i) {
        const TRecordInfo& r = records[i];
        std::string date = FormatTimeStamp(r.TimeStamp);
        if (date.empty()) {
            char raw[40];
            std::snprintf(raw, sizeof raw, "(%g)", r.TimeStamp);
            date = raw;
        }
        std::printf("%5zu  %-*s  %10u  %10u  %-10s  %5u  %s\n", i, static_cast<int>(width), keys[i].c_str(),
                    static_cast<unsigned>(r.UnpackedSize), static_cast<unsigned>(r.PackedSize),
                    r.Encrypted ? "enciphered" : "plain", static_cast<unsigned>(r.RecordType), date.c_str());
    }
    return ExitOk;
}

// ---- extract ---------------------------------------------------------------------------------------

bool WriteFd(int Fd, const std::uint8_t* Data, std::size_t Size) {
    while (Size > 0) {
        const ssize_t n = write(Fd, Data, Size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        Data += n;
        Size -= static_cast<std::size_t>(n);
    }
    return true;
}

int Extract(const std::string& Archive, const std::string& Key, const std::optional<std::string>& Out,
            const TKey& Cipher) {
    std::string reason;
    auto db = OpenArchive(Archive, Cipher, reason);
    if (!db) {
        Error(Archive, reason);
        return ExitFailed;
    }
    TMemoryStream content;
    if (!ReadRecordContent(*db, Archive, Key, Cipher, content, reason)) {
        std::fprintf(stderr, "%s\n", RecordMessage(Archive, Key, reason).c_str());
        return ExitFailed;
    }
    const auto size = static_cast<std::size_t>(content.Size());
    if (!Out || *Out == "-") {
        if (!WriteFd(STDOUT_FILENO, content.Memory(), size)) {
            std::fprintf(
                stderr, "%s\n",
                RecordMessage(Archive, Key, std::string("cannot write the content: ") + std::strerror(errno))
                    .c_str());
            return ExitFailed;
        }
        return ExitOk;
    }
    const int fd = open(Out->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    const bool written = fd >= 0 && WriteFd(fd, content.Memory(), size);
    const int error = errno;
    if (fd >= 0 && close(fd) != 0 && written) {
        std::fprintf(
            stderr, "%s\n",
            RecordMessage(Archive, Key, "cannot write " + DisplayText(*Out) + ": " + std::strerror(errno))
                .c_str());
        return ExitFailed;
    }
    if (!written) {
        std::fprintf(
            stderr, "%s\n",
            RecordMessage(Archive, Key, "cannot write " + DisplayText(*Out) + ": " + std::strerror(error))
                .c_str());
        return ExitFailed;
    }
    return ExitOk;
}

int ExtractAll(const std::string& Archive, const std::string& Dir, const TKey& Cipher) {
    std::string reason;
    auto db = OpenArchive(Archive, Cipher, reason);
    if (!db) {
        Error(Archive, reason);
        return ExitFailed;
    }
    std::error_code ec;
    std::filesystem::create_directories(Dir, ec);
    const int dirFd = open(Dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        Error(Archive, "cannot use the folder " + DisplayText(Dir) + ": " + std::strerror(errno));
        return ExitFailed;
    }
    // Keys are taken from the list read at the start; each read runs the table again, so an archive
    // that changes meanwhile is read as it then stands.
    std::vector<std::string> keys;
    for (int i = 0; i < db->RecordCount(); ++i)
        keys.push_back(db->RecordKey(i));
    TProgress progress("extract", keys.size(), 0);
    int failed = 0;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::string& key = keys[i];
        progress.Step(i + 1, DisplayText(key), 0);
        std::vector<std::string> parts;
        if (!KeyToRelativePath(key, parts, reason)) {
            progress.Message(RecordMessage(Archive, key, "refused: " + reason));
            ++failed;
            continue;
        }
        TMemoryStream content;
        reason = HiddenReason(*db, key, i);
        if (!reason.empty() || !ReadRecordContent(*db, Archive, key, Cipher, content, reason)) {
            progress.Message(RecordMessage(Archive, key, reason));
            ++failed;
            continue;
        }
        if (!WriteBelow(dirFd, parts, content.Memory(), static_cast<std::size_t>(content.Size()), reason)) {
            progress.Message(RecordMessage(Archive, key, reason));
            ++failed;
        }
    }
    close(dirFd);
    return failed == 0 ? ExitOk : ExitFailed;
}

// ---- verify ----------------------------------------------------------------------------------------

int Verify(const std::string& Archive, const TKey& Cipher) {
    std::string reason;
    auto db = OpenArchive(Archive, Cipher, reason);
    if (!db) {
        Error(Archive, reason);
        return ExitFailed;
    }
    std::vector<TRecordInfo> records = db->Records();
    std::uint64_t totalBytes = 0;
    for (const auto& r : records)
        totalBytes += r.PackedSize;
    TProgress progress("verify", records.size(), totalBytes);
    // The OK and FAILED lines share the screen with the read-out when both go to the terminal.
    const bool stdoutIsTerminal = isatty(STDOUT_FILENO) == 1;
    std::uint64_t done = 0;
    std::size_t failed = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const std::string& key = records[i].Key;
        progress.Step(i + 1, DisplayText(key), done);
        done += records[i].PackedSize;
        reason = HiddenReason(*db, key, i);
        TMemoryStream content;
        const bool ok = reason.empty() && ReadRecordContent(*db, Archive, key, Cipher, content, reason);
        if (stdoutIsTerminal)
            progress.Clear();
        if (ok) {
            std::printf("OK      %s\n", DisplayText(key).c_str());
        } else {
            ++failed;
            std::printf("FAILED  %s: %s\n", DisplayText(key).c_str(), reason.c_str());
            std::fflush(stdout);
            progress.Message(RecordMessage(Archive, key, reason));
        }
    }
    std::fflush(stdout);
    if (failed > 0) {
        progress.Message("mvdb: " + DisplayText(Archive) + ": " + std::to_string(failed) + " of " +
                         std::to_string(records.size()) + " records failed");
        return ExitFailed;
    }
    return ExitOk;
}

} // namespace

int main(int argc, char** argv) {
    CLI::App app{"mvdb: makes, lists, extracts and verifies MVDb archives", "mvdb"};
    app.require_subcommand(1);
    app.fallthrough(false);

    std::string archive, key, dir, keyFile;
    std::optional<std::string> out;
    std::vector<std::string> files;
    int level = 6;
    bool json = false;

    auto* create = app.add_subcommand("create", "make a new archive of FILEs, each under its path as key");
    create->add_option("ARCHIVE", archive, "the archive to write")->required();
    create->add_option("FILE", files, "files to store")->required();
    create->add_option("--key-file", keyFile,
                       "encipher every record under the key in this file (1 to 57 bytes)");
    create->add_option("--level", level, "compression level, 0 (none) to 9 (best)")
        ->check(CLI::Range(0, 9))
        ->capture_default_str();

    auto* list = app.add_subcommand("list", "show the records of an archive");
    list->add_option("ARCHIVE", archive, "the archive to read")->required();
    list->add_flag("--json", json, "print JSON");

    auto* extract = app.add_subcommand("extract", "write one record's content to OUT or standard output");
    extract->add_option("ARCHIVE", archive, "the archive to read")->required();
    extract->add_option("KEY", key, "the record's key")->required();
    extract->add_option("-o,--output", out, "file to write (default: standard output)");
    extract->add_option("--key-file", keyFile, "decipher with the key in this file");

    auto* extractAll = app.add_subcommand("extract-all", "write every record into DIR");
    extractAll->add_option("ARCHIVE", archive, "the archive to read")->required();
    extractAll->add_option("DIR", dir, "the folder to write into")->required();
    extractAll->add_option("--key-file", keyFile, "decipher with the key in this file");

    auto* verify = app.add_subcommand("verify", "read and check every record");
    verify->add_option("ARCHIVE", archive, "the archive to read")->required();
    verify->add_option("--key-file", keyFile, "decipher with the key in this file");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::fputs(app.help().c_str(), stdout);
        return ExitOk;
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0)
            return app.exit(e);
        std::fprintf(stderr, "mvdb: %s\nRun 'mvdb --help' for usage.\n", e.what());
        return ExitUsage;
    }

    try {
        TKey cipher;
        if (!keyFile.empty())
            cipher.Load(keyFile);
        if (create->parsed())
            return Create(archive, files, cipher, level);
        if (list->parsed())
            return List(archive, json);
        if (extract->parsed())
            return Extract(archive, key, out, cipher);
        if (extractAll->parsed())
            return ExtractAll(archive, dir, cipher);
        return Verify(archive, cipher);
    } catch (const EUsage& e) {
        std::fprintf(stderr, "mvdb: %s\n", e.Text.c_str());
        return ExitUsage;
    } catch (const std::exception& e) {
        Error(archive, e.what());
        return ExitFailed;
    }
}
