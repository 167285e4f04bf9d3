// The archive tool run as a process, on archives made by the writer and by the tool itself.
#include <soundsystem/archive/MVDbWriter.h>
#include <soundsystem/archive/MorvaneDb.h>
#include "RunProgram.h"
#include "TempDir.h"
#include "tests/common/Portable.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>
#if !defined(_WIN32)
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

// Runs the tool in a child process and returns its exit code and both output streams. Args and
// Options come by value, so the program name and the TZ entry go into copies and a caller can use
// one inDir for many runs. With TZ=UTC the dates the tool prints and the file times it restores
// can be compared with fixed values, whatever zone the machine is in.
TRunResult Mvdb(std::vector<std::string> Args, TRunOptions Options = {}) {
    Args.insert(Args.begin(), MVDB_PROGRAM);
    Options.Env.push_back("TZ=UTC");
    return RunProgram(Args, Options);
}

// TimeStamp counts days, with 25569 as 1970-01-01, and its fraction is the time of day; 0 means no
// time was given. Level is the packing level, from 0 (stored) to 9.
TMVDbRecordOptions Options(std::uint16_t RecordType, double TimeStamp, int Level, bool Encrypt) {
    TMVDbRecordOptions o;
    o.RecordType = RecordType;
    o.TimeStamp = TimeStamp;
    o.Level = Level;
    o.Encrypt = Encrypt;
    return o;
}

// Sixteen bytes, which fits the 1 to 57 that a key may have. The same text is handed to the
// writer, written to key files and searched for in error output, so all three must come from this
// one constant.
const std::string CipherKey = "0123456789abcdef";

// An archive of a few records written by the writer, two of them enciphered under CipherKey.
void WriteSampleArchive(const std::string& Name) {
    TMVDbWriter writer;
    writer.SetCipherKey(reinterpret_cast<const std::uint8_t*>(CipherKey.data()),
                        static_cast<int>(CipherKey.size()));
    // The tests count on these three records in this order: verify output is compared line by
    // line, the mixed case and the backslash are matched by differently spelled names, and the one
    // plain record is what still passes when no key is given.
    writer.Add("plain.wav", "RIFF plain content", Options(4, 45000.5, 6, false));
    writer.Add("Secret.OGG", std::string(3000, 's'), Options(3, 46000.25, 9, true));
    writer.Add("dir\\other.bin", "other", Options(0, 0.0, 1, true));
    // A failed ASSERT in a helper returns from the helper only. The calling test goes on, and its
    // own checks then fail on the archive.
    ASSERT_TRUE(writer.Save(Name));
}

// Sets a file's modification time to the given UTC seconds.
void SetModified(const std::string& Name, std::time_t Seconds) {
#if !defined(_WIN32)
    const timespec times[2] = {{Seconds, 0}, {Seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, Name.c_str(), times, 0), 0);
#else
    std::error_code error;
    fs::last_write_time(Name, std::chrono::file_clock::from_sys(std::chrono::system_clock::from_time_t(Seconds)), error);
    ASSERT_FALSE(error) << error.message();
#endif
}

// A file's modification time in UTC seconds, -1 when it cannot be read.
long long ModifiedSeconds(const std::string& Name) {
#if !defined(_WIN32)
    struct stat st {};
    return stat(Name.c_str(), &st) == 0 ? static_cast<long long>(st.st_mtim.tv_sec) : -1;
#else
    std::error_code error;
    const auto time = fs::last_write_time(Name, error);
    if (error)
        return -1;
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::file_clock::to_sys(time).time_since_epoch()).count();
#endif
}

