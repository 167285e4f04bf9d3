// The archive tool run as a process, on archives made by the writer and by the tool itself.
#include "archive/MVDbWriter.h"
#include "archive/MorvaneDb.h"
#include "RunProgram.h"
#include "TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

TRunResult Mvdb(std::vector<std::string> Args, TRunOptions Options = {}) {
    Args.insert(Args.begin(), MVDB_PROGRAM);
    Options.Env.push_back("TZ=UTC");
    return RunProgram(Args, Options);
}

TMVDbRecordOptions Options(std::uint16_t RecordType, double TimeStamp, int Level, bool Encrypt) {
    TMVDbRecordOptions o;
    o.RecordType = RecordType;
    o.TimeStamp = TimeStamp;
    o.Level = Level;
    o.Encrypt = Encrypt;
    return o;
}

const std::string CipherKey = "0123456789abcdef";

// An archive of a few records written by the writer, two of them enciphered under CipherKey.
void WriteSampleArchive(const std::string& Name) {
    TMVDbWriter writer;
    writer.SetCipherKey(reinterpret_cast<const std::uint8_t*>(CipherKey.data()),
                        static_cast<int>(CipherKey.size()));
    writer.Add("plain.wav", "RIFF plain content", Options(4, 45000.5, 6, false));
    writer.Add("Secret.OGG", std::string(3000, 's'), Options(3, 46000.25, 9, true));
    writer.Add("dir\\other.bin", "other", Options(0, 0.0, 1, true));
    ASSERT_TRUE(writer.Save(Name));
}

// Sets a file's modification time to the given UTC seconds.
void SetModified(const std::string& Name, std::time_t Seconds) {
    const timespec times[2] = {{Seconds, 0}, {Seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, Name.c_str(), times, 0), 0);
}

TEST(Mvdb, CreateListExtractRoundTrip) {
    TTempDir dir;
    WriteFile(dir / "a.wav", "first file");
    WriteFile(dir / "b.txt", std::string(100000, 'b') + "end");
    SetModified(dir / "a.wav", 1700000000); // 2023-11-14 22:13:20 UTC
    const std::string archive = dir / "x.MVDb";

    // Keys are the paths as given: relative to the working folder here.
    TRunOptions inDir;
    inDir.WorkDir = dir.Path().string();
    TRunResult r = Mvdb({"create", archive, "a.wav", "b.txt", "--level", "9"}, inDir);
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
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
    const auto& a = doc["records"][0];
    EXPECT_EQ(a["index"], 0);
    EXPECT_EQ(a["key"], "a.wav");
    EXPECT_EQ(a["unpacked_size"], 10);
    EXPECT_EQ(a["encrypted"], false);
    EXPECT_EQ(a["record_type"], 0);
    EXPECT_EQ(a["date"], "2023-11-14 22:13:20");
    EXPECT_NEAR(a["time_stamp"].get<double>(), 25569.0 + 1700000000.0 / 86400.0, 1e-9);
    const auto& b = doc["records"][1];
    EXPECT_EQ(b["key"], "b.txt");
    EXPECT_EQ(b["unpacked_size"], 100003);
    EXPECT_LT(b["packed_size"].get<int>(), 1000); // level 9 packs a run of one byte tightly

    r = Mvdb({"extract", archive, "B.TXT"}); // keys are found without regard to case
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(r.Out, ReadFile(dir / "b.txt"));
    r = Mvdb({"extract", archive, "a.wav", "-o", dir / "out.wav"});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(ReadFile(dir / "out.wav"), "first file");
}

