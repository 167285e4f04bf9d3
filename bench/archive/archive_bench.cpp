// Speed of the record codecs and of record reads, each against a peer measured in the same run.
// Prints markdown rows "| figure | ours | peer | ratio | goal |"; the ratio is peer time / our time
// (above 1: ours is faster), except for the scaling rows, where it is the per-record cost at the
// larger archive over that at 100 records (goal: at most 1.5).
#include <soundsystem/archive/MVDbWriter.h>
#include <soundsystem/archive/MorvaneDb.h>
#include <soundsystem/codec/Blowfish.h>
#include <soundsystem/codec/MorvaneData.h>
#include <soundsystem/codec/MorvaneMD5.h>
#include <soundsystem/sound/SoundSystem.h>

#include <openssl/evp.h>
#include <openssl/provider.h>
#include <physfs.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using TBytes = std::vector<std::uint8_t>;
using TClock = std::chrono::steady_clock;

[[noreturn]] void Fail(const char* What) {
    std::fprintf(stderr, "archive_bench: %s\n", What);
    std::exit(1);
}

double Seconds(const std::function<void()>& Run) {
    auto Start = TClock::now();
    Run();
    return std::chrono::duration<double>(TClock::now() - Start).count();
}

// Alternates the two, Reps times each, and keeps the best time of each.
std::pair<double, double> Race(int Reps, const std::function<void()>& Ours,
                               const std::function<void()>& Peer) {
    double BestOurs = 1e30, BestPeer = 1e30;
    for (int I = 0; I < Reps; ++I) {
        BestOurs = std::min(BestOurs, Seconds(Ours));
        BestPeer = std::min(BestPeer, Seconds(Peer));
    }
    return {BestOurs, BestPeer};
}

// The same, with each pair's ratio (peer / ours) kept too: on a shared machine a neighbour's load
// can slow one side of one pair, and the median of the pairs' ratios shows what the best times
// alone may hide.
struct TPairs {
    double BestOurs = 1e30, BestPeer = 1e30;
    std::vector<double> Ratios, OursTimes, PeerTimes;
    static double Median(std::vector<double> V) {
        std::sort(V.begin(), V.end());
        return V.empty() ? 0 : V[V.size() / 2];
    }
};
TPairs RacePairs(int Reps, const std::function<void()>& Ours, const std::function<void()>& Peer) {
    TPairs P;
    for (int I = 0; I < Reps; ++I) {
        const double A = Seconds(Ours), B = Seconds(Peer);
        P.BestOurs = std::min(P.BestOurs, A);
        P.BestPeer = std::min(P.BestPeer, B);
        P.OursTimes.push_back(A);
        P.PeerTimes.push_back(B);
        P.Ratios.push_back(B / A);
    }
    return P;
}

void Row(const char* Figure, double Ours, double Peer, const char* Goal) {
    std::printf("| %s | %.1f ms | %.1f ms | %.2f | %s |\n", Figure, Ours * 1e3, Peer * 1e3, Peer / Ours,
                Goal);
    std::fflush(stdout);
}

// 16-bit stereo, a few partials with slow vibrato and a little noise.
TBytes PcmLike(std::size_t Bytes) {
    std::vector<std::int16_t> S(Bytes / 2);
    std::mt19937 Gen(7);
    std::normal_distribution<double> Noise(0, 40);
    for (std::size_t F = 0; F < S.size() / 2; ++F) {
        double T = static_cast<double>(F) / 44100.0;
        double V = 6000 * std::sin(2 * M_PI * 220 * T + 3 * std::sin(2 * M_PI * 0.5 * T)) +
                   2500 * std::sin(2 * M_PI * 331 * T) + 1200 * std::sin(2 * M_PI * 1250 * T);
        S[2 * F] = static_cast<std::int16_t>(V + Noise(Gen));
        S[2 * F + 1] = static_cast<std::int16_t>(0.8 * V + Noise(Gen));
    }
    TBytes Out(Bytes);
    std::memcpy(Out.data(), S.data(), Bytes);
    return Out;
}