// Two files go through create, both forms of list, and extract to standard output and to a file.
// Each step reads the archive the first one made, so the ASSERTs stop the test where the chain
// breaks.
TEST(Mvdb, CreateListExtractRoundTrip) {
    TTempDir dir;
    WriteFile(dir / "a.wav", "first file");
    // 100000 bytes and the three of "end" give the 100003 that both listings must show. The tail
    // also makes a cut-off extraction visible.
    WriteFile(dir / "b.txt", std::string(100000, 'b') + "end");
    SetModified(dir / "a.wav", 1700000000); // 2023-11-14 22:13:20 UTC
    const std::string archive = dir / "x.MVDb";

    // Keys are the paths as given: relative to the working folder here.
    TRunOptions inDir;
    inDir.WorkDir = dir.Path().string();
    TRunResult r = Mvdb({"create", archive, "a.wav", "b.txt", "--level", "9"}, inDir);
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    // Standard error is no terminal here, so even the progress read-out stays away.
    EXPECT_EQ(r.Err, "");

    r = Mvdb({"list", archive});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_NE(r.Out.find("a.wav"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("2023-11-14 22:13:20"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("100003"), std::string::npos) << r.Out;
    EXPECT_EQ(r.Out.find("enciphered"), std::string::npos) << r.Out;

    r = Mvdb({"list", archive, "--json"});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    const auto doc = nlohmann::json::parse(r.Out);
    ASSERT_EQ(doc["records"].size(), 2u);
    // Records are listed in the order the files were given, so index 0 is a.wav.
    const auto& a = doc["records"][0];
    EXPECT_EQ(a["index"], 0);
    EXPECT_EQ(a["key"], "a.wav");
    EXPECT_EQ(a["unpacked_size"], 10);
    EXPECT_EQ(a["encrypted"], false);
    EXPECT_EQ(a["record_type"], 0);
    EXPECT_EQ(a["date"], "2023-11-14 22:13:20");
    // 1700000000 / 86400 is about 19675.9259 days since 1970, which added to 25569 gives about
    // 45244.9259. The tolerance of 1e-9 days is below a tenth of a millisecond, yet far wider than
    // the rounding of a double of this size.
    EXPECT_NEAR(a["time_stamp"].get<double>(), 25569.0 + 1700000000.0 / 86400.0, 1e-9);
    const auto& b = doc["records"][1];
    EXPECT_EQ(b["key"], "b.txt");
    EXPECT_EQ(b["unpacked_size"], 100003);
    EXPECT_LT(b["packed_size"].get<int>(), 1000); // level 9 packs a run of one byte tightly

    r = Mvdb({"extract", archive, "B.TXT"}); // keys are found without regard to case
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    // Without -o the record goes to standard output byte for byte, with nothing added around it.
    EXPECT_EQ(r.Out, ReadFile(dir / "b.txt"));
    r = Mvdb({"extract", archive, "a.wav", "-o", dir / "out.wav"});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    // With -o the content goes to the file alone.
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(ReadFile(dir / "out.wav"), "first file");
}

// Creates an archive under a key, then checks that listing works without that key while extraction
// needs it, and that the two ways to fail can be told apart by their message.
TEST(Mvdb, EncipheredRecordsNeedTheirKey) {
    TTempDir dir;
    WriteFile(dir / "key", CipherKey);
    WriteFile(dir / "wrong", "not the key");
    WriteFile(dir / "song.wav", "enciphered song");
    const std::string archive = dir / "e.MVDb";
    TRunOptions inDir;
    inDir.WorkDir = dir.Path().string();
    ASSERT_EQ(Mvdb({"create", archive, "--key-file", dir / "key", "song.wav"}, inDir).ExitCode, 0);

    // No key file is passed: the keys and the enciphered mark can be read without one, and only
    // the content is closed.
    TRunResult r = Mvdb({"list", archive});
    EXPECT_NE(r.Out.find("enciphered"), std::string::npos) << r.Out;

    r = Mvdb({"extract", archive, "song.wav", "--key-file", dir / "key"});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(r.Out, "enciphered song");

    // KeyArgs is appended to the extract command; Reason is the part of the message that tells
    // this failure from the other.
    struct TCase {
        std::vector<std::string> KeyArgs;
        std::string Reason;
    };
    // With no key at all the message points to the option that supplies one; with a key that does
    // not fit it says so.
    for (const TCase& c : {TCase{{}, "--key-file"}, TCase{{"--key-file", dir / "wrong"}, "wrong key"}}) {
        std::vector<std::string> args = {"extract", archive, "song.wav"};
        args.insert(args.end(), c.KeyArgs.begin(), c.KeyArgs.end());
        r = Mvdb(args);
        EXPECT_EQ(r.ExitCode, 1);
        // Nothing may reach standard output before the record has proved readable, or a pipe would
        // be fed undeciphered bytes.
        EXPECT_EQ(r.Out, "");
        // The message must name both the archive and the record, since a command can cover many
        // records.
        EXPECT_NE(r.Err.find(archive), std::string::npos) << r.Err;
        EXPECT_NE(r.Err.find("song.wav"), std::string::npos) << r.Err;
        EXPECT_NE(r.Err.find(c.Reason), std::string::npos) << r.Err;
        // The key never shows.
        EXPECT_EQ(r.Err.find(CipherKey), std::string::npos);
    }
}

// Separates a file that cannot be a key from a key that merely does not fit. The sample archive
// has enciphered records, so a usable but foreign key makes verify fail with 1 rather than pass.
TEST(Mvdb, KeyFileHoldsOneTo57Bytes) {
    TTempDir dir;
    const std::string archive = dir / "k.MVDb";
    WriteSampleArchive(archive);
    struct TCase {
        std::size_t Size;
        int Exit;
    };
    // 0 and 58 lie just outside the range, 1 and 57 are its ends, and 4096 is far beyond it. A
    // long file is therefore refused, not cut down to its first 57 bytes.
    for (const TCase& c : {TCase{0, 2}, TCase{1, 1}, TCase{57, 1}, TCase{58, 2}, TCase{4096, 2}}) {
        WriteFile(dir / "key", std::string(c.Size, 'k'));
        // A usable key that is not the archive's: the enciphered records fail (1); a file that is no key is
        // a usage error (2).
        const TRunResult r = Mvdb({"verify", archive, "--key-file", dir / "key"});
        EXPECT_EQ(r.ExitCode, c.Exit) << c.Size << " bytes: " << r.Err;
        if (c.Exit == 2) {
            EXPECT_NE(r.Err.find("1 to 57"), std::string::npos) << r.Err;
        }
    }
    // A key file that cannot be read counts as a usage error too, and the message must name it.
    const TRunResult r = Mvdb({"verify", archive, "--key-file", dir / "missing"});
    EXPECT_EQ(r.ExitCode, 2);
    EXPECT_NE(r.Err.find("missing"), std::string::npos) << r.Err;
}

// Exit code 2 is kept for command lines the tool cannot act on, while 1 means that the work itself
// failed. The archive is a good one, so it cannot be the cause of any of these failures.
TEST(Mvdb, UsageErrorsExitWithTwo) {
    TTempDir dir;
    const std::string archive = dir / "u.MVDb";
    WriteSampleArchive(archive);
    // Each entry breaks one rule: no command, an unknown one, a missing operand, a level above 9
    // or an unknown option. In the level case the file x does not exist either; the result is
    // still 2 and not 1, so the command line is judged before the files.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate", archive},
        {"create", archive},
        {"create", archive, "x", "--level", "10"},
        {"list"},
        {"list", archive, "--bogus"},
        {"extract", archive},
        {"extract-all", archive},
        {"verify"},
    };
    for (const auto& args : cases) {
        const TRunResult r = Mvdb(args);
        EXPECT_EQ(r.ExitCode, 2) << ::testing::PrintToString(args) << "\n" << r.Err;
        EXPECT_NE(r.Err, "") << ::testing::PrintToString(args);
    }
    // Asking for help is no error, unlike giving no command at all.
    EXPECT_EQ(Mvdb({"--help"}).ExitCode, 0);
}

// Every command that only reads is tried on every kind of unreadable archive: absent, too short,
// damaged, and a folder. These are failures of the work, so the code is 1, and the path must be in
// the message.
TEST(Mvdb, UnreadableArchivesExitWithOne) {
    TTempDir dir;
    WriteFile(dir / "short", "MVDb");
    WriteFile(dir / "garbage", "MVDb\xff\xff\xff\x0f\x0c\0\0\0 and not much more");
    fs::create_directory(dir / "folder");
    for (const std::string name : {"missing", "short", "garbage", "folder"}) {
        // The extract key and the output folder are only there to make the command lines complete;
        // the archive must fail before either matters.
        for (const std::vector<std::string>& args : {std::vector<std::string>{"list", dir / name},
                                                     {"verify", dir / name},
                                                     {"extract", dir / name, "k"},
                                                     {"extract-all", dir / name, dir / "out"}}) {
            const TRunResult r = Mvdb(args);
            EXPECT_EQ(r.ExitCode, 1) << name << " " << args[0];
            EXPECT_NE(r.Err.find(dir / name), std::string::npos) << r.Err;
        }
    }
    // Reading never makes an archive.
    EXPECT_FALSE(fs::exists(dir / "missing"));

    const std::string archive = dir / "s.MVDb";
    WriteSampleArchive(archive);
    // Here the archive is good and only the key is absent. The code is the same 1, so the message
    // has to name the key and say what is wrong with it.
    const TRunResult r = Mvdb({"extract", archive, "absent.wav"});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_NE(r.Err.find("absent.wav"), std::string::npos) << r.Err;
    EXPECT_NE(r.Err.find("no such record"), std::string::npos) << r.Err;
}

TEST(Mvdb, CreateFailsCleanly) {
    TTempDir dir;
    WriteFile(dir / "a.wav", "a");
    WriteFile(dir / "A.WAV", "A");
    WriteFile(dir / "empty.wav", "");
    fs::create_directories(dir / "sub");
    WriteFile(dir / "sub/a.wav", "sub a");
#if !defined(_WIN32)
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    // Sparse: its size alone says it cannot be a record, and nothing of it is read.
    {
        const int fd = open((dir / "huge.wav").c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 0x80000000LL), 0);
        close(fd);
    }
#else
    // Windows has no FIFOs; the file is extended as ftruncate extends it.
    WriteFile(dir / "huge.wav", "");
    fs::resize_file(dir / "huge.wav", 0x80000000LL);
#endif
    const std::string archive = dir / "c.MVDb";
    WriteSampleArchive(archive);
    const std::string before = ReadFile(archive);
    struct TCase {
        std::vector<std::string> Files;
        std::string Message;
    };
    for (const TCase& c : {
             TCase{{"a.wav", "missing.wav"}, "missing.wav: No such file"},
             TCase{{"a.wav", "A.WAV"}, "A.WAV: given twice"},
             TCase{{"a.wav", "./a.wav"}, "./a.wav: given twice"},
             TCase{{"sub/a.wav", "--strip-components", "1", "a.wav"}, "a.wav: refused: the path has no more"},
             TCase{{"a.wav", "../" + dir.Path().filename().string() + "/a.wav"}, "refused: the key would climb out"},
#if !defined(_WIN32)
             TCase{{"fifo"}, "not a regular file"},
#endif
             TCase{{"empty.wav"}, "empty file"},
             TCase{{"a.wav", "huge.wav"}, "huge.wav: a record holds less than 2 GiB"},
         }) {
        std::vector<std::string> args = {"create", archive};
        args.insert(args.end(), c.Files.begin(), c.Files.end());
        TRunOptions inDir;
        inDir.WorkDir = dir.Path().string();
        const TRunResult r = Mvdb(args, inDir);
        EXPECT_EQ(r.ExitCode, 1);
        EXPECT_NE(r.Err.find(c.Message), std::string::npos) << r.Err;
        // A failed create leaves the old archive as it was.
        EXPECT_EQ(ReadFile(archive), before);
    }
}

