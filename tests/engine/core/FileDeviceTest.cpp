// The file device's WAV: valid at every moment while it is written, so a program that is killed
// leaves a playable file; and to a pipe or a FIFO, one streaming header and nothing after the frames.
#include "Device.h"
#include "SampleBuffer.h"
#include "Signal.h"
#include "Stream.h"

#include <gtest/gtest.h>

#include "tests/common/Portable.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

using namespace audiere;
using adr::RefPtr;

namespace {

constexpr int kRate = 48000;
constexpr std::size_t kBytesPerSecond = kRate * 4;

template <class Done> bool eventually(Done done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::string scratchPath(const std::string& name) {
    return (std::filesystem::temp_directory_path() / (name + "-" + std::to_string(ProcessId()))).string();
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

std::uint32_t little32(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | std::uint8_t(bytes[at + std::size_t(i)]);
    return v;
}

// What a reader of the file finds: the canonical 44-byte header of 16-bit stereo PCM, the sizes it
// claims and the bytes of frames present after it.
struct WavView {
    bool header = false;
    std::uint32_t riffSize = 0;
    std::uint32_t dataSize = 0;
    std::size_t present = 0;
};

WavView view(const std::string& bytes) {
    WavView v;
    if (bytes.size() < 44)
        return v;
    v.header = bytes.compare(0, 4, "RIFF") == 0 && bytes.compare(8, 8, "WAVEfmt ") == 0 &&
               little32(bytes, 16) == 16 && little32(bytes, 20) == (2u << 16 | 1u) && little32(bytes, 24) == kRate &&
               bytes.compare(36, 4, "data") == 0;
    v.riffSize = little32(bytes, 4);
    v.dataSize = little32(bytes, 40);
    v.present = bytes.size() - 44;
    return v;
}

[[maybe_unused]] std::size_t occurrences(const std::string& bytes, const char* what) {
    std::size_t n = 0;
    for (std::size_t at = bytes.find(what); at != std::string::npos; at = bytes.find(what, at + 1))
        ++n;
    return n;
}

// The left channel of the frames a header claims, as float. (These two serve the Linux-only tests.)
[[maybe_unused]] std::vector<float> claimedLeft(const std::string& bytes, std::uint32_t dataSize) {
    std::vector<float> left;
    for (std::size_t at = 44; at + 4 <= 44 + std::size_t(dataSize) && at + 4 <= bytes.size(); at += 4) {
        std::int16_t v;
        std::memcpy(&v, bytes.data() + at, 2);
        left.push_back(float(v) / 32768.0f);
    }
    return left;
}

RefPtr<OutputStream> playTone(AudioDevice* device, int frames, bool repeat) {
    const auto samples = coretest::sine(1, kRate, frames, 440, 0.5);
    RefPtr<SampleBuffer> buffer(adr::createSampleBuffer(samples.data(), frames, 1, kRate, SF_S16));
    RefPtr<OutputStream> stream(adr::Stream::open(device, buffer->openStream(), true));
    if (stream) {
        stream->setRepeat(repeat ? 1 : 0);
        stream->play();
    }
    return stream;
}

TEST(FileDevice, TheFileIsAValidWavWhileItIsWritten) {
    const std::string path = scratchPath("live") + ".wav";
    RefPtr<AudioDevice> device(adr::openDevice("file", ("path=" + path + ",realtime=1").c_str()));
    ASSERT_TRUE(device);
    RefPtr<OutputStream> stream = playTone(device.get(), kRate, true);
    ASSERT_TRUE(stream);
    // Whenever it is looked at: the header is whole, its two sizes agree, and it never claims more
    // than is there (the header is read before the frames after it, so frames written meanwhile
    // only add to what is present). Before long it claims frames while the device is still open.
    int looks = 0;
    bool claimed = false;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!claimed && std::chrono::steady_clock::now() < limit) {
        const WavView v = view(readAll(path));
        if (v.present == 0 && v.riffSize == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue; // the header is not out yet
        }
        ++looks;
        ASSERT_TRUE(v.header) << "look " << looks;
        ASSERT_EQ(v.riffSize, v.dataSize + 36) << "look " << looks;
        ASSERT_LE(v.dataSize, v.present) << "look " << looks;
        ASSERT_EQ(v.dataSize % 4, 0u);
        claimed = v.dataSize >= kBytesPerSecond / 2;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(claimed) << "the header claimed no frames while the device was open";
    stream.reset();
    device.reset();
    std::vector<float> stereo;
    int rate = 0;
    EXPECT_TRUE(coretest::readWav(path, stereo, rate)) << "complete once the device is released";
    std::filesystem::remove(path);
}
#if defined(_WIN32)
// What needs a full device, a killed child, a FIFO or a pipe by its /proc name is Linux's alone.
TEST(FileDevice, AWriteThatFailsIsToldAndTheFileKeepsWhatGotOut) {
    SKIP_ON_WINDOWS("no /dev/full and no tmpfs mount to fill");
}
TEST(FileDevice, AKilledProgramLeavesAPlayableFile) {
    SKIP_ON_WINDOWS("the program is killed by a POSIX signal in a forked child");
}
TEST(FileDevice, StreamsThatCannotSeek) {
    SKIP_ON_WINDOWS("a FIFO and a pipe opened by its /proc name have no Windows form");
}
TEST(FileDevice, AFifoNobodyReadsIsRefusedAtOnce) {
    SKIP_ON_WINDOWS("its file systems hold no FIFOs");
}
#else

// A disk that fills, or a device that takes nothing: one line on standard error names the file and
// the reason (ADR_LOG=0 silences it), the mix goes on, and a regular file ends with whole frames that
// its sizes count exactly.
TEST(FileDevice, AWriteThatFailsIsToldAndTheFileKeepsWhatGotOut) {
    struct Case {
        const char* name;
        bool smallDisk; // else /dev/full
        bool log;
        bool fullFromStart = false; // the disk has no room left before the device opens
    };
    for (const Case c : {Case{"/dev/full", false, true}, Case{"/dev/full, ADR_LOG=0", false, false},
                         Case{"a full disk", true, true}, Case{"a disk full from the start", true, true, true}}) {
        SCOPED_TRACE(c.name);
        std::string path = "/dev/full";
        std::string mountPoint;
        if (c.smallDisk) {
            mountPoint = scratchPath("small");
            std::filesystem::create_directories(mountPoint);
            if (mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=64k") != 0) {
                std::filesystem::remove(mountPoint);
                std::printf("no small file system can be mounted here (%s): the full-disk case is not run\n",
                            std::strerror(errno));
                continue;
            }
            path = mountPoint + "/rec.wav";
            if (c.fullFromStart) {
                std::ofstream filler(mountPoint + "/filler", std::ios::binary);
                const std::string block(4096, '\0');
                while (filler.write(block.data(), std::streamsize(block.size())) && filler.flush()) {
                }
            }
        }
        if (c.log)
            unsetenv("ADR_LOG");
        else
            setenv("ADR_LOG", "0", 1);
        testing::internal::CaptureStderr();
        RefPtr<AudioDevice> device(adr::openDevice("file", ("path=" + path + ",realtime=0").c_str()));
        bool playing = false;
        if (device) {
            RefPtr<OutputStream> stream = playTone(device.get(), kRate, true);
            // Written as fast as the mixer goes: 64 KB are 16,384 frames, all written (or refused)
            // before the mix goes past them.
            playing = stream && eventually([&] { return stream->getPosition() > 16384 + 4800; }) &&
                      stream->isPlaying();
            stream.reset();
            device.reset();
        }
        const std::string err = testing::internal::GetCapturedStderr();
        unsetenv("ADR_LOG");
        EXPECT_TRUE(playing) << "the device opens and the mix goes on";
        const bool told = err.find(path + ": cannot be written (No space left on device)") != std::string::npos;
        EXPECT_EQ(told, c.log) << err;
        if (c.log) {
            EXPECT_EQ(occurrences(err, "cannot be written"), 1u) << err;
        } else {
            EXPECT_EQ(err, "");
        }
        if (c.fullFromStart) {
            EXPECT_FALSE(std::filesystem::exists(path)) << "a target that cannot hold its header is not left";
            umount2(mountPoint.c_str(), MNT_DETACH);
            std::filesystem::remove(mountPoint);
        } else if (c.smallDisk) {
            const WavView v = view(readAll(path));
            EXPECT_TRUE(v.header);
            EXPECT_GT(v.dataSize, 0u);
            EXPECT_EQ(v.dataSize % 4, 0u);
            EXPECT_EQ(v.dataSize, v.present) << "the sizes count every whole frame that got out, and no more";
            EXPECT_EQ(v.riffSize, v.dataSize + 36);
            umount2(mountPoint.c_str(), MNT_DETACH);
            std::filesystem::remove(mountPoint);
        }
    }
}

TEST(FileDevice, AKilledProgramLeavesAPlayableFile) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs this test again from its start, so the path must not depend on the process:
    // beside the test program, which is one per build tree.
    const std::string path =
        (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "file-device-killed.wav").string();
    // The child plays a tone into the file, and once a second and a half of it is there it dies at
    // once: no destructor, no release, no final header.
    EXPECT_EXIT(
        {
            AudioDevice* device = adr::openDevice("file", ("path=" + path + ",realtime=1").c_str());
            device->ref();
            playTone(device, kRate, true)->ref();
            std::error_code error;
            eventually([&] { return std::filesystem::file_size(path, error) >= 44 + kBytesPerSecond * 3 / 2; });
            raise(SIGKILL);
        },
        testing::KilledBySignal(SIGKILL), "");
    const std::string bytes = readAll(path);
    const WavView v = view(bytes);
    ASSERT_TRUE(v.header);
    EXPECT_EQ(v.riffSize, v.dataSize + 36);
    EXPECT_LE(v.dataSize, v.present);
    EXPECT_LE(v.present - v.dataSize, kBytesPerSecond) << "more than a second of frames is not counted";
    ASSERT_GE(v.present, kBytesPerSecond * 3 / 2);
    const auto left = claimedLeft(bytes, v.dataSize);
    ASSERT_GT(left.size(), std::size_t(kRate / 2));
    EXPECT_NEAR(coretest::frequency(std::vector<float>(left.begin() + kRate / 10, left.end()), kRate), 440, 1);
    std::filesystem::remove(path);
}

// Streams that cannot seek: a FIFO, and a pipe opened by its /proc name.
class FileDeviceStream : public testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        if (std::string(GetParam()) == "fifo") {
            path = scratchPath("fifo");
            std::filesystem::remove(path);
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
            reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(reader, 0);
            ASSERT_EQ(fcntl(reader, F_SETFL, fcntl(reader, F_GETFL) & ~O_NONBLOCK), 0);
        } else {
            int ends[2];
            ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
            reader = ends[0];
            writer = ends[1]; // held until the device has its own, then given up
            path = "/proc/self/fd/" + std::to_string(writer);
        }
    }
    void TearDown() override {
        if (reader >= 0)
            close(reader);
        if (writer >= 0)
            close(writer);
        if (std::string(GetParam()) == "fifo")
            std::filesystem::remove(path);
    }
    // The device's own end is the only writer from now on.
    void onlyTheDeviceWrites() {
        if (writer >= 0)
            close(writer);
        writer = -1;
    }

