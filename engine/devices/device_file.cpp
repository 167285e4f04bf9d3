// The file device: the mix as a 16-bit stereo WAV file. With realtime=1 it is written at real-time
// pace, silence included; with realtime=0 it is written as fast as the mixer can go while something
// plays, and nothing is written while nothing plays, so a test gets exactly its sounds at once.
//
// A regular file is a valid WAV at every moment: the header's sizes start at zero and are brought
// up to date by the writer thread at least every half second of audio or of time (and whenever it
// goes idle), always after the frames they count have been written, so a program that is killed
// leaves a playable file missing at most its last half second. Anything that cannot seek (a pipe, a
// FIFO, a terminal) gets one streaming header whose sizes say "unknown", and nothing else but frames:
// a header is never written twice there. A reader that goes away, or a full disk, ends the writing,
// not the program: the mix goes on at its pace, so sounds still end by themselves. The failure is
// told in one line on standard error (ADR_LOG=0 silences it), and a regular file keeps the whole
// frames that got out, its sizes saying so.
#include "Device.h"
#include "OutputStage.h"
#include "devices/OutputThread.h"
#include "devices/Pacer.h"

#include <soundsystem/platform/File.h>
#include <soundsystem/platform/Paths.h>
#include <soundsystem/platform/Threads.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <string>