// The plain listing must be harmless to a terminal and still show readable names, while the JSON
// listing must give the key back exactly.
TEST(Mvdb, ControlCharactersInKeysAreShownEscaped) {
    TTempDir dir;
    const std::string archive = dir / "ctl.MVDb";
    TMVDbWriter writer;
    // The first key holds an escape sequence that clears a terminal and a line break that could
    // fake a second row. The second is valid UTF-8 and must come through unchanged. The third has
    // the lone byte E9, which is not valid UTF-8.
    writer.Add("evil\x1b[2J\nname.wav", "x", Options(0, 1.0, 6, false));
    writer.Add("caf\xc3\xa9.wav", "y", Options(0, 1.0, 6, false));
    writer.Add("latin1-\xe9.wav", "z", Options(0, 1.0, 6, false));
    ASSERT_TRUE(writer.Save(archive));
    TRunResult r = Mvdb({"list", archive});
    ASSERT_EQ(r.ExitCode, 0);
    // No raw escape byte at all may be in the listing; the next check shows that it was written
    // out as \x1B and not just dropped.
    EXPECT_EQ(r.Out.find('\x1b'), std::string::npos);
    EXPECT_NE(r.Out.find("evil\\x1B[2J\\x0Aname.wav"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("caf\xc3\xa9.wav"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("latin1-\\xE9.wav"), std::string::npos) << r.Out;

    r = Mvdb({"list", archive, "--json"});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    const auto doc = nlohmann::json::parse(r.Out);
    // JSON has its own escapes for control characters, so parsing yields the original bytes and no
    // hex form is needed.
    EXPECT_EQ(doc["records"][0]["key"], "evil\x1b[2J\nname.wav");
    EXPECT_EQ(doc["records"][1]["key"], "caf\xc3\xa9.wav");
    EXPECT_FALSE(doc["records"][1].contains("key_hex"));
    // A JSON string cannot hold the lone E9, so the exact key is given in hex: twelve bytes, two
    // digits each, with e9 as the eighth between "latin1-" and ".wav".
    EXPECT_EQ(doc["records"][2]["key_hex"], "6c6174696e312de92e776176");
}

TEST(Mvdb, ExtractAllKeepsEveryKeyInsideTheFolder) {
    TTempDir dir;
    const std::string archive = dir / "paths.MVDb";
    struct TCase {
        std::string Key;
        std::string Path; // where it lands below DIR, or empty when it is refused
    };
    const std::vector<TCase> cases = {
        {"plain.wav", "plain.wav"},
        {"sub/deeper/a.wav", "sub/deeper/a.wav"},
        {"win\\style\\b.wav", "win/style/b.wav"},
        {"./dot/./c.wav", "dot/c.wav"},
        {"up/../inside.wav", "inside.wav"},
        {"/etc/abs.wav", ""},
        {"\\root.wav", ""},
        {"\\\\server\\share\\unc.wav", ""},
        {"C:drive.wav", ""},
        {"c:\\windows\\drive2.wav", ""},
        {"../climb.wav", ""},
        {"..", ""},
        {"a/../../climb2.wav", ""},
        {"a\\..\\..\\climb3.wav", ""},
        {"sub\\..\\..\\..\\climb4.wav", ""},
        {"", ""},
        {"dir/.", ""},
        {"dir\\", ""},
        {"dir/sub/..", ""},
    };
    TMVDbWriter writer;
    for (std::size_t i = 0; i < cases.size(); ++i)
        writer.Add(cases[i].Key, "content " + std::to_string(i), Options(0, 1.0, 6, false));
    ASSERT_TRUE(writer.Save(archive));

    const std::string out = dir / "nest/out";
    const TRunResult r = Mvdb({"extract-all", archive, out});
    EXPECT_EQ(r.ExitCode, 1) << r.Err;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const TCase& c = cases[i];
        if (c.Path.empty()) {
            EXPECT_NE(r.Err.find("refused"), std::string::npos);
            EXPECT_NE(r.Err.find(": " + c.Key + ": refused"), std::string::npos) << "key " << c.Key << "\n"
                                                                                 << r.Err;
        } else {
            EXPECT_EQ(ReadFile(out + "/" + c.Path), "content " + std::to_string(i)) << "key " << c.Key;
        }
    }
    // Nothing landed anywhere but in the folder: the only entries around it are the archive and its parent.
    std::vector<std::string> outside;
    for (const auto& e : fs::recursive_directory_iterator(dir.Path()))
        // (make_preferred: on Windows the walk names the folders with "\\", out has a "/")
        if (e.path().string().rfind(fs::path(out).make_preferred().string(), 0) != 0)
            outside.push_back(e.path().lexically_relative(dir.Path()).string());
    std::sort(outside.begin(), outside.end());
    EXPECT_EQ(outside, (std::vector<std::string>{"nest", "paths.MVDb"}));
    for (const auto& e : fs::directory_iterator(fs::path("/")))
        EXPECT_NE(e.path().filename(), "climb.wav");
}

TEST(Mvdb, ExtractAllFollowsNoLinkOutOfTheFolder) {
    SKIP_ON_WINDOWS("the test makes symbolic links, which the C++ library cannot make there");
#if !defined(_WIN32)
    TTempDir dir;
    const std::string archive = dir / "links.MVDb";
    TMVDbWriter writer;
    writer.Add("through/evil.wav", "through a link", Options(0, 1.0, 6, false));
    writer.Add("target.wav", "over a link", Options(0, 1.0, 6, false));
    writer.Add("good.wav", "good", Options(0, 1.0, 6, false));
    ASSERT_TRUE(writer.Save(archive));

    fs::create_directories(dir / "elsewhere");
    WriteFile(dir / "elsewhere/target.wav", "precious");
    fs::create_directories(dir / "out");
    fs::create_directory_symlink(dir / "elsewhere", dir / "out/through");
    fs::create_symlink(dir / "elsewhere/target.wav", dir / "out/target.wav");

    const TRunResult r = Mvdb({"extract-all", archive, dir / "out"});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_NE(r.Err.find("through/evil.wav"), std::string::npos) << r.Err;
    EXPECT_FALSE(fs::exists(dir / "elsewhere/evil.wav"));
    // The link at the final name is replaced by the record's file; what it pointed at is untouched.
    EXPECT_EQ(ReadFile(dir / "elsewhere/target.wav"), "precious");
    EXPECT_FALSE(fs::is_symlink(dir / "out/target.wav"));
    EXPECT_EQ(ReadFile(dir / "out/target.wav"), "over a link");
    EXPECT_EQ(ReadFile(dir / "out/good.wav"), "good");
#endif
}

// Flips one byte in the middle of the payload of the record with the given key.
void DamagePayload(const std::string& Archive, const std::string& Key) {
    // The reader is used just to find where the record lies; the change is then made on the raw
    // bytes of the file.
    TMVDb db;
    db.SetOpenMode(opReadOnly);
    db.SetFileName(Archive);
    ASSERT_TRUE(db.EnsureOpen());
    // at() throws for an index outside the table, so a key that is not found ends the test instead
    // of damaging some other place.
    const TRecordInfo& info = db.Records().at(static_cast<std::size_t>(db.IndexOf(Key)));
    std::string bytes = ReadFile(Archive);
    // The payload is taken to start 44 bytes after the record's offset. With a packed size of 30
    // the byte at offset + 59 changes. XOR with a mask that is not zero changes the byte whatever
    // it was, and the file keeps its length, so the table and the other records stay as they were.
    bytes.at(info.Offset + 44 + info.PackedSize / 2) ^= 0x55;
    WriteFile(Archive, bytes);
}

// Runs verify on one archive with the right key, with none, with a wrong one, and finally after
// damage. The damage has to come last, because the earlier runs expect every record to be intact.
TEST(Mvdb, VerifyReportsEachRecord) {
    TTempDir dir;
    WriteFile(dir / "key", CipherKey);
    WriteFile(dir / "wrong", "wrong");
    const std::string archive = dir / "v.MVDb";
    WriteSampleArchive(archive);

    TRunResult r = Mvdb({"verify", archive, "--key-file", dir / "key"});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    // OK is padded to the eight columns of "FAILED  ", so the keys line up. The order is that of
    // the table.
    EXPECT_EQ(r.Out, "OK      plain.wav\nOK      Secret.OGG\nOK      dir\\other.bin\n");
    EXPECT_EQ(r.Err, "");

    // Without the key, or with a wrong one, the enciphered records fail and the plain one passes.
    for (const std::vector<std::string>& keyArgs :
         {std::vector<std::string>{}, {"--key-file", dir / "wrong"}}) {
        std::vector<std::string> args = {"verify", archive};
        args.insert(args.end(), keyArgs.begin(), keyArgs.end());
        r = Mvdb(args);
        EXPECT_EQ(r.ExitCode, 1);
        EXPECT_NE(r.Out.find("OK      plain.wav\n"), std::string::npos) << r.Out;
        EXPECT_NE(r.Out.find("FAILED  Secret.OGG: "), std::string::npos) << r.Out;
        EXPECT_NE(r.Out.find("FAILED  dir\\other.bin: "), std::string::npos) << r.Out;
        // The results are on standard output, and the reasons are repeated on standard error with
        // the archive's name in front, for callers that keep only that stream.
        EXPECT_NE(r.Err.find(archive + ": Secret.OGG: "), std::string::npos) << r.Err;
    }

    // From here the right key is given, so a failure can only come from the changed byte. The
    // record after the damaged one must still pass: verify goes on after a failure.
    DamagePayload(archive, "Secret.OGG");
    r = Mvdb({"verify", archive, "--key-file", dir / "key"});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_NE(r.Out.find("OK      plain.wav\n"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("FAILED  Secret.OGG: "), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("OK      dir\\other.bin\n"), std::string::npos) << r.Out;
    EXPECT_NE(r.Err.find(archive + ": Secret.OGG: "), std::string::npos) << r.Err;
    EXPECT_NE(r.Err.find("1 of 3 records failed"), std::string::npos) << r.Err;
}

TEST(Mvdb, RecordsHiddenByAnEarlierKeyAreNamedNotMistaken) {
    TTempDir dir;
    const std::string archive = dir / "dup.MVDb";
    TMVDbWriter writer;
    writer.Add("Same.wav", "first", Options(0, 1.0, 6, false));
    writer.Add("same.WAV", "second", Options(0, 1.0, 6, false));
    ASSERT_TRUE(writer.Save(archive));
    const TRunResult r = Mvdb({"verify", archive});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_NE(r.Out.find("OK      Same.wav\n"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("FAILED  same.WAV: hidden by record 0"), std::string::npos) << r.Out;

    // Reading by key would give the first record's content under the second name.
    const TRunResult all = Mvdb({"extract-all", archive, dir / "out"});
    EXPECT_EQ(all.ExitCode, 1);
    EXPECT_NE(all.Err.find("same.WAV: hidden by record 0"), std::string::npos) << all.Err;
    EXPECT_EQ(ReadFile(dir / "out/Same.wav"), "first");
#if !defined(_WIN32) // Windows' file names are blind to case: same.WAV is Same.wav there, checked above
    EXPECT_FALSE(fs::exists(dir / "out/same.WAV"));
#endif
}

TEST(Mvdb, ProgressShowsOnATerminalOnly) {
    SKIP_ON_WINDOWS("standard error on a pseudo-terminal");
#if !defined(_WIN32)
    TTempDir dir;
    std::vector<std::string> args = {"create", dir / "p.MVDb"};
    for (int i = 0; i < 3; ++i) {
        const std::string name = std::string("f").append(std::to_string(i));
        WriteFile(dir / name, std::string(1000, static_cast<char>('a' + i)));
        args.push_back(name);
    }
    TRunOptions inDir;
    inDir.WorkDir = dir.Path().string();
    TRunResult r = Mvdb(args, inDir);
    ASSERT_EQ(r.ExitCode, 0);
    EXPECT_EQ(r.Err, "");

    TRunOptions terminal = inDir;
    terminal.ErrOnTerminal = true;
    r = Mvdb(args, terminal);
    ASSERT_EQ(r.ExitCode, 0);
    EXPECT_NE(r.Err.find("create 1/3"), std::string::npos) << r.Err;
    // The read-out is cleared at the end, leaving the terminal's line empty.
    EXPECT_EQ(r.Err.substr(r.Err.size() - 4), "\r\x1b[K");
    r = Mvdb({"verify", dir / "p.MVDb"}, terminal);
    ASSERT_EQ(r.ExitCode, 0);
    EXPECT_NE(r.Err.find("verify 3/3"), std::string::npos) << r.Err;
    // -q: no read-out even on a terminal.
    r = Mvdb({"-q", "verify", dir / "p.MVDb"}, terminal);
    ASSERT_EQ(r.ExitCode, 0);
    EXPECT_EQ(r.Err, "");
#endif
}

// The keys of an archive, in table order, as the reader gives them.
std::vector<std::string> KeysOf(const std::string& Archive) {
    TMVDb db;
    db.SetOpenMode(opReadOnly);
    db.SetFileName(Archive);
    std::vector<std::string> keys;
    // An archive that does not open gives an empty list, which then fails the caller's comparison.
    if (db.EnsureOpen())
        for (const auto& r : db.Records())
            keys.push_back(r.Key);
    return keys;
}

// The content of one record, read by the reader; empty when it does not read.
std::string ContentOf(const std::string& Archive, const std::string& Key, const std::string& Cipher = "") {
    TMVDb db;
    db.SetOpenMode(opReadOnly);
    db.SetFileName(Archive);
    // With no key given none is set, so an enciphered record does not read. The tests use this to
    // show that a record really is enciphered.
    if (!Cipher.empty())
        db.SetCipherKey(Cipher.data(), static_cast<std::int32_t>(Cipher.size()));
    TMemoryStream content;
    // A failure to open and a failure to read both give an empty string, the same as an empty
    // record would, so a test can take empty for unreadable only if it stored some content.
    if (!db.EnsureOpen() || !db.ReadStream(Key, content))
        return {};
    // The length is passed explicitly, so zero bytes in the content do not end the string early.
    return std::string(reinterpret_cast<const char*>(content.Memory()), static_cast<std::size_t>(content.Size()));
}

// Files other than the named ones in a folder (a temporary file left behind shows here).
[[maybe_unused]] std::vector<std::string> Entries(const fs::path& Folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(Folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(Mvdb, CreateMakesKeysThatExtractionTakesBack) {
    SKIP_ON_WINDOWS("the tree holds symbolic links and a FIFO");
#if !defined(_WIN32)
    TTempDir dir;
    fs::create_directories(dir / "assets/sounds/deep");
    fs::create_directories(dir / "assets/empty");
    WriteFile(dir / "assets/sounds/b.wav", "b");
    WriteFile(dir / "assets/sounds/a.wav", "a");
    WriteFile(dir / "assets/sounds/deep/c.ogg", "c");
    WriteFile(dir / "top.wav", "top");
    fs::create_symlink(dir / "top.wav", dir / "assets/sounds/link.wav");
    fs::create_directory_symlink(dir / "assets", dir / "assets/sounds/loop");
    ASSERT_EQ(mkfifo((dir / "assets/sounds/pipe").c_str(), 0600), 0);
    TRunOptions inDir;
    inDir.WorkDir = dir.Path().string();

    struct TCase {
        std::vector<std::string> Args;
        std::string Input; // standard input
        std::vector<std::string> Keys;
        std::vector<std::string> Notices; // each on standard error exactly once
    };
    const std::string abs = dir / "top.wav";
    const std::vector<TCase> cases = {
        // A folder is walked in name order; a link to a file is stored as the file, a link to a
        // folder and what is no file are left out with a notice.
        {{"assets"},
         "",
         {"assets/sounds/a.wav", "assets/sounds/b.wav", "assets/sounds/deep/c.ogg", "assets/sounds/link.wav"},
         {"assets/sounds/loop: left out: a link to a folder", "assets/sounds/pipe: left out: not a regular file"}},
        {{abs}, "", {abs.substr(1)}, {"removing leading \"/\" from keys"}},
        {{"./top.wav", "assets/./sounds//a.wav", "assets/sounds/deep/../b.wav"},
         "",
         {"top.wav", "assets/sounds/a.wav", "assets/sounds/b.wav"},
         {"removing \".\" and \"..\" components from keys"}},
        {{"--strip-components", "2", "--prefix", "sfx/", "assets/sounds/a.wav", "assets/sounds/deep"},
         "",
         {"sfx/a.wav", "sfx/deep/c.ogg"},
         {}},
        {{"-"}, "top.wav\n\nassets/sounds/a.wav\n", {"top.wav", "assets/sounds/a.wav"}, {}},
        // A list with the line ends of Windows' text files (dir /b, Notepad).
        {{"-"}, "top.wav\r\n\r\nassets/sounds/a.wav\r\n", {"top.wav", "assets/sounds/a.wav"}, {}},
        {{"--files-from", "-", "--null"}, std::string("top.wav\0assets/sounds/deep", 27), {"top.wav", "assets/sounds/deep/c.ogg"}, {}},
    };
    for (const TCase& c : cases) {
        const std::string archive = dir / "k.MVDb";
        std::vector<std::string> args = {"create", archive};
        args.insert(args.end(), c.Args.begin(), c.Args.end());
        TRunOptions options = inDir;
        options.Input = c.Input;
        const TRunResult r = Mvdb(args, options);
        ASSERT_EQ(r.ExitCode, 0) << ::testing::PrintToString(c.Args) << r.Err;
        EXPECT_EQ(KeysOf(archive), c.Keys) << ::testing::PrintToString(c.Args);
        for (const auto& notice : c.Notices) {
            const auto at = r.Err.find(notice);
            EXPECT_NE(at, std::string::npos) << notice << "\n" << r.Err;
            EXPECT_EQ(r.Err.find(notice, at + 1), std::string::npos) << "told twice: " << notice;
        }
        if (c.Notices.empty()) {
            EXPECT_EQ(r.Err, "") << ::testing::PrintToString(c.Args);
        }
        // -q keeps the notices back.
        args.insert(args.begin(), "-q");
        EXPECT_EQ(Mvdb(args, options).Err, "") << ::testing::PrintToString(c.Args);
        // What create stored, extract-all puts back where the keys say.
        fs::remove_all(dir / "out");
        ASSERT_EQ(Mvdb({"extract-all", archive, dir / "out"}).ExitCode, 0);
        for (const auto& key : c.Keys)
            EXPECT_TRUE(fs::is_regular_file(dir / ("out/" + key))) << key;
    }
#endif
}

TEST(Mvdb, ReplacingAnArchiveKeepsItsModeAndLeavesNothingBeside) {
    SKIP_ON_WINDOWS("POSIX file modes");
#if !defined(_WIN32)
    TTempDir dir;
    WriteFile(dir / "a.wav", "a");
    const std::string archive = dir / "m.MVDb";
    WriteSampleArchive(archive);
    ASSERT_EQ(chmod(archive.c_str(), 0640), 0);
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"create", archive, dir / "a.wav"}, {"add", archive, dir / "a.wav"}, {"remove", archive, "*"}}) {
        const TRunResult r = Mvdb(args);
        ASSERT_EQ(r.ExitCode, 0) << args[0] << ": " << r.Err;
        struct stat st {};
        ASSERT_EQ(stat(archive.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u) << args[0];
        EXPECT_EQ(Entries(dir.Path()), (std::vector<std::string>{"a.wav", "m.MVDb"})) << args[0];
    }
    // A new archive gets the usual mode for new files.
    const mode_t old = umask(022);
    const TRunResult r = Mvdb({"create", dir / "new.MVDb", dir / "a.wav"});
    umask(old);
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    struct stat st {};
    ASSERT_EQ(stat((dir / "new.MVDb").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
#endif
}

// The system calls that make a replacement durable, in their order: the new file synced, renamed
// over the old one, then the folder synced. strace shows them where it is installed and may trace.
TEST(Mvdb, TheNewArchiveIsSyncedBeforeTheRenameAndTheFolderAfter) {
    SKIP_ON_WINDOWS("the system calls are watched with strace");
#if !defined(_WIN32)
    const std::string strace = "/usr/bin/strace";
    if (!fs::exists(strace))
        GTEST_SKIP() << "strace is not installed";
    TTempDir dir;
    WriteFile(dir / "a.wav", "a");
    const std::string archive = dir / "d.MVDb";
    WriteSampleArchive(archive);
    for (const std::string command : {"create", "add", "remove"}) {
        std::vector<std::string> args = {strace, "-f", "-o", dir / "trace", "-e", "trace=fsync,fdatasync,rename,renameat,renameat2",
                                         MVDB_PROGRAM, command, archive};
        args.push_back(command == "remove" ? "*" : dir / "a.wav");
        TRunOptions options;
        options.Env.push_back("TZ=UTC");
        const TRunResult r = RunProgram(args, options);
        if (r.ExitCode != 0 && r.Err.find("ptrace") != std::string::npos)
            GTEST_SKIP() << "strace may not trace here: " << r.Err;
        ASSERT_EQ(r.ExitCode, 0) << command << ": " << r.Err;
        // Each line: "PID call(args) = result"; only the calls' names and order matter.
        std::vector<std::string> calls;
        std::istringstream trace(ReadFile(dir / "trace"));
        for (std::string line; std::getline(trace, line);) {
            const auto name = line.find_first_not_of("0123456789 ");
            const auto paren = line.find('(', name);
            if (name != std::string::npos && paren != std::string::npos && line.find("= 0") != std::string::npos)
                calls.push_back(line.substr(name, paren - name));
        }
        ASSERT_EQ(calls.size(), 3u) << command << ": " << ReadFile(dir / "trace");
        EXPECT_EQ(calls[0], "fsync") << command;
        EXPECT_EQ(calls[1].rfind("rename", 0), 0u) << command;
        EXPECT_EQ(calls[2], "fsync") << command;
    }
#endif
}

TEST(Mvdb, AStoppedCreateLeavesTheOldArchiveAndNoTemporaryFile) {
    SKIP_ON_WINDOWS("the run is stopped by POSIX signals sent to a forked child");
#if !defined(_WIN32)
    TTempDir dir;
    // Enough content that packing it at the best level takes a while: the signal comes while the
    // temporary file is being written.
    std::string noise(24 << 20, '\0');
    std::uint64_t x = 88172645463325252ull;
    for (auto& c : noise) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        c = static_cast<char>(x);
    }
    WriteFile(dir / "noise.bin", noise);
    const std::string archive = dir / "s.MVDb";
    WriteSampleArchive(archive);
    const std::string before = ReadFile(archive);

    for (int signal : {SIGTERM, SIGINT}) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 1);
            dup2(null, 2);
            execl(MVDB_PROGRAM, MVDB_PROGRAM, "create", "--level", "9", archive.c_str(), (dir / "noise.bin").c_str(),
                  "--strip-components", "0", static_cast<char*>(nullptr));
            _exit(127);
        }
        // Wait for the temporary file to appear (a hang guard, not a timing check).
        bool seen = false;
        for (int i = 0; i < 20000 && !seen; ++i) {
            seen = Entries(dir.Path()).size() > 2;
            if (!seen)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(seen);
        kill(pid, signal);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        if (WIFEXITED(status)) {
            // The run beat the signal: nothing was interrupted, so there is nothing to check here.
            ADD_FAILURE() << "create finished before the signal";
            continue;
        }
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), signal); // it dies of the signal, as the caller expects
        EXPECT_EQ(Entries(dir.Path()), (std::vector<std::string>{"noise.bin", "s.MVDb"}));
        EXPECT_EQ(ReadFile(archive), before);
    }
#endif
}