TEST(Mvdb, EncipheredRecordsNeedTheirKey) {
    TTempDir dir;
    WriteFile(dir / "key", CipherKey);
    WriteFile(dir / "wrong", "not the key");
    WriteFile(dir / "song.wav", "enciphered song");
    const std::string archive = dir / "e.MVDb";
    ASSERT_EQ(Mvdb({"create", archive, "--key-file", dir / "key", dir / "song.wav"}).ExitCode, 0);

    TRunResult r = Mvdb({"list", archive});
    EXPECT_NE(r.Out.find("enciphered"), std::string::npos) << r.Out;

    r = Mvdb({"extract", archive, dir / "song.wav", "--key-file", dir / "key"});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(r.Out, "enciphered song");

    struct TCase {
        std::vector<std::string> KeyArgs;
        std::string Reason;
    };
    for (const TCase& c : {TCase{{}, "--key-file"}, TCase{{"--key-file", dir / "wrong"}, "wrong key"}}) {
        std::vector<std::string> args = {"extract", archive, dir / "song.wav"};
        args.insert(args.end(), c.KeyArgs.begin(), c.KeyArgs.end());
        r = Mvdb(args);
        EXPECT_EQ(r.ExitCode, 1);
        EXPECT_EQ(r.Out, "");
        EXPECT_NE(r.Err.find(archive), std::string::npos) << r.Err;
        EXPECT_NE(r.Err.find("song.wav"), std::string::npos) << r.Err;
        EXPECT_NE(r.Err.find(c.Reason), std::string::npos) << r.Err;
        // The key never shows.
        EXPECT_EQ(r.Err.find(CipherKey), std::string::npos);
    }
}

TEST(Mvdb, KeyFileHoldsOneTo57Bytes) {
    TTempDir dir;
    const std::string archive = dir / "k.MVDb";
    WriteSampleArchive(archive);
    struct TCase {
        std::size_t Size;
        int Exit;
    };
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
    const TRunResult r = Mvdb({"verify", archive, "--key-file", dir / "missing"});
    EXPECT_EQ(r.ExitCode, 2);
    EXPECT_NE(r.Err.find("missing"), std::string::npos) << r.Err;
}

TEST(Mvdb, UsageErrorsExitWithTwo) {
    TTempDir dir;
    const std::string archive = dir / "u.MVDb";
    WriteSampleArchive(archive);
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
    EXPECT_EQ(Mvdb({"--help"}).ExitCode, 0);
}

