// The monitor clock of the start-to-first-frame scenes: a PulseAudio record stream over the sink's
// monitor, read on a thread of its own in fragments of a few frames. Its frame count is the clock:
// the count at the start call (the frames read, and the part of a fragment that has passed since the
// last read came in) set against the sound's first loud frame is the start's latency as the output
// had it. A short fragment also asks the sink for short blocks, so every side plays into the same
// small blocks.
#include "PathScene.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace pathbench {

namespace {
// Louder than this, in 16-bit steps, is sound; the monitor of an idle null sink is exact zeros.
constexpr int kThreshold = 256;
} // namespace

struct MonitorClock::State {
    pa_simple* stream = nullptr;
    std::thread reader;
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable changed;
    std::int64_t framesRead = 0;  // under mutex, as the four below
    std::chrono::steady_clock::time_point lastRead{};
    std::int64_t lastLoud = -1;   // the last loud frame seen
    std::int64_t armedAt = -1;    // looking for the first loud frame from here on
    std::int64_t found = -1;      // what that look found
    bool failed = false;

    void run() {
        std::vector<std::int16_t> block(std::size_t(kFragmentFrames) * 2);
        while (!stop.load()) {
            int code = 0;
            if (pa_simple_read(stream, block.data(), block.size() * sizeof(std::int16_t), &code) < 0) {
                std::lock_guard lock(mutex);
                failed = true;
                changed.notify_all();
                return;
            }
            std::lock_guard lock(mutex);
            for (int f = 0; f < kFragmentFrames; ++f) {
                const int l = std::abs(int(block[std::size_t(f) * 2]));
                const int r = std::abs(int(block[std::size_t(f) * 2 + 1]));
                if (std::max(l, r) > kThreshold) {
                    const std::int64_t frame = framesRead + f;
                    lastLoud = frame;
                    if (armedAt >= 0 && found < 0 && frame >= armedAt) {
                        found = frame;
                    }
                }
            }
            framesRead += kFragmentFrames;
            lastRead = std::chrono::steady_clock::now();
            changed.notify_all();
        }
    }
};

MonitorClock::MonitorClock(const std::string& source) : mState(std::make_unique<State>()) {
    pa_sample_spec sampleFormat{};
    sampleFormat.format = PA_SAMPLE_S16LE;
    sampleFormat.rate = kOutputRate;
    sampleFormat.channels = 2;
    pa_buffer_attr attr{};
    attr.maxlength = std::uint32_t(-1);
    attr.tlength = attr.prebuf = attr.minreq = std::uint32_t(-1);
    attr.fragsize = std::uint32_t(kFragmentFrames * 4);
    int code = 0;
    mState->stream = pa_simple_new(nullptr, "engine_path_bench", PA_STREAM_RECORD, source.c_str(), "monitor clock",
                                   &sampleFormat, nullptr, &attr, &code);
    if (mState->stream == nullptr) {
        mError = std::string("cannot record ") + source + ": " + pa_strerror(code);
        return;
    }
    mState->reader = std::thread([state = mState.get()] { state->run(); });
    mOk = true;
}

MonitorClock::~MonitorClock() {
    if (mState->reader.joinable()) {
        mState->stop = true;
        mState->reader.join(); // the source delivers a fragment every few ms, so the read returns
    }
    if (mState->stream != nullptr) {
        pa_simple_free(mState->stream);
    }
}

bool MonitorClock::waitForSilence(double seconds, double timeoutSeconds) {
    const auto quiet = std::int64_t(seconds * kOutputRate);
    std::unique_lock lock(mState->mutex);
    return mState->changed.wait_for(lock, std::chrono::duration<double>(timeoutSeconds), [&] {
        return mState->failed || mState->framesRead - std::max<std::int64_t>(mState->lastLoud, 0) >= quiet;
    }) && !mState->failed;
}

std::int64_t MonitorClock::arm() {
    std::lock_guard lock(mState->mutex);
    const double since = std::chrono::duration<double>(std::chrono::steady_clock::now() - mState->lastRead).count();
    const auto passed = std::int64_t(since * kOutputRate);
    mState->armedAt = mState->framesRead + std::clamp<std::int64_t>(passed, 0, kFragmentFrames - 1);
    mState->found = -1;
    return mState->armedAt;
}

std::int64_t MonitorClock::waitForSound(double timeoutSeconds) {
    std::unique_lock lock(mState->mutex);
    mState->changed.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
                             [&] { return mState->failed || mState->found >= 0; });
    const std::int64_t found = mState->found;
    mState->armedAt = -1;
    return found;
}

} // namespace pathbench
