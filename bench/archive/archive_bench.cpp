// Speed of the record codecs and of record reads, each against a peer measured in the same run.
// Prints markdown rows "| figure | ours | peer | ratio | goal |"; the ratio is peer time / our time
// (above 1: ours is faster), except for the scaling rows, where it is the per-record cost at the
// larger archive over that at 100 records (goal: at most 1.5).
#include "codec/Blowfish.h"
#include "archive/MVDbWriter.h"
#include "codec/MorvaneData.h"
#include "archive/MorvaneDb.h"
#include "codec/MorvaneMD5.h"

#include <openssl/evp.h>
#include <openssl/provider.h>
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

} // namespace

int main(int Argc, char** Argv) {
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
        TBytes A(Size, 1), B(Size, 1);
        std::int32_t Got = 0;
        auto [Ours, Theirs] = Race(
            Reps,
            [&] {
                Got = DecompressToBuffer(Packed.data(), A.data(), static_cast<std::int32_t>(Packed.size()),
                                         static_cast<std::uint32_t>(Size));
            },
            [&] { ZlibInflate(Packed, B); });
        if (Got != static_cast<std::int32_t>(Size) || A != Pcm)
            Fail("DecompressToBuffer");
        Row("DecompressToBuffer, 64 MiB vs one zlib inflate", Ours, Theirs, ">= 0.9");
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
        Row("ReadStream, plain 64 MiB record vs unzip -p", Ours, Theirs, ">= 1.2");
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
            Theirs, ">= 1.2");
    }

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