TBytes Compress(const TBytes& In) {
    uLongf Size = compressBound(static_cast<uLong>(In.size()));
    TBytes Out(Size);
    if (compress2(Out.data(), &Size, In.data(), static_cast<uLong>(In.size()), Z_DEFAULT_COMPRESSION) != Z_OK)
        Fail("compress2");
    Out.resize(Size);
    return Out;
}

void ZlibInflate(const TBytes& Packed, TBytes& Target) {
    z_stream S{};
    if (inflateInit(&S) != Z_OK)
        Fail("inflateInit");
    S.next_in = const_cast<Bytef*>(Packed.data());
    S.avail_in = static_cast<uInt>(Packed.size());
    S.next_out = Target.data();
    S.avail_out = static_cast<uInt>(Target.size());
    if (inflate(&S, Z_FINISH) != Z_STREAM_END || S.total_out != Target.size())
        Fail("peer inflate");
    inflateEnd(&S);
}

struct TPeerCipher {
    EVP_CIPHER* Cipher = nullptr;
    TPeerCipher() {
        if (!OSSL_PROVIDER_load(nullptr, "legacy") || !OSSL_PROVIDER_load(nullptr, "default"))
            Fail("the OpenSSL legacy provider is not available");
        Cipher = EVP_CIPHER_fetch(nullptr, "BF-CBC", "provider=legacy");
        if (!Cipher)
            Fail("BF-CBC");
    }
    // CBC over the whole blocks of Data, in place; the tail is left as it is.
    void Run(std::uint8_t* Data, std::size_t Size, const std::uint8_t* Key, int KeyLength,
             const std::uint8_t* IV, bool Encrypt) const {
        EVP_CIPHER_CTX* C = EVP_CIPHER_CTX_new();
        if (!EVP_CipherInit_ex2(C, Cipher, nullptr, nullptr, Encrypt ? 1 : 0, nullptr) ||
            !EVP_CIPHER_CTX_set_key_length(C, KeyLength) ||
            !EVP_CipherInit_ex2(C, nullptr, Key, IV, -1, nullptr))
            Fail("cipher init");
        EVP_CIPHER_CTX_set_padding(C, 0);
        int Out = 0;
        std::size_t Whole = Size / 8 * 8;
        if (!EVP_CipherUpdate(C, Data, &Out, Data, static_cast<int>(Whole)))
            Fail("cipher update");
        EVP_CIPHER_CTX_free(C);
    }
};

void PeerMD5(const TBytes& Data, std::uint8_t* Out) {
    unsigned Len = 0;
    if (!EVP_Digest(Data.data(), Data.size(), Out, &Len, EVP_md5(), nullptr))
        Fail("peer MD5");
}

// A stream that takes every byte and keeps none, as unzip -p into /dev/null does.
class TNullStream final : public TStream {
public:
    std::int32_t Read(void*, std::int32_t) override { return 0; }
    std::int32_t Write(const void*, std::int32_t Count) override { return Count; }
    std::int64_t Seek(std::int64_t, TSeekOrigin) override { return 0; }
    std::int64_t Size() override { return 0; }
};