TEST(Mvdb, UnreadableArchivesExitWithOne) {
    TTempDir dir;
    WriteFile(dir / "short", "MVDb");
    WriteFile(dir / "garbage", "MVDb\xff\xff\xff\x0f\x0c\0\0\0 and not much more");
    fs::create_directory(dir / "folder");
    for (const std::string name : {"missing", "short", "garbage", "folder"}) {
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
    const TRunResult r = Mvdb({"extract", archive, "absent.wav"});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_NE(r.Err.find("absent.wav"), std::string::npos) << r.Err;
    EXPECT_NE(r.Err.find("no such record"), std::string::npos) << r.Err;
}

TEST(Mvdb, CreateFailsCleanly) {
    TTempDir dir;
    WriteFile(dir / "a.wav", "a");
    const std::string archive = dir / "c.MVDb";
    WriteSampleArchive(archive);
    const std::string before = ReadFile(archive);
    struct TCase {
        std::vector<std::string> Files;
        std::string Message;
    };
    for (const TCase& c :
         {TCase{{dir / "a.wav", dir / "missing.wav"}, "missing.wav"},
          TCase{{dir / "a.wav", dir / "A.WAV"}, "A.WAV"}, TCase{{dir.Path().string()}, "regular"}}) {
        std::vector<std::string> args = {"create", archive};
        args.insert(args.end(), c.Files.begin(), c.Files.end());
        const TRunResult r = Mvdb(args);
        EXPECT_EQ(r.ExitCode, 1);
        EXPECT_NE(r.Err.find(c.Message), std::string::npos) << r.Err;
        // A failed create leaves the old archive as it was.
        EXPECT_EQ(ReadFile(archive), before);
    }
}

TEST(Mvdb, ControlCharactersInKeysAreShownEscaped) {
    TTempDir dir;
    const std::string archive = dir / "ctl.MVDb";
    TMVDbWriter writer;
    writer.Add("evil\x1b[2J\nname.wav", "x", Options(0, 1.0, 6, false));
    writer.Add("caf\xc3\xa9.wav", "y", Options(0, 1.0, 6, false));
    writer.Add("latin1-\xe9.wav", "z", Options(0, 1.0, 6, false));
    ASSERT_TRUE(writer.Save(archive));
    TRunResult r = Mvdb({"list", archive});
    ASSERT_EQ(r.ExitCode, 0);
    EXPECT_EQ(r.Out.find('\x1b'), std::string::npos);
    EXPECT_NE(r.Out.find("evil\\x1B[2J\\x0Aname.wav"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("caf\xc3\xa9.wav"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("latin1-\\xE9.wav"), std::string::npos) << r.Out;

    r = Mvdb({"list", archive, "--json"});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    const auto doc = nlohmann::json::parse(r.Out);
    EXPECT_EQ(doc["records"][0]["key"], "evil\x1b[2J\nname.wav");
    EXPECT_EQ(doc["records"][1]["key"], "caf\xc3\xa9.wav");
    EXPECT_FALSE(doc["records"][1].contains("key_hex"));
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
        if (e.path().string().rfind(out, 0) != 0)
            outside.push_back(e.path().lexically_relative(dir.Path()).string());
    std::sort(outside.begin(), outside.end());
    EXPECT_EQ(outside, (std::vector<std::string>{"nest", "paths.MVDb"}));
    for (const auto& e : fs::directory_iterator(fs::path("/")))
        EXPECT_NE(e.path().filename(), "climb.wav");
}

TEST(Mvdb, ExtractAllFollowsNoLinkOutOfTheFolder) {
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
}

// Flips one byte in the middle of the payload of the record with the given key.
void DamagePayload(const std::string& Archive, const std::string& Key) {
    TMVDb db;
    db.SetOpenMode(opReadOnly);
    db.SetFileName(Archive);
    ASSERT_TRUE(db.EnsureOpen());
    const TRecordInfo& info = db.Records().at(static_cast<std::size_t>(db.IndexOf(Key)));
    std::string bytes = ReadFile(Archive);
    bytes.at(info.Offset + 44 + info.PackedSize / 2) ^= 0x55;
    WriteFile(Archive, bytes);
}

TEST(Mvdb, VerifyReportsEachRecord) {
    TTempDir dir;
    WriteFile(dir / "key", CipherKey);
    WriteFile(dir / "wrong", "wrong");
    const std::string archive = dir / "v.MVDb";
    WriteSampleArchive(archive);

    TRunResult r = Mvdb({"verify", archive, "--key-file", dir / "key"});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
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
        EXPECT_NE(r.Err.find(archive + ": Secret.OGG: "), std::string::npos) << r.Err;
    }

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
    EXPECT_FALSE(fs::exists(dir / "out/same.WAV"));
}

TEST(Mvdb, ProgressShowsOnATerminalOnly) {
    TTempDir dir;
    std::vector<std::string> args = {"create", dir / "p.MVDb"};
    for (int i = 0; i < 3; ++i) {
        const std::string name = std::string("f").append(std::to_string(i));
        WriteFile(dir / name, std::string(1000, static_cast<char>('a' + i)));
        args.push_back(dir / name);
    }
    TRunResult r = Mvdb(args);
    ASSERT_EQ(r.ExitCode, 0);
    EXPECT_EQ(r.Err, "");

    TRunOptions terminal;
    terminal.ErrOnTerminal = true;
    r = Mvdb(args, terminal);
    ASSERT_EQ(r.ExitCode, 0);
    EXPECT_NE(r.Err.find("create 1/3"), std::string::npos) << r.Err;
    // The read-out is cleared at the end, leaving the terminal's line empty.
    EXPECT_EQ(r.Err.substr(r.Err.size() - 4), "\r\x1b[K");
    r = Mvdb({"verify", dir / "p.MVDb"}, terminal);
    ASSERT_EQ(r.ExitCode, 0);
    EXPECT_NE(r.Err.find("verify 3/3"), std::string::npos) << r.Err;
}

} // namespace