namespace adr {
namespace {

void putLittle(std::uint8_t* at, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        at[i] = std::uint8_t(value >> (8 * i));
}

// Writes all of the bytes, or fails (the reason in errno); written counts what got out either way.
bool writeAll(int fd, const std::uint8_t* bytes, std::size_t size, std::size_t& written) {
    written = 0;
    while (size > 0) {
        const std::int64_t n = platform::WriteFile(fd, bytes, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        bytes += n;
        size -= std::size_t(n);
        written += std::size_t(n);
    }
    return true;
}

bool pwriteAll(int fd, const std::uint8_t* bytes, std::size_t size, std::int64_t at) {
    while (size > 0) {
        const std::int64_t n = platform::WriteFileAt(fd, bytes, size, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        size -= std::size_t(n);
        at += n;
    }
    return true;
}

class FileDevice final : public Device {
public:
    FileDevice(int rate, bool realtime, std::string path, bool log)
        : Device("file", rate, realtime), m_realtime(realtime), m_patchBytes(std::uint64_t(rate) * 4 / 2),
          m_path(std::move(path)), m_log(log) {}
    ~FileDevice() override {
        close(); // joins the writer thread
        patchSizes();
        if (m_fd >= 0)
            platform::CloseFile(m_fd);
    }

    // Opens the target once the device is made (a process's first device builds the mixer's tables
    // first, which takes a while), so an existing file is left as it is until then. A regular file is
    // then a WAV at once: the header goes over its start before it is cut to the header's length, so
    // no moment leaves it empty or holding anything but a WAV (between the two steps its sizes
    // already say it holds no frames). False when the target cannot be opened.
    bool openTarget() {
        platform::TFileStatus existing;
        bool absent = !platform::PathStatus(m_path, existing) && errno == ENOENT;
        if (absent && createWithHeader())
            return true;
        // Not blocking in open: a FIFO that nobody reads yet fails at once (ENXIO) instead of holding
        // the caller until a reader comes. Writes block as usual. A target still missing is made
        // here only if nobody made it meanwhile, so that the file taken away below is one of ours.
        const unsigned mode = platform::omWrite | platform::omCreate | platform::omNonBlocking;
        m_fd = platform::OpenFile(m_path, absent ? mode | platform::omExclusive : mode);
        if (m_fd < 0 && absent && errno == EEXIST) {
            absent = false;
            m_fd = platform::OpenFile(m_path, mode);
        }
        if (m_fd < 0)
            return false;
        platform::TFileStatus status;
        if (!platform::SetBlocking(m_fd) || !platform::FileStatus(m_fd, status))
            return false;
        // Only a regular file, whose start we can go back to, gets its sizes patched.
        m_seekable =
            status.Kind == platform::TFileKind::Regular && platform::SeekFile(m_fd, 0, TSeekOrigin::soCurrent) == 0;
        if (m_seekable) {
            const std::array<std::uint8_t, 44> header = makeHeader();
            m_headerWritten = pwriteAll(m_fd, header.data(), header.size(), 0) &&
                              platform::TruncateFile(m_fd, std::int64_t(header.size())) &&
                              platform::SeekFile(m_fd, std::int64_t(header.size()), TSeekOrigin::soBeginning) ==
                                  std::int64_t(header.size());
            if (!m_headerWritten) {
                const int error = errno;
                // A file made here that cannot hold even its header (a full disk) is taken away
                // again, so where there was nothing no file is left that is no WAV.
                if (absent) {
                    platform::CloseFile(m_fd);
                    m_fd = -1;
                    removeTarget();
                }
                fail(error);
            }
        }
        return true;
    }

    void start() { m_thread.start([this] { run(); }); }

private:
    // A target that does not exist yet is made under a temporary name beside it, holding its header,
    // and renamed into place, never over a file that appeared meanwhile: it is never seen empty.
    // False, with nothing left behind, when that cannot be done; the target is then opened as an
    // existing one is.
    bool createWithHeader() {
        std::string name;
        const int folder = openFolder(name);
        if (folder < 0)
            return false;
        const std::string temporary = "." + name + ".part-" + std::to_string(reinterpret_cast<std::uintptr_t>(this));
        const int fd = platform::OpenFileIn(folder, temporary, platform::omWrite | platform::omCreate | platform::omExclusive);
        bool made = false;
        if (fd >= 0) {
            m_seekable = true;
            const std::array<std::uint8_t, 44> header = makeHeader();
            made = pwriteAll(fd, header.data(), header.size(), 0) &&
                   platform::SeekFile(fd, std::int64_t(header.size()), TSeekOrigin::soBeginning) ==
                       std::int64_t(header.size()) &&
                   platform::RenameIn(folder, temporary, name, true);
            if (made) {
                m_fd = fd;
                m_headerWritten = true;
            } else {
                m_seekable = false;
                platform::RemoveFileIn(folder, temporary);
                platform::CloseFile(fd);
            }
        }
        platform::CloseFile(folder);
        return made;
    }

    // The folder that holds the target, opened, and the target's name in it; -1 when there is none.
    int openFolder(std::string& name) const {
        const std::size_t root = platform::PathRootLength(m_path);
        std::size_t end = m_path.size();
        while (end > root && !platform::IsPathSeparator(m_path[end - 1]))
            --end;
        name = m_path.substr(end);
        if (name.empty())
            return -1;
        return platform::OpenFile(end > 0 ? m_path.substr(0, end) : std::string("."),
                                  platform::omRead | platform::omFolder);
    }

    void removeTarget() const {
        std::string name;
        const int folder = openFolder(name);
        if (folder < 0)
            return;
        platform::RemoveFileIn(folder, name);
        platform::CloseFile(folder);
    }

    // Data beyond this would overflow the RIFF sizes: a regular file stops growing there.
    static constexpr std::uint64_t kMaxDataBytes = 0xFFFFFFFFull - 36 - 65536;
    static constexpr auto kPatchInterval = std::chrono::milliseconds(500);

    void stopOutput() override { m_thread.stop(); }

    void woken() override { m_thread.wake(); }

    // On a stream the sizes are the largest there are, which readers of streamed WAV take as "until
    // the end".
    std::array<std::uint8_t, 44> makeHeader() {
        std::array<std::uint8_t, 44> h{'R', 'I', 'F', 'F', 0,  0, 0, 0, 'W', 'A', 'V', 'E',
                                       'f', 'm', 't', ' ', 16, 0, 0, 0, 1,   0,   2,   0};
        const std::uint32_t rate = std::uint32_t(mixer().sampleRate());
        const std::uint32_t unknown = 0xFFFFFFFFu;
        putLittle(&h[4], m_seekable ? 36u : unknown, 4);
        putLittle(&h[24], rate, 4);
        putLittle(&h[28], rate * 4, 4); // bytes per second
        putLittle(&h[32], 4, 2);        // bytes per frame
        putLittle(&h[34], 16, 2);       // bits per sample
        h[36] = 'd';
        h[37] = 'a';
        h[38] = 't';
        h[39] = 'a';
        putLittle(&h[40], m_seekable ? 0u : unknown, 4);
        return h;
    }

    // Anything but a regular file gets its header here, on the writer thread (a pipe whose reader
    // has gone would raise SIGPIPE, which that thread keeps blocked).
    void writeStreamHeader() {
        if (m_seekable)
            return;
        const std::array<std::uint8_t, 44> header = makeHeader();
        std::size_t written = 0;
        m_headerWritten = writeAll(m_fd, header.data(), header.size(), written);
        if (!m_headerWritten)
            fail(errno);
    }

    // The writing ends here; the mix goes on without it.
    void fail(int error) {
        m_failed = true;
        if (m_log)
            std::fprintf(stderr, "libaudiere: file output: %s: cannot be written (%s); the mix keeps time without it\n",
                         m_path.c_str(), std::strerror(error));
    }

    // Brings a regular file's sizes up to the frames written so far (which are in the file already:
    // there is no buffer of ours in between).
    void patchSizes() {
        if (!m_seekable || !m_headerWritten || m_patchedBytes == m_dataBytes)
            return;
        std::uint8_t size[4];
        putLittle(size, std::uint32_t(36 + m_dataBytes), 4);
        bool ok = pwriteAll(m_fd, size, 4, 4);
        putLittle(size, std::uint32_t(m_dataBytes), 4);
        ok = ok && pwriteAll(m_fd, size, 4, 40);
        if (ok)
            m_patchedBytes = m_dataBytes;
        m_lastPatch = std::chrono::steady_clock::now();
    }

    void patchWhenDue() {
        if (m_dataBytes - m_patchedBytes >= m_patchBytes ||
            std::chrono::steady_clock::now() - m_lastPatch >= kPatchInterval)
            patchSizes();
    }

    void writeBlock(const std::vector<float>& block, std::vector<std::uint8_t>& bytes) {
        if (m_failed || (m_seekable && m_dataBytes + bytes.size() > kMaxDataBytes))
            return;
        for (std::size_t i = 0; i < block.size(); ++i) {
            const std::int16_t v = toPcm16(block[i]);
            putLittle(&bytes[2 * i], std::uint16_t(v), 2);
        }
        std::size_t written = 0;
        if (writeAll(m_fd, bytes.data(), bytes.size(), written)) {
            m_dataBytes += bytes.size();
        } else {
            const int error = errno;
            // The whole frames that got out count; a part of one is cut off again, so the file ends
            // where its sizes say.
            m_dataBytes += written / 4 * 4;
            if (m_seekable && written % 4 != 0) {
                // Should the cut fail, the sizes still say where the frames end, and readers stop there.
                [[maybe_unused]] const bool cut = platform::TruncateFile(m_fd, std::int64_t(44 + m_dataBytes));
            }
            fail(error);
            patchSizes(); // rewrites bytes already on the disk: a full disk takes it
            return;
        }
        patchWhenDue();
    }

    void run() {
        platform::NameThread("adr file");
        platform::BlockBrokenPipeSignal(); // a write to a closed pipe fails with EPIPE instead
        writeStreamHeader();
        m_lastPatch = std::chrono::steady_clock::now();

        const int period = mixer().sampleRate() / 100; // about 10 ms
        std::vector<float> block(std::size_t(period) * 2);
        std::vector<std::uint8_t> bytes(block.size() * 2);
        Pacer pacer(mixer().sampleRate(), std::chrono::milliseconds(200));
        pacer.restart(Pacer::Clock::now());
        while (m_thread.running()) {
            if (m_realtime) {
                mixer().render(block.data(), period);
                writeBlock(block, bytes);
                pacer.advance(period);
                pacer.forgiveStall(Pacer::Clock::now());
                m_thread.sleepUntil(pacer.due());
                continue;
            }
            if (!mixer().idle()) {
                fill(); // this thread is not a real-time callback: it decodes for itself
                mixer().render(block.data(), period);
                writeBlock(block, bytes);
                continue;
            }
            patchSizes(); // nothing plays: the file is complete as it stands
            // Sleep until a stream starts (the limit only guards against a missed wake).
            m_thread.sleepUntilWoken(std::chrono::milliseconds(50));
        }
    }

    int m_fd = -1;
    bool m_seekable = false;
    const bool m_realtime;
    const std::uint64_t m_patchBytes; // half a second of frames
    // Writer thread only (and the destructor, once the writer is joined).
    std::uint64_t m_dataBytes = 0;
    std::uint64_t m_patchedBytes = 0;
    std::chrono::steady_clock::time_point m_lastPatch;
    bool m_headerWritten = false;
    bool m_failed = false;
    const std::string m_path; // for the failure's line
    const bool m_log;

    OutputThread m_thread;
};

} // namespace

audiere::AudioDevice* openFileDevice(const DeviceParameters& parameters) {
    const auto path = parameters.find("path");
    if (path == parameters.end() || path->second.empty())
        return nullptr;
    bool realtime = true;
    if (const auto it = parameters.find("realtime"); it != parameters.end())
        realtime = it->second != "0";
    auto device = std::make_unique<FileDevice>(requestedRate(parameters, 48000), realtime, path->second,
                                               loggingWanted());
    if (!device->openTarget())
        return nullptr;
    device->start();
    return device.release();
}

} // namespace adr