    std::string path;
    int reader = -1;
    int writer = -1;
};

INSTANTIATE_TEST_SUITE_P(Kinds, FileDeviceStream, testing::Values("fifo", "pipe"));

TEST_P(FileDeviceStream, GetsOneStreamingHeaderAndThenOnlyFrames) {
    std::string received;
    std::thread drain;
    {
        RefPtr<AudioDevice> device(adr::openDevice("file", ("path=" + path + ",realtime=0").c_str()));
        onlyTheDeviceWrites();
        ASSERT_TRUE(device) << "the device did not open " << path;
        // Read from the moment there is a writer (a FIFO without one reads as ended).
        drain = std::thread([&] {
            char chunk[4096];
            for (ssize_t n; (n = read(reader, chunk, sizeof chunk)) != 0;)
                if (n > 0)
                    received.append(chunk, std::size_t(n));
                else if (errno != EINTR)
                    break;
        });
        RefPtr<OutputStream> stream = playTone(device.get(), kRate / 10, false);
        EXPECT_TRUE(stream);
        EXPECT_TRUE(stream && eventually([&] { return !stream->isPlaying(); }));
    } // released: its end of the stream is closed, the reader sees the end
    drain.join();
    const WavView v = view(received);
    ASSERT_TRUE(v.header);
    EXPECT_EQ(v.riffSize, 0xFFFFFFFFu) << "a stream's sizes are unknown";
    EXPECT_EQ(v.dataSize, 0xFFFFFFFFu);
    EXPECT_EQ(occurrences(received, "RIFF"), 1u) << "a second header was written";
    EXPECT_EQ(occurrences(received, "WAVEfmt "), 1u);
    EXPECT_EQ(v.present % 4, 0u);
    // The tenth of a second, the last block of the mix rounded up.
    EXPECT_GE(v.present / 4, std::size_t(kRate / 10));
    EXPECT_LE(v.present / 4, std::size_t(kRate / 10 + kRate / 50));
    const auto left = claimedLeft(received, std::uint32_t(v.present));
    EXPECT_NEAR(coretest::frequency(std::vector<float>(left.begin() + 480, left.begin() + kRate / 10 - 480), kRate),
                440, 1);
}

TEST_P(FileDeviceStream, AReaderThatGoesAwayEndsTheWritingNotTheProgram) {
    RefPtr<AudioDevice> device(adr::openDevice("file", ("path=" + path + ",realtime=0").c_str()));
    onlyTheDeviceWrites();
    ASSERT_TRUE(device);
    char header[44];
    ASSERT_EQ(read(reader, header, sizeof header), ssize_t(sizeof header));
    close(reader); // writes from now on fail (EPIPE), and must not raise SIGPIPE on the process
    reader = -1;
    RefPtr<OutputStream> stream = playTone(device.get(), kRate, false);
    ASSERT_TRUE(stream);
    EXPECT_TRUE(eventually([&] { return !stream->isPlaying(); })) << "the sound did not end by itself";
}

TEST(FileDevice, AFifoNobodyReadsIsRefusedAtOnce) {
    const std::string path = scratchPath("unread-fifo");
    std::filesystem::remove(path);
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    EXPECT_EQ(adr::openDevice("file", ("path=" + path).c_str()), nullptr);
    std::filesystem::remove(path);
}

#endif

} // namespace