// A signal while extract-all writes a file ends the run by that signal and leaves no temporary file:
// the files put in place so far stay, the one that was being written goes. The run is stopped while
// a temporary file stands in the target beside a file already put there, so the signal surely comes
// while one is written.
TEST(Mvdb, AStoppedExtractLeavesNoTemporaryFile) {
    SKIP_ON_WINDOWS("the run is stopped by POSIX signals sent to a forked child");
#if !defined(_WIN32)
    TTempDir dir;
    TMVDbWriter writer;
    for (int i = 0; i < 100; ++i)
        writer.Add("r" + std::to_string(i) + ".bin", std::string(4u << 20, static_cast<char>(i)));
    const std::string archive = dir / "big.MVDb";
    ASSERT_TRUE(writer.Save(archive));
    const fs::path out = dir / "out";
    auto finished = [&out] {
        std::error_code ignored;
        std::size_t count = 0;
        for (fs::directory_iterator e(out, ignored), end; !ignored && e != end; e.increment(ignored))
            count += e->path().filename().string().rfind(".mvdb-", 0) != 0;
        return count;
    };
    auto temporaries = [&out] {
        std::vector<std::string> found;
        std::error_code ignored;
        for (fs::directory_iterator e(out, ignored), end; !ignored && e != end; e.increment(ignored))
            if (e->path().filename().string().rfind(".mvdb-", 0) == 0)
                found.push_back(e->path().filename().string());
        return found;
    };
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        fs::remove_all(out);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 1);
            dup2(null, 2);
            execl(MVDB_PROGRAM, MVDB_PROGRAM, "extract-all", "-q", archive.c_str(), out.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        bool sent = false;
        int status = 0;
        // Looked for until the run ends (a hang guard bounds it, not a timing check).
        for (long i = 0; i < 10000000 && !sent; ++i) {
            if (finished() == 0 || temporaries().empty()) {
                if (waitpid(pid, &status, WNOHANG) == pid)
                    break;
                continue;
            }
            kill(pid, SIGSTOP);
            ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
            ASSERT_TRUE(WIFSTOPPED(status));
            if (!temporaries().empty()) {
                kill(pid, signal);
                sent = true;
            }
            kill(pid, SIGCONT);
        }
        ASSERT_TRUE(sent) << "no temporary file was seen while the run lasted";
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), signal);
        EXPECT_EQ(temporaries(), std::vector<std::string>{});
        EXPECT_GE(finished(), 1u) << "the files put in place before the signal are gone";
    }