void RunQuiet(const std::vector<std::string>& Args) {
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_addopen(&Actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&Actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> Argv;
    for (const auto& A : Args)
        Argv.push_back(const_cast<char*>(A.c_str()));
    Argv.push_back(nullptr);
    pid_t Pid;
    if (posix_spawnp(&Pid, Argv[0], &Actions, nullptr, Argv.data(), environ) != 0)
        Fail(("cannot run " + Args[0]).c_str());
    posix_spawn_file_actions_destroy(&Actions);
    int Status = 0;
    waitpid(Pid, &Status, 0);
    if (!WIFEXITED(Status) || WEXITSTATUS(Status) != 0)
        Fail((Args[0] + " failed").c_str());
}

TBytes ReadAll(const std::string& Path) {
    std::ifstream In(Path, std::ios::binary);
    return TBytes(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& Path, const TBytes& Data) {
    std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
    Out.write(reinterpret_cast<const char*>(Data.data()), static_cast<std::streamsize>(Data.size()));
    if (!Out)
        Fail("cannot write a scratch file");
}

// The file times of a fresh archive must be a little in the past before the reader keeps its table
// between reads; a real archive is written long before it is read.
void LetFilesSettle() {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
}

// The 200 sounds of the load figure: PCM-like bytes of 100 to 400 KiB each, under playable keys.
std::vector<std::pair<std::string, TBytes>> LoadRecords(const TBytes& Pcm) {
    std::vector<std::pair<std::string, TBytes>> Out;
    std::size_t At = 0;
    for (int I = 0; I < 200; ++I) {
        std::size_t Size = (100u << 10) + static_cast<std::size_t>(I % 7) * (50u << 10);
        if (At + Size > Pcm.size())
            At = 0;
        Out.emplace_back("sounds/effect" + std::to_string(I) + ".wav",
                         TBytes(Pcm.begin() + static_cast<std::ptrdiff_t>(At),
                                Pcm.begin() + static_cast<std::ptrdiff_t>(At + Size)));
        At += Size / 3;
    }
    return Out;
}

double NowSeconds() {
    return std::chrono::duration<double>(TClock::now().time_since_epoch()).count();
}

// The process's peak resident memory. Read from /proc rather than getrusage, whose figure a spawned
// process inherits from its parent across exec.
long PeakKiB() {
    std::ifstream In("/proc/self/status");
    std::string Line;
    while (std::getline(In, Line))
        if (Line.rfind("VmHWM:", 0) == 0)
            return std::atol(Line.c_str() + 6);
    return 0;
}

// Child modes, each run in a process of its own so its peak memory is its own. Each prints
// "SECONDS PEAK-KIB-BEFORE PEAK-KIB-AFTER" for the load alone.
// Threads: as the archive chooses by default (-1), or that many (0: the loading thread alone).
int ChildLoadArchive(const char* Path, int Threads, int Expected) {
    setenv("ADR_DEVICE", "null", 1);
    TSoundSystem System;
    TMVDb Db;
    Db.SetFileName(Path);
    Db.SetOpenMode(opReadOnly);
    if (Threads >= 0)
        Db.SetThreads(Threads);
    const long Before = PeakKiB();
    const double Start = NowSeconds();
    const bool Ok = System.LoadFromArchive(Db) && System.Count() == Expected;
    const double End = NowSeconds();
    std::printf("%.6f %ld %ld\n", End - Start, Before, PeakKiB());
    return Ok ? 0 : 1;
}

int ChildLoadZip(const char* Argv0, const char* Zip) {
    if (!PHYSFS_init(Argv0) || !PHYSFS_mount(Zip, nullptr, 0))
        return 1;
    const long Before = PeakKiB();
    const double Start = NowSeconds();
    std::vector<TBytes> Sounds; // kept, as the component keeps its sounds
    char** Files = PHYSFS_enumerateFiles("sounds");
    for (char** F = Files; *F; ++F) {
        const std::string Name = std::string("sounds/") + *F;
        PHYSFS_File* File = PHYSFS_openRead(Name.c_str());
        if (!File)
            return 1;
        TBytes Bytes(static_cast<std::size_t>(PHYSFS_fileLength(File)));
        if (PHYSFS_readBytes(File, Bytes.data(), Bytes.size()) != static_cast<PHYSFS_sint64>(Bytes.size()))
            return 1;
        PHYSFS_close(File);
        Sounds.push_back(std::move(Bytes));
    }
    PHYSFS_freeList(Files);
    const double End = NowSeconds();
    std::printf("%.6f %ld %ld\n", End - Start, Before, PeakKiB());
    PHYSFS_deinit();
    return Sounds.size() == 200 ? 0 : 1;
}

// Runs this program in a child mode and reads its figures.
struct TChildFigures {
    double Seconds = 0;
    long PeakBefore = 0, PeakAfter = 0;
};
TChildFigures RunChild(const std::vector<std::string>& Args, const std::string& OutFile) {
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_addopen(&Actions, 1, OutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> Argv;
    for (const auto& A : Args)
        Argv.push_back(const_cast<char*>(A.c_str()));
    Argv.push_back(nullptr);
    pid_t Pid;
    if (posix_spawn(&Pid, Argv[0], &Actions, nullptr, Argv.data(), environ) != 0)
        Fail("cannot run a child");
    posix_spawn_file_actions_destroy(&Actions);
    int Status = 0;
    waitpid(Pid, &Status, 0);
    if (!WIFEXITED(Status) || WEXITSTATUS(Status) != 0)
        Fail(("child " + Args[1] + " failed").c_str());
    TChildFigures F;
    std::ifstream In(OutFile);
    if (!(In >> F.Seconds >> F.PeakBefore >> F.PeakAfter))
        Fail("a child printed no figures");
    return F;
}

// Every sound of a 200-record archive through LoadFromArchive, against PhysicsFS reading the same
// files from a zip: time, and the peak memory the load adds to its process.
void LoadBench(const std::string& Dir, const TBytes& Pcm, const char* Self) {
    const auto Records = LoadRecords(Pcm);
    const std::string Archive = Dir + "/load.MVDb", Folder = Dir + "/load", Zip = Dir + "/load.zip";
    TMVDbWriter W;
    std::filesystem::create_directories(Folder + "/sounds");
    for (const auto& [Key, Bytes] : Records) {
        W.Add(Key, Bytes);
        WriteAll(Folder + "/" + Key, Bytes);
    }
    if (!W.Save(Archive))
        Fail("cannot write the load archive");
    {
        // zip stores paths as given, so it runs inside the folder.
        const std::string Cmd = "cd '" + Folder + "' && zip -q -r -6 '" + Zip + "' sounds";
        if (std::system(Cmd.c_str()) != 0)
            Fail("zip of the load files");
    }
    LetFilesSettle();
    const std::string Out = Dir + "/child.txt";
    TChildFigures Ours{1e30, 0, 0}, Theirs{1e30, 0, 0};
    double Serial = 1e30;
    long OursPeak = 0, TheirsPeak = 0;
    for (int I = 0; I < 5; ++I) {
        TChildFigures A = RunChild({Self, "--load-archive", Archive, "-1", "200"}, Out);
        TChildFigures B = RunChild({Self, "--load-zip", Zip}, Out);
        Serial = std::min(Serial, RunChild({Self, "--load-archive", Archive, "0", "200"}, Out).Seconds);
        Ours.Seconds = std::min(Ours.Seconds, A.Seconds);
        Theirs.Seconds = std::min(Theirs.Seconds, B.Seconds);
        OursPeak = std::max(OursPeak, A.PeakAfter - A.PeakBefore);
        TheirsPeak = std::max(TheirsPeak, B.PeakAfter - B.PeakBefore);
        Ours.PeakAfter = std::max(Ours.PeakAfter, A.PeakAfter);
        Theirs.PeakAfter = std::max(Theirs.PeakAfter, B.PeakAfter);
    }
    std::printf(
        "| LoadFromArchive of 200 sounds (%.1f MiB) vs PhysicsFS from a zip: time | %.1f ms | %.1f ms | %.2f "
        "| ours / peer <= 0.5 |\n",
        [&] {
            double Total = 0;
            for (const auto& R : Records)
                Total += static_cast<double>(R.second.size());
            return Total / (1 << 20);
        }(),
        Ours.Seconds * 1e3, Theirs.Seconds * 1e3, Ours.Seconds / Theirs.Seconds);
    std::printf("| the same load, read ahead on its threads vs on the loading thread alone (ratio: alone / "
                "threads) | %.1f ms | %.1f ms | %.2f | >= 1.5 |\n",
                Ours.Seconds * 1e3, Serial * 1e3, Serial / Ours.Seconds);
    std::printf("| the same: peak memory the load adds | %.1f MiB | %.1f MiB | %.2f | ours / peer <= 1.0 |\n",
                static_cast<double>(OursPeak) / 1024, static_cast<double>(TheirsPeak) / 1024,
                static_cast<double>(OursPeak) / static_cast<double>(TheirsPeak));
    std::printf(
        "| the same: peak memory of the whole process (ours loads the audio engine too) | %.1f MiB | %.1f "
        "MiB | %.2f | - |\n",
        static_cast<double>(Ours.PeakAfter) / 1024, static_cast<double>(Theirs.PeakAfter) / 1024,
        static_cast<double>(Ours.PeakAfter) / static_cast<double>(Theirs.PeakAfter));
    std::fflush(stdout);
}

} // namespace

// A load of Count tiny records (the sound component's path at its least favourable: every cost but
// the bytes) against `mvdb verify` of the same archive, which reads and checks every record too;
// and the same load with no threads allowed, which it must not be slower than.
void TinyLoadBench(const std::string& Dir, const char* Self, int Count) {
    const std::string Archive = Dir + "/tiny" + std::to_string(Count) + ".MVDb";
    {
        TMVDbWriter W;
        for (int I = 0; I < Count; ++I)
            W.Add("sounds/tiny" + std::to_string(I) + ".wav", "RIFF tiny sound number " + std::to_string(I));
        if (!W.Save(Archive))
            Fail("cannot write the tiny archive");
    }
    LetFilesSettle();
    const std::string Mvdb = std::filesystem::path(Self).parent_path() / "mvdb";
    const std::string Out = Dir + "/child.txt", N = std::to_string(Count);
    double Load = 1e30, Serial = 1e30, Verify = 1e30;
    for (int I = 0; I < 3; ++I) {
        Load = std::min(Load, RunChild({Self, "--load-archive", Archive, "-1", N}, Out).Seconds);
        Verify = std::min(Verify, Seconds([&] { RunQuiet({Mvdb, "verify", "-q", Archive}); }));
        Serial = std::min(Serial, RunChild({Self, "--load-archive", Archive, "0", N}, Out).Seconds);
    }
    std::printf("| LoadFromArchive of %d tiny records vs mvdb verify of the same archive (ratio: ours / peer) "
                "| %.1f ms | %.1f ms | %.2f | ours / peer <= 3.0 |\n",
                Count, Load * 1e3, Verify * 1e3, Load / Verify);
    std::printf("| the same load as built vs with no threads allowed (ratio: no threads / as built) | %.1f ms | "
                "%.1f ms | %.2f | >= 0.95 |\n",
                Load * 1e3, Serial * 1e3, Serial / Load);
    std::fflush(stdout);
    std::filesystem::remove(Archive);
}

int main(int Argc, char** Argv) {
    if (Argc == 5 && std::string(Argv[1]) == "--load-archive")
        return ChildLoadArchive(Argv[2], std::atoi(Argv[3]), std::atoi(Argv[4]));
    if (Argc == 3 && std::string(Argv[1]) == "--load-zip")
        return ChildLoadZip(Argv[0], Argv[2]);
    const std::size_t Size = 64u << 20;
    const int Reps = Argc > 1 ? std::max(1, std::atoi(Argv[1])) : 5;
    std::string Dir = (std::filesystem::temp_directory_path() / "archive-bench-XXXXXX").string();
    if (!mkdtemp(Dir.data()))
        Fail("mkdtemp");

    const TBytes Pcm = PcmLike(Size);
    const TBytes Packed = Compress(Pcm);
    const std::uint8_t Key[16] = {'b', 'e', 'n', 'c', 'h', ' ', 'k', 'e',
                                  'y', ' ', '1', '6', 'b', 'y', 't', 'e'};
    const std::uint8_t IV[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    TPeerCipher Peer;

    { // MD5
        std::uint8_t A[16], B[16];
        auto [Ours, Theirs] = Race(
            Reps, [&] { DigestBuffer(Pcm.data(), static_cast<std::int32_t>(Pcm.size()), A); },
            [&] { PeerMD5(Pcm, B); });
        if (std::memcmp(A, B, 16) != 0)
            Fail("digests differ");
        Row("DigestBuffer, 64 MiB vs OpenSSL MD5", Ours, Theirs, ">= 0.95");
    }
    { // Blowfish CBC decryption
        TBytes A = Pcm, B = Pcm;
        auto [Ours, Theirs] = Race(
            Reps,
            [&] {
                DecryptBuffer(A.data(), static_cast<std::int32_t>(A.size()), Key, 16, 0x04030201, 0x08070605);
            },
            [&] { Peer.Run(B.data(), B.size(), Key, 16, IV, false); });
        Row("DecryptBuffer, 64 MiB vs OpenSSL BF-CBC decrypt", Ours, Theirs, ">= 1.5");
    }
    { // Inflation into a buffer of the right size
        // The two single-threaded inflations differ by about the spread one run sees on a busy
        // machine, so this figure takes more pairs than the others.
        TBytes A(Size, 1), B(Size, 1);
        std::int32_t Got = 0;
        const TPairs P = RacePairs(
            std::max(Reps, 9),
            [&] {
                Got = DecompressToBuffer(Packed.data(), A.data(), static_cast<std::int32_t>(Packed.size()),
                                         static_cast<std::uint32_t>(Size));
            },
            [&] { ZlibInflate(Packed, B); });
        if (Got != static_cast<std::int32_t>(Size) || A != Pcm)
            Fail("DecompressToBuffer");
        Row("DecompressToBuffer, 64 MiB vs one zlib inflate", P.BestOurs, P.BestPeer, ">= 1.6");
        std::printf("| the same, median of %zu pairs (ratio: median of the pairs' ratios) | %.1f ms | %.1f ms | %.2f | - |\n",
                    P.Ratios.size(), TPairs::Median(P.OursTimes) * 1e3, TPairs::Median(P.PeerTimes) * 1e3,
                    TPairs::Median(P.Ratios));
        std::printf("| the same: packed size of the 64 MiB PCM-like content | %.1f MiB | 64.0 MiB | %.3f | - |\n",
                    static_cast<double>(Packed.size()) / (1 << 20), static_cast<double>(Packed.size()) / static_cast<double>(Size));
        std::fflush(stdout);
    }

    const std::string Archive = Dir + "/big.MVDb";
    {
        TMVDbWriter W;
        W.SetCipherKey(Key, 16);
        W.Add("plain.raw", Pcm);
        TMVDbRecordOptions Enc;
        Enc.Encrypt = true;
        W.Add("enciphered.raw", Pcm, Enc);
        if (!W.Save(Archive))
            Fail("cannot write the archive");
    }
    const std::string Raw = Dir + "/pcm.raw", Zip = Dir + "/pcm.zip";
    WriteAll(Raw, Pcm);
    RunQuiet({"zip", "-q", "-j", "-6", Zip, Raw});
    // The peer chain's payload: the same zlib stream enciphered with the peer's own key schedule.
    const std::string PeerPayload = Dir + "/payload.bin";
    {
        TBytes P = Packed;
        Peer.Run(P.data(), P.size(), Key, 16, IV, true);
        WriteAll(PeerPayload, P);
    }
    LetFilesSettle();

    TMVDb Db;
    Db.SetFileName(Archive);
    Db.SetOpenMode(opReadOnly);
    Db.SetCipherKey(Key, 16);
    if (!Db.EnsureOpen())
        Fail("cannot open the archive");
    TNullStream Null;
    { // ReadStream of a plain record vs unzip -p
        bool Ok = true;
        auto [Ours, Theirs] = Race(
            Reps, [&] { Ok = Ok && Db.ReadStream("plain.raw", Null); },
            [&] {
                RunQuiet({"unzip", "-p", Zip, "pcm.raw"});
            });
        if (!Ok)
            Fail("ReadStream of the plain record");
        Row("ReadStream, plain 64 MiB record vs unzip -p", Ours, Theirs, ">= 2.0");
    }
    { // ReadStream of an enciphered record vs decrypt + inflate + MD5
        bool Ok = true;
        TBytes Target(Size);
        std::uint8_t Digest[16];
        auto [Ours, Theirs] = Race(
            Reps, [&] { Ok = Ok && Db.ReadStream("enciphered.raw", Null); },
            [&] {
                TBytes P = ReadAll(PeerPayload);
                Peer.Run(P.data(), P.size(), Key, 16, IV, false);
                ZlibInflate(P, Target);
                PeerMD5(Target, Digest);
            });
        if (!Ok)
            Fail("ReadStream of the enciphered record");
        Row("ReadStream, enciphered 64 MiB record vs OpenSSL decrypt + zlib inflate + OpenSSL MD5", Ours,
            Theirs, ">= 3.0");
    }
    { // ReadStream into a new memory stream, as the sound component reads, vs into a discarding one
        bool Ok = true;
        auto [Ours, Theirs] = Race(
            Reps,
            [&] {
                TMemoryStream Memory;
                Ok = Ok && Db.ReadStream("plain.raw", Memory) &&
                     Memory.Size() == static_cast<std::int64_t>(Size);
            },
            [&] { Ok = Ok && Db.ReadStream("plain.raw", Null); });
        if (!Ok)
            Fail("ReadStream into a memory stream");
        Row("ReadStream, plain 64 MiB record into a new TMemoryStream vs into a discarding stream", Ours,
            Theirs, ">= 0.91");
    }
    { // The restart-point path against reading the same records on the reading thread alone
        TMVDb Alone;
        Alone.SetFileName(Archive);
        Alone.SetOpenMode(opReadOnly);
        Alone.SetCipherKey(Key, 16);
        Alone.SetThreads(0);
        for (const char* Name : {"plain.raw", "enciphered.raw"}) {
            bool Ok = true;
            auto [Ours, Theirs] = Race(
                Reps, [&] { Ok = Ok && Db.ReadStream(Name, Null); }, [&] { Ok = Ok && Alone.ReadStream(Name, Null); });
            if (!Ok)
                Fail("ReadStream with and without threads");
            Row(std::string(std::string("ReadStream, ") + (Name[0] == 'p' ? "plain" : "enciphered") +
                            " 64 MiB record: restart points on " + std::to_string(Db.Threads()) +
                            " threads vs the reading thread alone")
                    .c_str(),
                Ours, Theirs, ">= 1.5");
        }
    }
    LoadBench(Dir, Pcm, Argv[0]);
    TinyLoadBench(Dir, Argv[0], 1000000);

    { // Scaling: every record of archives of 100, 1,000 and 10,000 small records, read by key
        const int Counts[] = {100, 1000, 10000};
        std::vector<std::string> Paths;
        for (int N : Counts) {
            TMVDbWriter W;
            for (int I = 0; I < N; ++I) {
                TBytes Small(Pcm.begin() + I * 512, Pcm.begin() + I * 512 + 400);
                W.Add("sounds/effect" + std::to_string(I) + ".wav", Small);
            }
            Paths.push_back(Dir + "/small" + std::to_string(N) + ".MVDb");
            if (!W.Save(Paths.back()))
                Fail("cannot write a small archive");
        }
        LetFilesSettle();
        double PerRecord[3];
        for (int K = 0; K < 3; ++K) {
            TMVDb Small;
            Small.SetFileName(Paths[K]);
            Small.SetOpenMode(opReadOnly);
            if (!Small.EnsureOpen())
                Fail("cannot open a small archive");
            std::vector<std::string> Keys;
            for (int I = 0; I < Small.RecordCount(); ++I)
                Keys.push_back(Small.RecordKey(I));
            double Best = 1e30;
            for (int R = 0; R < Reps; ++R) {
                bool Ok = true;
                Best = std::min(Best, Seconds([&] {
                                    for (const auto& Name : Keys)
                                        Ok = Ok && Small.ReadStream(Name, Null);
                                }));
                if (!Ok)
                    Fail("ReadStream of a small record");
            }
            PerRecord[K] = Best / Counts[K];
        }
        for (int K = 1; K < 3; ++K)
            std::printf("| ReadStream of every key, per record: %d vs 100 records | %.2f us | %.2f us | %.2f "
                        "| <= 1.5 |\n",
                        Counts[K], PerRecord[K] * 1e6, PerRecord[0] * 1e6, PerRecord[K] / PerRecord[0]);

        // A file changed between reads is seen on the next read.
        TMVDb Small;
        Small.SetFileName(Paths[2]);
        TMemoryStream Before;
        if (!Small.ReadStream("sounds/effect5.wav", Before))
            Fail("read before the change");
        TMVDbWriter W;
        W.Add("sounds/effect5.wav", std::string("changed"));
        if (!W.Save(Paths[2]))
            Fail("cannot rewrite");
        TMemoryStream After;
        if (!Small.ReadStream("sounds/effect5.wav", After) || After.Size() != 7 || Small.RecordCount() != 1)
            Fail("a changed archive was not seen on the next read");
    }
    std::filesystem::remove_all(Dir);
    return 0;
}
