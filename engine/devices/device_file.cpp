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

#include "platform/File.h"
#include "platform/Threads.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
    FileDevice(int fd, bool seekable, int rate, bool realtime, std::string path, bool log)
        : Device("file", rate, realtime), m_fd(fd), m_seekable(seekable), m_realtime(realtime),
          m_patchBytes(std::uint64_t(rate) * 4 / 2), m_path(std::move(path)), m_log(log) {
        m_thread = std::thread([this] { run(); });
    }
    ~FileDevice() override {
        close(); // joins the writer thread
        patchSizes();
        platform::CloseFile(m_fd);
    }

private:
    // Data beyond this would overflow the RIFF sizes: a regular file stops growing there.
    static constexpr std::uint64_t kMaxDataBytes = 0xFFFFFFFFull - 36 - 65536;
    static constexpr auto kPatchInterval = std::chrono::milliseconds(500);

    void stopOutput() override {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }

    void woken() override {
        {
            std::lock_guard lock(m_mutex);
            m_kicked = true;
        }
        m_wake.notify_all();
    }

    // Written first, on the writer thread (a pipe whose reader has gone would raise SIGPIPE, which
    // that thread keeps blocked). On a stream the sizes are the largest there are, which readers of
    // streamed WAV take as "until the end".
    void writeHeader() {
        std::uint8_t h[44] = {'R', 'I', 'F', 'F', 0,  0, 0, 0, 'W', 'A', 'V', 'E',
                              'f', 'm', 't', ' ', 16, 0, 0, 0, 1,   0,   2,   0};
        const std::uint32_t rate = std::uint32_t(mixer().sampleRate());
        const std::uint32_t unknown = 0xFFFFFFFFu;
        putLittle(h + 4, m_seekable ? 36u : unknown, 4);
        putLittle(h + 24, rate, 4);
        putLittle(h + 28, rate * 4, 4); // bytes per second
        putLittle(h + 32, 4, 2);        // bytes per frame
        putLittle(h + 34, 16, 2);       // bits per sample
        h[36] = 'd';
        h[37] = 'a';
        h[38] = 't';
        h[39] = 'a';
        putLittle(h + 40, m_seekable ? 0u : unknown, 4);
        std::size_t written = 0;
        m_headerWritten = writeAll(m_fd, h, sizeof h, written);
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
        platform::BlockBrokenPipeSignal(); // a write to a closed pipe fails with EPIPE instead
        writeHeader();
        m_lastPatch = std::chrono::steady_clock::now();

        using Clock = std::chrono::steady_clock;
        const int period = mixer().sampleRate() / 100; // 10 ms
        std::vector<float> block(std::size_t(period) * 2);
        std::vector<std::uint8_t> bytes(block.size() * 2);
        auto next = Clock::now();
        std::unique_lock lock(m_mutex);
        while (!m_stop) {
            lock.unlock();
            if (m_realtime) {
                mixer().render(block.data(), period);
                writeBlock(block, bytes);
                lock.lock();
                next += std::chrono::milliseconds(10);
                if (Clock::now() - next > std::chrono::milliseconds(200))
                    next = Clock::now();
                m_wake.wait_until(lock, next, [this] { return m_stop; });
                continue;
            }
            if (!mixer().idle()) {
                fill(); // this thread is not a real-time callback: it decodes for itself
                mixer().render(block.data(), period);
                writeBlock(block, bytes);
                lock.lock();
                continue;
            }
            patchSizes(); // nothing plays: the file is complete as it stands
            lock.lock();
            // Sleep until a stream starts (the timeout only guards against a missed wake).
            m_wake.wait_for(lock, std::chrono::milliseconds(50), [this] { return m_stop || m_kicked; });
            m_kicked = false;
        }
    }

    const int m_fd;
    const bool m_seekable;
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

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    bool m_kicked = false;
    std::thread m_thread;
};

} // namespace

audiere::AudioDevice* openFileDevice(const DeviceParameters& parameters) {
    const auto path = parameters.find("path");
    if (path == parameters.end() || path->second.empty())
        return nullptr;
    bool realtime = true;
    if (const auto it = parameters.find("realtime"); it != parameters.end())
        realtime = it->second != "0";
    // Not blocking in open: a FIFO that nobody reads yet fails at once (ENXIO) instead of holding the
    // caller until a reader comes. Writes block as usual.
    const int fd = platform::OpenFile(path->second, platform::omWrite | platform::omCreate | platform::omTruncate |
                                                        platform::omNonBlocking);
    if (fd < 0)
        return nullptr;
    platform::TFileStatus status;
    if (!platform::SetBlocking(fd) || !platform::FileStatus(fd, status)) {
        platform::CloseFile(fd);
        return nullptr;
    }
    // Only a regular file, whose start we can go back to, gets its sizes patched.
    const bool seekable =
        status.Kind == platform::TFileKind::Regular && platform::SeekFile(fd, 0, TSeekOrigin::soCurrent) == 0;
    try {
        const char* log = std::getenv("ADR_LOG");
        return new FileDevice(fd, seekable, requestedRate(parameters, 48000), realtime, path->second,
                              !(log && std::strcmp(log, "0") == 0));
    } catch (...) {
        platform::CloseFile(fd);
        throw;
    }
}

} // namespace adr