#endif
}

// Updates of one archive made at the same time, as a parallel build makes them, each find the
// others' records: none copies an archive that another is replacing.
TEST(Mvdb, UpdatesAtTheSameTimeLoseNothing) {
    TTempDir dir;
    const std::string archive = dir / "p.MVDb";
    std::vector<std::string> expected;
    // The names run from f0.bin to f8.bin with a single digit, so this order is also the sorted
    // order that the final comparison needs.
    for (int i = 0; i < 9; ++i) {
        const std::string name = std::string("f") + std::to_string(i) + ".bin";
        WriteFile(dir / name, std::string(300000, char('a' + i)));
        expected.push_back(name);
    }
    TRunOptions inDir;
    inDir.WorkDir = dir.Path().string();
    // The first file makes the archive, so all eight updates rewrite one that exists.
    ASSERT_EQ(Mvdb({"create", archive, "f0.bin"}, inDir).ExitCode, 0);
    std::vector<std::thread> updates;
    // All eight slots exist before a thread starts, and each thread writes only its own, so no
    // lock is needed.
    std::vector<TRunResult> results(8);
    for (int i = 1; i <= 8; ++i)
        updates.emplace_back([&, i] { results[std::size_t(i - 1)] = Mvdb({"add", archive, expected[std::size_t(i)]}, inDir); });
    // Joining comes before the results are read and before the thread objects go; destroying a
    // thread that is still joinable would end the whole test program.
    for (auto& t : updates)
        t.join();
    for (const auto& r : results)
        EXPECT_EQ(r.ExitCode, 0) << r.Err;
    // The updates finish in any order, and each appends its record, so the keys have to be sorted
    // first.
    std::vector<std::string> keys = KeysOf(archive);
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(Mvdb({"verify", archive}).ExitCode, 0);
}

TEST(Mvdb, AddAndRemoveRewriteTheArchive) {
    TTempDir dir;
    WriteFile(dir / "key", CipherKey);
    WriteFile(dir / "plain.wav", "new plain");
    WriteFile(dir / "fresh.wav", "fresh");
    const std::string archive = dir / "u.MVDb";
    WriteSampleArchive(archive);
    TRunOptions inDir;
    inDir.WorkDir = dir.Path().string();

    // plain.wav takes the place of the stored one; fresh.wav comes after the rest; the enciphered
    // records are copied as they are and still read with their key.
    TRunResult r;
#if !defined(_WIN32) // Windows' file names are blind to case: PLAIN.WAV is plain.wav there
    r = Mvdb({"add", archive, "PLAIN.WAV", "fresh.wav"}, inDir);
    EXPECT_EQ(r.ExitCode, 1) << "PLAIN.WAV is no file here";
#endif
    r = Mvdb({"add", "-v", archive, "plain.wav", "fresh.wav", "--level", "1"}, inDir);
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(r.Out, "plain.wav\nfresh.wav\n");
    EXPECT_EQ(KeysOf(archive), (std::vector<std::string>{"plain.wav", "Secret.OGG", "dir\\other.bin", "fresh.wav"}));
    EXPECT_EQ(ContentOf(archive, "plain.wav"), "new plain");
    EXPECT_EQ(ContentOf(archive, "fresh.wav"), "fresh");
    EXPECT_EQ(ContentOf(archive, "Secret.OGG", CipherKey), std::string(3000, 's'));
    EXPECT_EQ(Mvdb({"verify", archive, "--key-file", dir / "key"}).ExitCode, 0);

    // Added under a key: enciphered.
    r = Mvdb({"add", archive, "fresh.wav", "--key-file", dir / "key"}, inDir);
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(ContentOf(archive, "fresh.wav"), "");
    EXPECT_EQ(ContentOf(archive, "fresh.wav", CipherKey), "fresh");

    // Nothing is removed unless every name matches.
    const std::string before = ReadFile(archive);
    r = Mvdb({"remove", archive, "plain.wav", "absent.wav"});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_NE(r.Err.find("absent.wav: no such record"), std::string::npos) << r.Err;
    EXPECT_EQ(ReadFile(archive), before);

    r = Mvdb({"remove", archive, "SECRET.ogg", "dir/*"});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(KeysOf(archive), (std::vector<std::string>{"plain.wav", "fresh.wav"}));
    EXPECT_EQ(Mvdb({"verify", archive, "--key-file", dir / "key"}).ExitCode, 0);

    // add makes an archive that is not there; remove does not.
    EXPECT_EQ(Mvdb({"add", dir / "made.MVDb", "fresh.wav"}, inDir).ExitCode, 0);
    EXPECT_EQ(KeysOf(dir / "made.MVDb"), std::vector<std::string>{"fresh.wav"});
    EXPECT_EQ(Mvdb({"remove", dir / "none.MVDb", "x"}).ExitCode, 1);
    EXPECT_FALSE(fs::exists(dir / "none.MVDb"));
}

// Two entries may share one record, and a rewrite must keep them sharing. Records that overlap
// only in part have no such meaning, and the rewriting commands must refuse them.
TEST(Mvdb, RewritingKeepsSharedRecordsSharedAndRefusesOverlaps) {
    TTempDir dir;
    WriteFile(dir / "new.wav", "new");
    TMVDbWriter writer;
    writer.Add("one.wav", "shared content", Options(0, 1.0, 6, false));
    writer.Add("other.wav", "other content", Options(0, 1.0, 6, false));
    writer.Add("alias.wav", "placeholder", Options(0, 1.0, 6, false));
    // Offsets can be changed between Add and Save. From here on alias.wav reads as the first
    // record, and its own placeholder content is no longer reached.
    writer.Record(2).Offset = writer.RecordOffset(0); // the same record listed twice
    const std::string archive = dir / "alias.MVDb";
    ASSERT_TRUE(writer.Save(archive));

    TRunOptions inDir;
    inDir.WorkDir = dir.Path().string();
    ASSERT_EQ(Mvdb({"add", archive, "new.wav"}, inDir).ExitCode, 0);
    TMVDb db;
    db.SetOpenMode(opReadOnly);
    db.SetFileName(archive);
    ASSERT_TRUE(db.EnsureOpen());
    ASSERT_EQ(db.RecordCount(), 4);
    // Equal offsets show that the shared record was copied once, not written out for each entry.
    // Both indexes still hold the same keys, as new.wav was appended at the end.
    EXPECT_EQ(db.Records()[0].Offset, db.Records()[2].Offset);
    EXPECT_EQ(ContentOf(archive, "alias.wav"), "shared content");

    // Two records whose bytes overlap without being one record.
    TMVDbWriter overlapping;
    overlapping.Add("a.wav", std::string(100, 'a'), Options(0, 1.0, 6, false));
    overlapping.Add("b.wav", "b", Options(0, 1.0, 6, false));
    // Four bytes into the first record: the start differs, so this is no alias, but the bytes
    // belong to both.
    overlapping.Record(1).Offset = overlapping.RecordOffset(0) + 4;
    const std::string bad = dir / "overlap.MVDb";
    ASSERT_TRUE(overlapping.Save(bad));
    const std::string before = ReadFile(bad);
    // Neither command may write anything, not even the remove that would take one of the two
    // overlapping records away.
    for (const auto& args : std::vector<std::vector<std::string>>{{"add", bad, "new.wav"}, {"remove", bad, "a.wav"}}) {
        const TRunResult r = Mvdb(args, inDir);
        EXPECT_EQ(r.ExitCode, 1) << args[0];
        EXPECT_NE(r.Err.find("records overlap"), std::string::npos) << r.Err;
        EXPECT_EQ(ReadFile(bad), before);
    }
}

// Each record holds one letter, so the output shows which records were chosen and in which order.
TEST(Mvdb, ExtractTakesKeysAndPatterns) {
    TTempDir dir;
    const std::string archive = dir / "sel.MVDb";
    TMVDbWriter writer;
    writer.Add("sounds/a.wav", "A", Options(0, 1.0, 6, false));
    writer.Add("sounds\\b.WAV", "B", Options(0, 1.0, 6, false));
    writer.Add("sounds/deep/c.wav", "C", Options(0, 1.0, 6, false));
    writer.Add("music/d.ogg", "D", Options(0, 1.0, 6, false));
    writer.Add("odd[1].wav", "E", Options(0, 1.0, 6, false));
    ASSERT_TRUE(writer.Save(archive));
    struct TCase {
        std::vector<std::string> Selectors;
        std::string Out; // the contents, in table order
        int Exit;
    };
    // "sounds/?.wav" gives A and B but not C, because "deep/c" is more than the one character that
    // "?" stands for. Read as a pattern, "odd[1].wav" would ask for odd1.wav, so only the exact
    // key finds E.
    const std::vector<TCase> cases = {
        {{"music/d.ogg"}, "D", 0},
        {{"MUSIC/D.OGG", "sounds/a.wav"}, "AD", 0}, // table order, not the order given
        {{"sounds/*.wav"}, "ABC", 0},                // '*' crosses '/', either separator, any case
        {{"sounds/?.wav"}, "AB", 0},
        {{"*.ogg", "music/*"}, "D", 0},              // each record once
        {{"odd[1].wav"}, "E", 0},                    // a key first, though it reads as a pattern
        {{"*.mp3", "music/d.ogg"}, "D", 1},          // what matches nothing is an error, the rest is done
    };
    for (const TCase& c : cases) {
        std::vector<std::string> args = {"extract", archive};
        args.insert(args.end(), c.Selectors.begin(), c.Selectors.end());
        const TRunResult r = Mvdb(args);
        EXPECT_EQ(r.ExitCode, c.Exit) << ::testing::PrintToString(c.Selectors) << r.Err;
        EXPECT_EQ(r.Out, c.Out) << ::testing::PrintToString(c.Selectors);
    }
    TRunResult r = Mvdb({"extract", archive, "sounds/*", "-C", dir / "out"});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    // The backslash in the key became a folder level, while the case of the name is kept as
    // stored.
    EXPECT_EQ(ReadFile(dir / "out/sounds/b.WAV"), "B");
    EXPECT_EQ(ReadFile(dir / "out/sounds/deep/c.wav"), "C");
    EXPECT_FALSE(fs::exists(dir / "out/music"));
    // -o takes one record.
    r = Mvdb({"extract", archive, "sounds/*", "-o", dir / "one"});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_NE(r.Err.find("-o takes one record"), std::string::npos) << r.Err;
    // The refusal comes before the output is opened, so no file is left behind.
    EXPECT_FALSE(fs::exists(dir / "one"));
}

TEST(Mvdb, ExtractAllRestoresTimesAndReportsCollisions) {
    TTempDir dir;
    const std::string archive = dir / "t.MVDb";
    TMVDbWriter writer;
    // 45000.5 is 2023-03-15 12:00:00 in the writer's (here UTC) wall-clock time.
    writer.Add("a/b.wav", "first", Options(0, 45000.5, 6, false));
    writer.Add("a\\b.wav", "second", Options(0, 45000.5, 6, false));
    writer.Add("./c.wav", "third", Options(0, 0.0, 6, false));
    writer.Add("c.wav", "fourth", Options(0, 0.0, 6, false));
    ASSERT_TRUE(writer.Save(archive));
    const TRunResult r = Mvdb({"extract-all", archive, dir / "out"});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(ReadFile(dir / "out/a/b.wav"), "first");
    EXPECT_EQ(ReadFile(dir / "out/c.wav"), "third");
    EXPECT_NE(r.Err.find("a\\b.wav: collides with record 0 (a/b.wav) at a/b.wav"), std::string::npos) << r.Err;
    EXPECT_NE(r.Err.find("c.wav: collides with record 2 (./c.wav) at c.wav"), std::string::npos) << r.Err;
    EXPECT_EQ(ModifiedSeconds(dir / "out/a/b.wav"), 1678881600);
    // A stamp of 0 says no time was given: the file keeps the time it was written.
    EXPECT_GT(ModifiedSeconds(dir / "out/c.wav"), 1678881600);
}

TEST(Mvdb, ExistingFilesAreReplacedUnlessKeptOrReadOnly) {
    SKIP_ON_WINDOWS("POSIX file modes");
#if !defined(_WIN32)
    TTempDir dir;
    const std::string archive = dir / "x.MVDb";
    TMVDbWriter writer;
    writer.Add("plain.wav", "from the archive", Options(0, 1.0, 6, false));
    writer.Add("locked.wav", "from the archive", Options(0, 1.0, 6, false));
    ASSERT_TRUE(writer.Save(archive));
    struct TCase {
        std::vector<std::string> Extra;
        std::string Plain, Locked; // what the files hold afterwards
        std::vector<std::string> Messages;
    };
    const std::vector<TCase> cases = {
        {{}, "from the archive", "old", {"locked.wav: \"locked.wav\" exists and is read-only; not replaced"}},
        {{"--keep-old-files"}, "old", "old", {"plain.wav: \"plain.wav\" exists; kept", "locked.wav: \"locked.wav\" exists; kept"}},
    };
    for (const TCase& c : cases) {
        fs::remove_all(dir / "out");
        fs::create_directories(dir / "out");
        WriteFile(dir / "out/plain.wav", "old");
        WriteFile(dir / "out/locked.wav", "old");
        ASSERT_EQ(chmod((dir / "out/locked.wav").c_str(), 0444), 0);
        std::vector<std::string> args = {"extract-all", archive, dir / "out"};
        args.insert(args.end(), c.Extra.begin(), c.Extra.end());
        const TRunResult r = Mvdb(args);
        EXPECT_EQ(r.ExitCode, 1);
        EXPECT_EQ(ReadFile(dir / "out/plain.wav"), c.Plain);
        EXPECT_EQ(ReadFile(dir / "out/locked.wav"), c.Locked);
        for (const auto& m : c.Messages)
            EXPECT_NE(r.Err.find(m), std::string::npos) << m << "\n" << r.Err;
    }
#endif
}

TEST(Mvdb, StandardOutputFailuresFailTheCommand) {
    SKIP_ON_WINDOWS("no /dev/full and no SIGPIPE for a pipe whose reader has gone");
#if !defined(_WIN32)
    TTempDir dir;
    WriteFile(dir / "key", CipherKey);
    const std::string archive = dir / "o.MVDb";
    WriteSampleArchive(archive);
    const std::vector<std::vector<std::string>> commands = {
        {"list", archive},
        {"list", archive, "--json"},
        {"verify", archive, "--key-file", dir / "key"},
        {"extract", archive, "plain.wav"},
        {"--help"},
        {"--version"},
    };
    struct TWay {
        std::string OutPath;
        bool Close;
        std::string Reason;
    };
    for (const TWay& way : {TWay{"/dev/full", false, "standard output: No space left on device"},
                            TWay{"", true, "standard output: Bad file descriptor"}}) {
        for (const auto& args : commands) {
            TRunOptions options;
            options.OutPath = way.OutPath;
            options.CloseOut = way.Close;
            const TRunResult r = Mvdb(args, options);
            EXPECT_EQ(r.ExitCode, 1) << args[0] << " " << way.Reason;
            EXPECT_NE(r.Err.find(way.Reason), std::string::npos) << r.Err;
        }
    }
    // Nothing written to standard output: nothing fails there.
    TRunOptions closed;
    closed.CloseOut = true;
    WriteFile(dir / "a.wav", "a");
    const TRunResult r = Mvdb({"create", dir / "c.MVDb", dir / "a.wav"}, closed);
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(KeysOf(dir / "c.MVDb").size(), 1u);
#endif
}

TEST(Mvdb, ArchivesThatCannotBeOpenedSayWhy) {
    SKIP_ON_WINDOWS("POSIX file modes and a run as another user");
#if !defined(_WIN32)
    TTempDir dir;
    const std::string archive = dir / "r.MVDb";
    WriteSampleArchive(archive);

    // Held by a writer: another process's exclusive lock.
    {
        const int fd = open(archive.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(flock(fd, LOCK_EX), 0);
        for (const auto& args : std::vector<std::vector<std::string>>{{"list", archive}, {"verify", archive}}) {
            const TRunResult r = Mvdb(args);
            EXPECT_EQ(r.ExitCode, 1);
            EXPECT_NE(r.Err.find("another process holds it open for writing"), std::string::npos) << r.Err;
        }
        close(fd);
    }
    // Not permitted: the archive is readable by its owner only, and the tool runs as another user.
    ASSERT_EQ(chmod(archive.c_str(), 0600), 0);
    ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
    TRunOptions other;
    if (geteuid() == 0)
        other.User = 65534;
    else
        ASSERT_EQ(chmod(archive.c_str(), 0), 0);
    const TRunResult r = Mvdb({"list", archive}, other);
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_NE(r.Err.find("Permission denied"), std::string::npos) << r.Err;
#endif
}

TEST(Mvdb, AFullDiskIsNamedAndLeavesNoPartialFile) {
    SKIP_ON_WINDOWS("a full disk is a tmpfs mount");
#if !defined(_WIN32)
    TTempDir dir;
    fs::create_directories(dir / "small");
    if (mount("tmpfs", (dir / "small").c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "no small file system can be mounted here: " << std::strerror(errno);
    struct TUnmount {
        std::string Path;
        ~TUnmount() { umount2(Path.c_str(), MNT_DETACH); }
    } unmount{dir / "small"};

    std::string noise(256 << 10, '\0');
    std::uint64_t x = 2463534242ull;
    for (auto& c : noise) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        c = static_cast<char>(x);
    }
    WriteFile(dir / "noise.bin", noise);
    const std::string archive = dir / "n.MVDb";
    TRunOptions inDir;
    inDir.WorkDir = dir.Path().string();
    ASSERT_EQ(Mvdb({"create", archive, "noise.bin", "--level", "0"}, inDir).ExitCode, 0);

    for (const auto& args : std::vector<std::vector<std::string>>{
             {"extract", archive, "noise.bin", "-o", dir / "small/noise.bin"},
             {"extract-all", archive, dir / "small"},
             {"create", dir / "small/n.MVDb", "noise.bin", "--level", "0"},
         }) {
        const TRunResult r = Mvdb(args, inDir);
        EXPECT_EQ(r.ExitCode, 1) << args[0];
        EXPECT_NE(r.Err.find("No space left on device"), std::string::npos) << args[0] << ": " << r.Err;
        EXPECT_TRUE(Entries(dir / "small").empty()) << args[0] << ": " << ::testing::PrintToString(Entries(dir / "small"));
    }
#endif
}

TEST(Mvdb, AnAliasedRecordIsReadOnceByVerifyAndByExtraction) {
    TTempDir dir;
    // 512 KiB of zeros pack to a few hundred bytes, near the most deflate can do: one read of the
    // record fits what the archive's size allows, a second one does not.
    const std::string zeros(512 << 10, '\0');
    TMVDbWriter writer;
    writer.Add("one.bin", zeros, Options(0, 1.0, 9, false));
    writer.Add("two.bin", "placeholder", Options(0, 1.0, 9, false));
    writer.Record(1).Payload.clear();
    writer.Record(1).Offset = writer.RecordOffset(0); // the same record under a second key
    const std::string archive = dir / "alias.MVDb";
    ASSERT_TRUE(writer.Save(archive));
    ASSERT_LT(2 * zeros.size(), 1032 * fs::file_size(archive) + zeros.size()); // one read fits
    ASSERT_GT(2 * zeros.size(), 1032 * fs::file_size(archive));                // two do not

    TRunResult r = Mvdb({"verify", archive});
    EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err;
    EXPECT_EQ(r.Out, "OK      one.bin\nOK      two.bin\n");

    // Extraction reads it once too, and writes it under each key: an honest archive whose keys
    // share a record extracts whole.
    r = Mvdb({"extract-all", archive, dir / "out"});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_TRUE(ReadFile(dir / "out/one.bin") == zeros);
    EXPECT_TRUE(ReadFile(dir / "out/two.bin") == zeros);
    // As does one extract of both.
    r = Mvdb({"extract", archive, "*.bin", "-C", dir / "out2"});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_TRUE(ReadFile(dir / "out2/two.bin") == zeros);
}

// The archive has enciphered records and no key is given in this test, so verify and extract-all
// both meet failures here.
TEST(Mvdb, VersionQuietAndUnknownCommands) {
    TTempDir dir;
    const std::string archive = dir / "q.MVDb";
    WriteSampleArchive(archive);
    TRunResult r = Mvdb({"--version"});
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(r.Out.rfind("mvdb ", 0), 0u) << r.Out;
    EXPECT_NE(r.Out.find_first_of("0123456789"), std::string::npos) << r.Out;

    r = Mvdb({"-q", "verify", archive});
    EXPECT_EQ(r.ExitCode, 1);
    // -q drops the lines for good records, but a failure is still told.
    EXPECT_EQ(r.Out.find("OK"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("FAILED  Secret.OGG"), std::string::npos) << r.Out;

    // The exit code is left unchecked, since the enciphered records fail without a key. What
    // matters is that -v, given after the operands, names the record that was written.
    r = Mvdb({"extract-all", archive, dir / "out", "-v"});
    EXPECT_NE(r.Out.find("plain.wav\n"), std::string::npos) << r.Out;

    // Near misses such as "extractall" must not be taken for the command they resemble.
    for (const auto& word : {"FOO", "lsit", "extractall"}) {
        r = Mvdb({word, archive});
        EXPECT_EQ(r.ExitCode, 2);
        EXPECT_NE(r.Err.find(std::string("unknown command \"") + word + "\""), std::string::npos) << r.Err;
    }
    // The two options contradict each other, so the tool refuses the pair rather than let one of
    // them win.
    r = Mvdb({"-q", "-v", "list", archive});
    EXPECT_EQ(r.ExitCode, 2);
}

} // namespace

// A run killed while it writes (SIGKILL leaves it no moment to clean up) leaves its temporary file;
// the next create, add or remove of that archive removes it, and only what is provably a stale
// temporary file of its own: the name of one, and no run holding it.
TEST(Mvdb, TheNextRewriteRemovesWhatAKilledRunLeft) {
    SKIP_ON_WINDOWS("a live run is stood for by flock, and a run is ended by SIGKILL sent to a forked child");
#if !defined(_WIN32)
    TTempDir dir;
    const std::string archive = dir / "k.MVDb";
    WriteFile(dir / "new.wav", "new content");
    TRunOptions inDir;
    inDir.WorkDir = dir.Path().string();
    const std::vector<std::vector<std::string>> commands = {
        {"add", archive, "new.wav"}, {"remove", archive, "plain.wav"}, {"create", archive, "new.wav"}};
    for (const auto& command : commands) {
        SCOPED_TRACE(command[0]);
        if (command[0] != "create")
            WriteSampleArchive(archive);
        WriteFile(archive + ".Ab12Cd", "left by a killed run");
        WriteFile(archive + ".bak", "someone's copy");
        WriteFile(archive + ".Xy34Zw", "being written by a run that is alive");
        const int live = open((archive + ".Xy34Zw").c_str(), O_RDONLY);
        ASSERT_GE(live, 0);
        ASSERT_EQ(flock(live, LOCK_EX), 0);
        const TRunResult r = Mvdb(command, inDir);
        close(live);
        EXPECT_EQ(r.ExitCode, 0) << r.Err;
        EXPECT_EQ(Entries(dir.Path()), (std::vector<std::string>{"k.MVDb", "k.MVDb.Xy34Zw", "k.MVDb.bak", "new.wav"}));
        fs::remove(archive + ".Xy34Zw");
        fs::remove(archive + ".bak");
    }

    // And a real kill: SIGKILL while create writes its temporary file.
    std::string noise(24 << 20, '\0');
    std::uint64_t x = 88172645463325252ull;
    for (auto& c : noise) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        c = static_cast<char>(x);
    }
    WriteFile(dir / "noise.bin", noise);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        execl(MVDB_PROGRAM, MVDB_PROGRAM, "create", "--level", "9", archive.c_str(), (dir / "noise.bin").c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    // Wait for the temporary file to appear (a hang guard, not a timing check).
    bool seen = false;
    for (int i = 0; i < 20000 && !seen; ++i) {
        seen = Entries(dir.Path()).size() > 3;
        if (!seen)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(seen);
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (!WIFSIGNALED(status))
        GTEST_SKIP() << "create finished before the signal";
    ASSERT_EQ(Entries(dir.Path()).size(), 4u); // the archive, the two inputs and the temporary file
    EXPECT_EQ(Mvdb({"create", archive, "new.wav"}, inDir).ExitCode, 0);
    EXPECT_EQ(Entries(dir.Path()), (std::vector<std::string>{"k.MVDb", "new.wav", "noise.bin"}));
#endif
}

// Where an archive may be written: a regular file or a new one. A pipe of that name stays a pipe,
// standard output is refused (the archive is written in place), and a prefix stores only keys that
// extraction takes back.
TEST(Mvdb, WhereAndUnderWhatKeysAnArchiveIsWritten) {
    TTempDir dir;
    WriteFile(dir / "a.wav", "content");
#if !defined(_WIN32)
    ASSERT_EQ(mkfifo((dir / "pipe.MVDb").c_str(), 0644), 0);
#endif
    TRunOptions inDir;
    inDir.WorkDir = dir.Path().string();
    struct TCase {
        std::vector<std::string> Args;
        int Exit;
        std::string Message;
    };
    const std::string archive = dir / "p.MVDb";
    const std::vector<TCase> cases = {
#if !defined(_WIN32) // Windows has no FIFOs
        {{"create", dir / "pipe.MVDb", "a.wav"}, 1, "it is a pipe, not a regular file"},
        {{"add", dir / "pipe.MVDb", "a.wav"}, 1, "pipe.MVDb"},
#endif
        {{"create", "-", "a.wav"}, 2, "an archive cannot be written to standard output"},
        {{"create", archive, "--prefix", "../", "a.wav"}, 2, "--prefix ../: keys under it would be refused"},
        {{"create", archive, "--prefix", "/abs/", "a.wav"}, 2, "--prefix /abs/: keys under it would be refused"},
        {{"create", archive, "--prefix", "C:", "a.wav"}, 2, "--prefix C:: keys under it would be refused"},
        {{"add", archive, "--prefix", "up/../../", "a.wav"}, 2, "--prefix up/../../"},
        {{"create", archive, "--prefix", "sounds/", "a.wav"}, 0, ""},
    };
    for (const TCase& c : cases) {
        const TRunResult r = Mvdb(c.Args, inDir);
        EXPECT_EQ(r.ExitCode, c.Exit) << ::testing::PrintToString(c.Args) << r.Err;
        EXPECT_NE(r.Err.find(c.Message), std::string::npos) << r.Err;
    }
#if !defined(_WIN32)
    struct stat st {};
    ASSERT_EQ(stat((dir / "pipe.MVDb").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
#endif
    EXPECT_FALSE(fs::exists(dir / "-"));
    const TRunResult list = Mvdb({"list", archive});
    EXPECT_NE(list.Out.find("sounds/a.wav"), std::string::npos) << list.Out;
}

// What extraction says: the real reason a folder cannot be made, no folder made for an extract
// that matches nothing, and in the JSON list every control escaped as the plain list escapes it.
TEST(Mvdb, ExtractionAndListingSayWhatHappened) {
    TTempDir dir;
    const std::string archive = dir / "e.MVDb";
    TMVDbWriter writer;
    writer.Add("a.wav", "content", Options(0, 1.0, 6, false));
    writer.Add("del\x7f" "c1\xc2\x9b" "end.wav", "odd key", Options(0, 1.0, 6, false));
    ASSERT_TRUE(writer.Save(archive));

    TRunResult r = Mvdb({"extract", archive, "absent*.wav", "-C", dir / "made/out"});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_FALSE(fs::exists(dir / "made")) << "a folder was made for nothing";

    r = Mvdb({"list", archive, "--json"});
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(r.Out.find('\x7f'), std::string::npos);
    EXPECT_EQ(r.Out.find("\xc2\x9b"), std::string::npos);
    EXPECT_NE(r.Out.find("del\\u007fc1\\u009bend.wav"), std::string::npos) << r.Out;
    EXPECT_EQ(nlohmann::json::parse(r.Out)["records"][1]["key"], "del\x7f" "c1\xc2\x9b" "end.wav");

#if !defined(_WIN32) // a read-only file system is a tmpfs mount
    fs::create_directories(dir / "ro");
    if (mount("tmpfs", (dir / "ro").c_str(), "tmpfs", MS_RDONLY, "size=64k") != 0)
        GTEST_SKIP() << "no read-only file system can be mounted here: " << std::strerror(errno);
    struct TUnmount {
        std::string Path;
        ~TUnmount() { umount2(Path.c_str(), MNT_DETACH); }
    } unmount{dir / "ro"};
    for (const auto& args : std::vector<std::vector<std::string>>{{"extract-all", archive, dir / "ro/out"},
                                                                  {"extract", archive, "a.wav", "-C", dir / "ro/out"}}) {
        r = Mvdb(args);
        EXPECT_EQ(r.ExitCode, 1);
        EXPECT_NE(r.Err.find("cannot use the folder " + (dir / "ro/out") + ": Read-only file system"),
                  std::string::npos)
            << r.Err;
    }
#endif
}

// Usage errors name what is wrong, in a line: an unknown option before the command, a number that
// is none, a bound that is written out as a number, a name of any length.
TEST(Mvdb, OptionMessagesNameTheFault) {
    TTempDir dir;
    WriteFile(dir / "a.wav", "content");
    const std::string archive = dir / "o.MVDb";
#if defined(_WIN32)
    const std::string huge(30000, 'n'); // a Windows command line holds 32767 characters in all
#else
    const std::string huge(120000, 'n'); // under the system's bound for one argument
#endif
    struct TCase {
        std::vector<std::string> Args;
        std::string Message;
    };
    const std::vector<TCase> cases = {
        {{"--frob"}, "unknown option \"--frob\""},
        {{"--frob", "verify", archive}, "unknown option \"--frob\""},
        {{"create", archive, "--level", "abc", dir / "a.wav"}, "--level: \"abc\" is no whole number from 0 to 9"},
        {{"create", archive, "--level", "12", dir / "a.wav"}, "--level: \"12\" is no whole number from 0 to 9"},
        {{"create", archive, "--strip-components", "-1", dir / "a.wav"},
         "--strip-components: \"-1\" is no whole number of 0 or more"},
        {{huge}, "unknown command \"nnnnn"},
        {{"verify", archive, huge}, "nnnnn"},
    };
    for (const TCase& c : cases) {
        const TRunResult r = Mvdb(c.Args);
        const std::string shown = ::testing::PrintToString(c.Args).substr(0, 100);
        EXPECT_EQ(r.ExitCode, 2) << shown << r.Err;
        EXPECT_NE(r.Err.find(c.Message), std::string::npos) << shown << r.Err;
        EXPECT_LT(r.Err.size(), 400u) << shown;
    }
    // A name of that length in a failure of the command itself is shown cut short too, and so is
    // one of a megabyte from a list of names.
    TRunResult r = Mvdb({"verify", dir / huge});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_NE(r.Err.find("(" + std::to_string((dir / huge).size()) + " bytes)"), std::string::npos) << r.Err.substr(0, 400);
    EXPECT_LT(r.Err.size(), 400u);
    const std::string megabyte(1 << 20, 'm');
    WriteFile(dir / "names", megabyte + "\n");
    r = Mvdb({"create", archive, "-T", dir / "names"});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_NE(r.Err.find("(1048576 bytes)"), std::string::npos) << r.Err.substr(0, 400);
    EXPECT_LT(r.Err.size(), 400u);
}
