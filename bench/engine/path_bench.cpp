// The component's path against SDL2_mixer and OpenAL Soft, in one run: for WAV, Ogg Vorbis and MP3
// sets and K looping voices (each its own sound), K voices are started one after another on this
// thread, played in real time at 48 kHz for a while, and released one after another. Every scene
// runs in a child process of its own (this program again), so its CPU and peak memory are its own.
// Prints markdown tables of "| figure | ours | peer | ratio | goal |".
//
// Every side mixes in periods of 1,024 frames: the engine's null device by construction, SDL2_mixer
// opened with 1,024-frame chunks, OpenAL Soft as its configuration says (bench.sh passes one with
// period_size = 1024 at 48 kHz; without frequency = 48000 it scales its period to the context's
// rate). The periods the peers really mixed are read back and printed under each table.
//
// What is measured, per scene, whose phases are: the load, the starts, kWarmUpSeconds, then the
// steady stretch up to --seconds after the last start:
//   CPU     the process's CPU time (every thread) over the steady stretch, divided by the audio
//           mixed meanwhile: SDL_mixer's post-mix byte count, OpenAL's device clock, the wall
//           clock for the engine's null device (which keeps real-time pace by construction). The
//           stretch begins kWarmUpSeconds after the last start on every side: the peers decode
//           every sound when they load it, the engine on its workers after the sound's first Play,
//           and the stretch compares mixing with mixing once both have decoded
//   whole   the CPU time of the whole scene, from the load to the end of the stretch: what a
//           program pays to load the sounds and play them for --seconds after the last start
//   once    the CPU paid once, beyond the steady rate: the load, the starts and the warm-up,
//           less the warm-up's length at the stretch's rate (the peers' decoding is in their
//           load, the engine's in its warm-up)
//   behind  a voice whose position advanced less than the wall clock by more than kBehindMs over
//           the stretch; positions are read every 100 ms and unwrapped at the sound's length
//   Play    each start on the caller's thread (TSoundSystem::Play, Mix_PlayChannel, alSourcePlay)
//   release each release on the caller's thread (TSoundSystem::Stop, Mix_HaltChannel,
//           alSourceStop + alDeleteSources), and all of them together
//   memory  the peak resident size, and its growth from just before the first start over K;
//           for one sound on many voices also what a voice costs once playing: the resident
//           size, and the heap in use (every malloc arena, mmapped blocks included), each read
//           after half the voices have started and settled and again after all have, their
//           difference divided by the voices started in between. The decoded copy, the workers'
//           arenas and the other costs paid once are in both readings and cancel; what is left is
//           the cost of one more playing voice.
// With --rounds N every scene runs N times, the sides taking turns (each first in its turn), and
// each figure is the median of its side's runs (voices behind or stopped: the worst run).
//
// On a sound server (--first-frame-only, bench.sh's private PulseAudio), the time from a start call
// to the sound's first frame at the null sink's monitor, against SDL2_mixer and OpenAL Soft on the
// same server: see runFirstFrameTable.
//
// Usage: engine_path_bench [--sounds DIR] [--formats wav,ogg,mp3] [--voices 16,64,256,1024] [--lengths tenths,any]
//                          [--seconds S] [--rounds N] [--idle-seconds S] [--idle-rounds N] [--threads N]
//                          [--idle-only] [--first-frame-only] [--monitor SOURCE] [--first-frame-rounds N]
//                          [--first-frame-starts N]
#include "PathScene.h"
#include "ProcessUsage.h"
#include "SoundSet.h"

#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

using namespace pathbench;

namespace {

using Clock = std::chrono::steady_clock;
using Figures = std::map<std::string, double>;

constexpr double kBehindMs = 50.0;
constexpr double kSettleSeconds = 0.5;
// From the last start to the playing stretch, on every side (see "CPU" above).
constexpr double kWarmUpSeconds = 3.0;
// A scene starts voices for at most this long, and releases them for at most this long; the
// table says how many it got through.
constexpr double kStartBudgetSeconds = 20.0;
constexpr double kReleaseBudgetSeconds = 20.0;
constexpr int kIdleFrames = 512; // the buffer the engine's SDL output asks for
constexpr int kChunkFrames = 1024; // SDL2_mixer's, as the engine's null device mixes

struct Options {
    std::string sounds;
    std::vector<Format> formats{Format::Wav, Format::Vorbis, Format::Mp3};
    std::vector<int> voices{16, 64, 256, 1024};
    std::vector<Lengths> lengths{Lengths::Tenths, Lengths::Any};
    double seconds = 10.0; // played after the last start; the steady stretch is what follows the warm-up
    int rounds = 1;        // runs of every scene, the sides taking turns
    double idleSeconds = 5.0;
    int idleRounds = 5; // runs of each side, taken in turns
    int threads = 6;
    bool idleOnly = false; // only the idle table (bench.sh runs it again on a sound server)
    bool firstFrameOnly = false;
    std::string monitor = "bench.monitor";
    int firstFrameRounds = 3;
    int firstFrameStarts = 10; // counted starts per run
};

double msSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double quantile(std::vector<double> v, double q) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    const std::size_t i =
        std::min(v.size() - 1, std::size_t(std::ceil(q * double(v.size()))) - (q > 0 ? 1 : 0));
    return v[i];
}

void printTimes(const char* name, const std::vector<double>& ms) {
    std::printf(" %s_p50=%.4f %s_p99=%.4f %s_max=%.4f", name, quantile(ms, 0.5), name, quantile(ms, 0.99),
                name, ms.empty() ? 0.0 : *std::max_element(ms.begin(), ms.end()));
}

std::unique_ptr<Player> makePlayer(const std::string& name) {
    if (name == "ours") {
        return makeComponentPlayer();
    }
    if (name == "sdl") {
        return makeSdlMixerPlayer(kChunkFrames);
    }
    if (name == "sdl512") {
        return makeSdlMixerPlayer(512);
    }
    if (name == "openal") {
        return makeOpenAlPlayer();
    }
    return nullptr;
}

// ---- One scene, in the child

// The heap in use, in kB: allocated bytes in every arena plus blocks mmapped on their own.
double heapKb() {
    const struct mallinfo2 m = mallinfo2();
    return double(m.uordblks + m.hblkhd) / 1024.0;
}

int runScene(const std::string& playerName, Format format, int voices, double seconds, bool shared,
             const std::string& soundsDir, int setSize, Lengths lengths) {
    SoundSet set;
    std::string error;
    // The parent made the set already; this only reads its stamp and names its files.
    if (!makeSoundSet(soundsDir, format, std::max(setSize, voices), shared, 1, set, error, lengths)) {
        std::printf("error %s\n", error.c_str());
        return 1;
    }
    std::unique_ptr<Player> player = makePlayer(playerName);
    const ProcessUsage loadBegin = processUsage();
    const auto loadStart = Clock::now();
    if (!player || !player->load(set, voices, shared, error)) {
        std::printf("error %s\n", error.empty() ? "unknown player" : error.c_str());
        return 1;
    }
    const double loadCpu = processUsage().cpuSeconds - loadBegin.cpuSeconds;
    const double loadWall = msSince(loadStart) / 1000.0;
    const float gain = float(1.0 / std::sqrt(double(voices)));
    const long rssBefore = statusKb("VmRSS");
    const long loadPeak = statusKb("VmHWM"); // the load's peak, which the reset forgets
    const bool peakReset = resetPeakMemory();

    // Starting stops at the budget, so that a side whose starts take very long still finishes.
    std::vector<double> playMs;
    const int half = shared ? voices / 2 : -1;
    long rssHalf = -1;
    double heapHalf = -1;
    const auto startsBegin = Clock::now();
    const ProcessUsage startsUsage = processUsage();
    for (int i = 0; i < voices && msSince(startsBegin) < kStartBudgetSeconds * 1000.0; ++i) {
        if (i == half) {
            std::this_thread::sleep_for(std::chrono::duration<double>(kSettleSeconds));
            rssHalf = statusKb("VmRSS");
            heapHalf = heapKb();
        }
        const auto t = Clock::now();
        player->play(i);
        playMs.push_back(msSince(t));
        player->setGain(i, gain);
    }
    const int started = int(playMs.size());
    voices = started;
    std::this_thread::sleep_for(std::chrono::duration<double>(kSettleSeconds));
    const long rssFull = statusKb("VmRSS");
    const double heapFull = heapKb();
    std::this_thread::sleep_for(std::chrono::duration<double>(kWarmUpSeconds - kSettleSeconds));
    const double warmUpCpu = processUsage().cpuSeconds - startsUsage.cpuSeconds;
    const double warmUpWall = msSince(startsBegin) / 1000.0;

    // The steady stretch, to the given seconds after the last start: positions every 100 ms,
    // unwrapped at each voice's length.
    const double stretch = std::max(1.0, seconds - kWarmUpSeconds);
    const std::size_t n = std::size_t(voices);
    std::vector<std::int64_t> last(n, -1), advanced(n, 0), length(n, 0);
    for (int i = 0; i < voices; ++i) {
        last[std::size_t(i)] = player->position(i);
        length[std::size_t(i)] = player->length(i);
    }
    const double mixed0 = player->mixedSeconds();
    const ProcessUsage u0 = processUsage();
    const auto start = Clock::now();
    const auto end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(stretch));
    for (auto next = start + std::chrono::milliseconds(100);; next += std::chrono::milliseconds(100)) {
        std::this_thread::sleep_until(std::min(next, end));
        for (int i = 0; i < voices; ++i) {
            const std::int64_t p = player->position(i);
            const std::size_t v = std::size_t(i);
            if (p >= 0 && last[v] >= 0) {
                std::int64_t step = p - last[v];
                if (step < 0 && length[v] > 0) {
                    step += length[v];
                }
                advanced[v] += std::max<std::int64_t>(step, 0);
            }
            last[v] = p;
        }
        if (next >= end) {
            break;
        }
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const ProcessUsage u1 = processUsage();
    const double mixed1 = player->mixedSeconds();
    const double audio = mixed0 >= 0 && mixed1 >= 0 ? mixed1 - mixed0 : wall;

    int measured = 0, behind = 0, stopped = 0;
    double worstLagMs = 0;
    for (int i = 0; i < voices; ++i) {
        if (!player->playing(i)) {
            ++stopped;
        }
        if (last[std::size_t(i)] < 0) {
            continue;
        }
        ++measured;
        const double lagMs = (wall * kSoundRate - double(advanced[std::size_t(i)])) * 1000.0 / kSoundRate;
        worstLagMs = std::max(worstLagMs, lagMs);
        if (lagMs > kBehindMs) {
            ++behind;
        }
    }
    const long peak = statusKb("VmHWM");
    const long scenePeak = std::max(peak, loadPeak);

    std::vector<double> releaseMs;
    const auto releaseStart = Clock::now();
    for (int i = 0; i < voices && msSince(releaseStart) < kReleaseBudgetSeconds * 1000.0; ++i) {
        const auto t = Clock::now();
        player->release(i);
        releaseMs.push_back(msSince(t));
    }
    const double releaseAllMs = msSince(releaseStart);
    const int released = int(releaseMs.size());
    const int period = player->periodFrames();

    std::printf("result cpu=%.6f audio=%.6f wall=%.6f measured=%d behind=%d worst_lag_ms=%.2f stopped=%d "
                "rss_before_kb=%ld peak_kb=%ld scene_peak_kb=%ld peak_reset=%d release_all_ms=%.4f started=%d released=%d "
                "load_cpu=%.6f load_wall=%.6f warmup_cpu=%.6f warmup_wall=%.6f whole_cpu=%.6f period=%d",
                u1.cpuSeconds - u0.cpuSeconds, audio, wall, measured, behind, worstLagMs, stopped, rssBefore,
                peak, scenePeak, peakReset ? 1 : 0, releaseAllMs, started, released, loadCpu, loadWall, warmUpCpu, warmUpWall,
                u1.cpuSeconds - loadBegin.cpuSeconds, period);
    if (half > 0 && started > half) {
        std::printf(" marginal_voices=%d rss_half_kb=%ld rss_full_kb=%ld heap_half_kb=%.1f heap_full_kb=%.1f",
                    started - half, rssHalf, rssFull, heapHalf, heapFull);
    }
    printTimes("play", playMs);
    printTimes("release", releaseMs);
    std::printf("\n");
    std::fflush(stdout);
    if (released < voices) {
        std::_Exit(0); // the rest would take as long again to give back; the figures are out
    }
    player.reset();
    return 0;
}

// The start-to-first-frame scene, in the child: the side's output on the sound server, one short
// sound started again and again, each time once the monitor has been silent for a while.
int runFirstFrame(const std::string& side, const std::string& soundsDir, const std::string& monitor, int starts) {
    SoundSet set;
    std::string error;
    if (!makeLatencySound(soundsDir, set, error)) {
        std::printf("error %s\n", error.c_str());
        return 1;
    }
    // The recording runs before the output opens, so that the sink already has its short blocks.
    MonitorClock clock(monitor);
    if (!clock.ok()) {
        std::printf("error %s\n", clock.error().c_str());
        return 1;
    }
    std::unique_ptr<Player> player = makePlayer(side);
    if (!player || !player->load(set, 1, false, error)) {
        std::printf("error %s\n", error.empty() ? "unknown player" : error.c_str());
        return 1;
    }
    std::vector<double> ms;
    // The first start after the output opened also waits for the server's first request of a new
    // client (a second or two on a null sink); it is not counted.
    for (int i = 0; i <= starts; ++i) {
        if (!clock.waitForSilence(0.15, 10.0)) {
            std::printf("error the monitor did not fall silent\n");
            return 1;
        }
        // A start may fall anywhere in the output's period: the wait before it walks evenly over
        // 1,024 frames, the longest period of the sides, a different way into it every time.
        std::this_thread::sleep_for(std::chrono::duration<double>(
            std::fmod(0.5 + i * 0.6180339887498949, 1.0) * 1024.0 / kOutputRate));
        const std::int64_t armed = clock.arm();
        player->playOnce(0);
        const std::int64_t found = clock.waitForSound(10.0);
        if (found < 0) {
            std::printf("error the sound did not reach %s\n", monitor.c_str());
            return 1;
        }
        if (i > 0) {
            ms.push_back(double(found - armed) * 1000.0 / kOutputRate);
        }
    }
    std::printf("result output=%s starts=%d", player->output().c_str(), int(ms.size()));
    for (std::size_t i = 0; i < ms.size(); ++i) {
        std::printf(" ms%zu=%.3f", i, ms[i]);
    }
    std::printf("\n");
    std::fflush(stdout);
    player.reset();
    return 0;
}

int runIdle(const std::string& side, double seconds) {
    const IdleResult r = side == "ours" ? idleComponent(seconds) : idleBareSdl(seconds, kIdleFrames);
    if (!r.ok) {
        std::printf("error %s\n", r.error.c_str());
        return 1;
    }
    std::printf("result cpu=%.6f wakeups=%.1f seconds=%.6f output=%s\n", r.cpuSeconds, r.wakeups, r.seconds,
                r.output.c_str());
    return 0;
}

// ---- The parent: children, figures, tables

struct ChildResult {
    bool ok = false;
    std::string error;
    Figures figures;
    std::string output; // the idle scene's output name
};

ChildResult parse(const std::string& text) {
    ChildResult r;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("error ", 0) == 0) {
            r.error = line.substr(6);
        } else if (line.rfind("result ", 0) == 0) {
            std::istringstream words(line.substr(7));
            for (std::string w; words >> w;) {
                const auto eq = w.find('=');
                if (eq == std::string::npos) {
                    continue;
                }
                const std::string key = w.substr(0, eq), value = w.substr(eq + 1);
                if (key == "output") {
                    r.output = value;
                } else {
                    r.figures[key] = std::atof(value.c_str());
                }
            }
            r.ok = true;
        }
    }
    return r;
}

// Runs this program with the arguments and the environment changes ("NAME=value" sets, "NAME="
// with nothing after it unsets); its standard output is the result.
ChildResult runChild(const std::vector<std::string>& arguments, const std::vector<std::string>& changes) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const bool changed = std::any_of(changes.begin(), changes.end(), [&](const std::string& c) {
            return entry.compare(0, c.find('=') + 1, c, 0, c.find('=') + 1) == 0;
        });
        if (!changed) {
            env.push_back(entry);
        }
    }
    for (const std::string& c : changes) {
        if (c.back() != '=') {
            env.push_back(c);
        }
    }
    std::vector<char*> envp, argv;
    for (auto& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    argv.push_back(self.data());
    std::vector<std::string> args = arguments;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    int pipeFds[2];
    ChildResult r;
    if (pipe(pipeFds) != 0) {
        r.error = "no pipe";
        return r;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, std::size_t(n));
    }
    close(pipeFds[0]);
    if (spawned != 0) {
        r.error = "cannot start a child";
        return r;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    r = parse(text);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        r.ok = false;
        if (r.error.empty()) {
            r.error = WIFSIGNALED(status) ? "the scene died of signal " + std::to_string(WTERMSIG(status))
                                          : "the scene failed";
        }
    }
    return r;
}

const char* const kPlayers[] = {"ours", "sdl", "openal"};

std::vector<std::string> environmentOf(const std::string& player) {
    if (player == "ours") {
        return {"ADR_DEVICE=null", "ADR_PARAMETERS=rate=48000", "ADR_LOG=0"};
    }
    if (player == "sdl") {
        return {"SDL_AUDIODRIVER=dummy"};
    }
    return {"ALSOFT_DRIVERS=null"};
}

// Every scene of a format plays the first K sounds of one set, made for the largest K.
int setSize(const Options& o) {
    return *std::max_element(o.voices.begin(), o.voices.end());
}

double fig(const ChildResult& r, const std::string& key) {
    return r.ok && r.figures.count(key) ? r.figures.at(key) : NAN;
}

// One run of a scene by one side. The figures derived from a run's own readings (CPU per second of
// audio, CPU paid once) are added to it, so that several runs give the median of each.
ChildResult sceneRun(const Options& o, const std::string& player, Format format, int voices, bool shared,
                     Lengths lengths, double seconds) {
    char secondsText[32];
    std::snprintf(secondsText, sizeof secondsText, "%g", seconds);
    const auto begun = Clock::now();
    ChildResult r = runChild({"--scene", player, formatKey(format), std::to_string(voices), secondsText,
                              shared ? "1" : "0", o.sounds, std::to_string(shared ? voices : setSize(o)),
                              lengths == Lengths::Tenths ? "tenths" : "any"},
                             environmentOf(player));
    if (!r.ok) {
        std::fprintf(stderr, "%s, %s, K = %d: %s\n", player.c_str(), formatName(format), voices,
                     r.error.c_str());
        return r;
    }
    std::fprintf(stderr, "%s, %s, K = %d%s: %.1f s\n", player.c_str(), formatName(format), voices,
                 shared ? " of one sound" : "", msSince(begun) / 1000.0);
    if (fig(r, "audio") > 0) {
        r.figures["cpu_ms"] = 1000.0 * fig(r, "cpu") / fig(r, "audio");
    }
    // Paid once: the load, the starts and the warm-up, less the warm-up's wall time at the
    // stretch's steady rate.
    const double steady = fig(r, "cpu") / fig(r, "wall");
    r.figures["once_cpu"] = fig(r, "load_cpu") + fig(r, "warmup_cpu") - fig(r, "warmup_wall") * steady;
    return r;
}

// The runs of one side as one result: each figure the median of the runs, except the voices behind
// or stopped and the worst lag (the worst run) and the voices started or released (the fewest).
ChildResult merged(const std::vector<ChildResult>& runs) {
    std::vector<const ChildResult*> ok;
    for (const ChildResult& r : runs) {
        if (r.ok) {
            ok.push_back(&r);
        }
    }
    if (ok.empty()) {
        return runs.empty() ? ChildResult{} : runs.front();
    }
    ChildResult m = *ok.front();
    for (auto& [key, value] : m.figures) {
        std::vector<double> v;
        for (const ChildResult* r : ok) {
            if (r->figures.count(key)) {
                v.push_back(r->figures.at(key));
            }
        }
        if (key == "behind" || key == "stopped" || key == "worst_lag_ms") {
            value = *std::max_element(v.begin(), v.end());
        } else if (key == "started" || key == "released" || key == "measured") {
            value = *std::min_element(v.begin(), v.end());
        } else {
            std::sort(v.begin(), v.end());
            value = v.size() % 2 == 1 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
        }
    }
    m.figures["runs"] = double(ok.size());
    return m;
}

// A scene by every side, o.rounds times: in each round the sides run one after another, and which
// side goes first turns from round to round and, through turn, from scene to scene.
std::map<std::string, ChildResult> scenes(const Options& o, Format format, int voices, bool shared, Lengths lengths,
                                          int turn, double seconds) {
    std::map<std::string, std::vector<ChildResult>> runs;
    for (int round = 0; round < o.rounds; ++round) {
        for (int i = 0; i < 3; ++i) {
            const std::string p = kPlayers[(i + turn + round) % 3];
            runs[p].push_back(sceneRun(o, p, format, voices, shared, lengths, seconds));
        }
    }
    std::map<std::string, ChildResult> result;
    for (const auto& [p, r] : runs) {
        result[p] = merged(r);
    }
    return result;
}

// CPU per second of audio over the steady stretch, in ms.
double cpuMs(const ChildResult& r) {
    return fig(r, "cpu_ms");
}

double onceCpu(const ChildResult& r) {
    return fig(r, "once_cpu");
}

const char* verdict(bool met) {
    return met ? "met" : "NOT met";
}

std::string num(double v, const char* format = "%.2f") {
    if (std::isnan(v)) {
        return "-";
    }
    char text[64];
    std::snprintf(text, sizeof text, format, v);
    return text;
}

std::string goal(double ratio, double limit) {
    return "<= " + num(limit, "%.1f") + ": " + verdict(ratio <= limit);
}

std::string times(const ChildResult& r, const std::string& name) {
    return num(fig(r, name + "_p50"), "%.3f") + " / " + num(fig(r, name + "_p99"), "%.3f") + " / " +
           num(fig(r, name + "_max"), "%.3f");
}

void heading(const std::string& text) {
    std::printf("\n%s\n\n| figure | ours | peer | ratio | goal |\n|---|---|---|---|---|\n", text.c_str());
}

void row(const std::string& figure, const std::string& ours, const std::string& peer,
         const std::string& ratio, const std::string& goal) {
    std::printf("| %s | %s | %s | %s | %s |\n", figure.c_str(), ours.c_str(), peer.c_str(), ratio.c_str(),
                goal.c_str());
    std::fflush(stdout);
}

// The memory a scene added from just before its first start to its peak, per voice, in kB.
double perVoiceKb(const ChildResult& r, int voices) {
    if (!r.ok || fig(r, "peak_reset") != 1.0) {
        return NAN;
    }
    return (fig(r, "peak_kb") - fig(r, "rss_before_kb")) / voices;
}

// What one more playing voice costs, in kB: the growth of a reading (rss or heap) from half the
// voices started to all of them, per voice started in between.
double marginalKb(const ChildResult& r, const std::string& what) {
    if (!r.ok || r.figures.find("marginal_voices") == r.figures.end()) {
        return NAN;
    }
    return (fig(r, what + "_full_kb") - fig(r, what + "_half_kb")) / fig(r, "marginal_voices");
}

// The periods the peers mixed in, as read back from their scenes.
struct Periods {
    std::map<std::string, std::vector<int>> seen; // "sdl", "openal"

    void add(const std::map<std::string, ChildResult>& scene) {
        for (const char* p : {"sdl", "openal"}) {
            const auto it = scene.find(p);
            const double f = it != scene.end() ? fig(it->second, "period") : NAN;
            if (!std::isnan(f)) {
                auto& v = seen[p];
                if (std::find(v.begin(), v.end(), int(f)) == v.end()) {
                    v.push_back(int(f));
                }
            }
        }
    }
    void print() const {
        const auto list = [&](const char* p) {
            std::string text;
            const auto it = seen.find(p);
            bool same = it != seen.end() && !it->second.empty();
            for (const int f : it != seen.end() ? it->second : std::vector<int>{}) {
                text += (text.empty() ? "" : ", ") + std::to_string(f);
                same = same && f == kChunkFrames;
            }
            return (text.empty() ? std::string("unknown") : text) + (same ? "" : " (NOT the 1,024 of ours)");
        };
        std::printf("\nPeriods mixed, as read back in every scene: SDL2_mixer %s frames per post-mix call, OpenAL Soft "
                    "%s frames per step of its device clock; the engine's null device 1,024 by construction.\n",
                    list("sdl").c_str(), list("openal").c_str());
    }
};

std::string roundsText(const Options& o) {
    if (o.rounds <= 1) {
        return "Each scene runs once per side, each in a process of its own, one side after another; which "
               "side goes first turns from scene to scene (`--rounds 3` takes the median of 3 such rounds, "
               "in about three times as long).";
    }
    return "Each scene runs " + std::to_string(o.rounds) +
           " times per side, each in a process of its own, the sides taking turns (a different side first "
           "in every round); every figure is the median of its side's runs, the voices behind or stopped "
           "the worst run's.";
}

int runScenes(const Options& o) {
    // The sets first, each in its own folder, made in parallel on this machine's share of cores.
    const int most = setSize(o);
    const auto made = Clock::now();
    for (const Format f : o.formats) {
        SoundSet set;
        std::string error;
        bool ok = makeSoundSet(o.sounds, f, 256, true, o.threads, set, error);
        for (const Lengths lengths : o.lengths)
            ok = ok && makeSoundSet(o.sounds, f, most, false, o.threads, set, error, lengths);
        if (!ok) {
            std::fprintf(stderr, "cannot make the %s sounds: %s\n", formatName(f), error.c_str());
            return 1;
        }
    }
    std::fprintf(stderr, "sound sets ready in %.1f s\n", msSince(made) / 1000.0);
    const auto scenesBegun = Clock::now();

    char after[32];
    std::snprintf(after, sizeof after, "%g", o.seconds);
    const std::string afterText = std::string(after) + " s";
    int turn = 0;
    for (const Lengths lengths : o.lengths) {
    const bool tenths = lengths == Lengths::Tenths;
    Periods periods;
    heading(std::string("**Component path, ") +
            (tenths ? "loops that convert whole" : "loops of any length") +
            "**: `TSoundSystem::Play` on archive records (a memory file and a streaming output stream per "
            "play), real time, the engine's null device at 48 kHz mixing 1,024-frame periods; peers in the same "
            "run: SDL2_mixer (chunks loaded from the same files, SDL's dummy driver, opened with 1,024-frame "
            "chunks) and OpenAL Soft (a buffer per sound decoded at load by libsndfile, null backend, "
            "period_size 1024 at 48 kHz through ALSOFT_CONF, its default resampler); the periods read back are "
            "under the table. K distinct 44.1 kHz stereo sounds spread evenly over 1-10 s (mean 5.5 s), "
            "16-bit WAV, Ogg Vorbis (libsndfile) or MP3 (LAME, 128 kbit/s), each looping on a voice of its "
            "own; " +
            (tenths ? "every sound a whole number of tenths of a second long (a multiple of 147 frames, so "
                      "that its loop is a whole number of frames at 48 kHz)"
                    : "sounds of any length (most loops a fraction of a frame longer than a whole number of "
                      "frames at 48 kHz)") +
            ". A scene: the load, K starts one after another, 3 s, then the steady stretch to " + afterText +
            " after the last start. CPU ms per s: the process's CPU time (every thread) over the steady "
            "stretch per second of audio mixed; the whole scene: CPU seconds from the load to " + afterText +
            " after the last start; paid once: the load, the starts and the first 3 s less the steady rate; "
            "peak memory: the process's peak resident size over the whole scene, load included; behind: a "
            "voice whose position fell more than 50 ms behind the wall clock over the stretch. " +
            roundsText(o));
    const std::string kind = tenths ? " (whole loops)" : " (any length)";
    for (const Format f : o.formats) {
        const std::string name = formatName(f) + kind;
        std::map<int, std::map<std::string, ChildResult>> results;
        for (const int k : o.voices) {
            results[k] = scenes(o, f, k, false, lengths, turn++, o.seconds);
            periods.add(results[k]);
            const auto& ours = results[k]["ours"];
            const auto& sdl = results[k]["sdl"];
            const auto& al = results[k]["openal"];
            const std::string scene = name + ", K = " + std::to_string(k);
            const double c = cpuMs(ours);
            for (const char* p : {"sdl", "openal"}) {
                const double peer = cpuMs(results[k][p]);
                // Up to 256 voices, a loop that converts whole is read as it stands and should cost
                // at most half of OpenAL Soft's real-time resampling; a loop of any length needs a
                // fractional read, as OpenAL Soft's is. At 1,024 voices both kinds have the peers' cost.
                const double limit = std::string(p) == "sdl" || !tenths || k > 256 ? 1.0 : 0.5;
                row("CPU ms per s of audio, " + scene + " (peer: " +
                        (std::string(p) == "sdl" ? "SDL2_mixer" : "OpenAL Soft") + ")",
                    num(c), num(peer), num(c / peer), goal(c / peer, limit));
            }
            const double whole = fig(ours, "whole_cpu");
            row("CPU s of the whole scene (load, starts, to " + afterText + " after the last start), " + scene +
                    " (peer: SDL2_mixer / OpenAL Soft)",
                num(whole), num(fig(sdl, "whole_cpu")) + " / " + num(fig(al, "whole_cpu")),
                num(whole / fig(sdl, "whole_cpu")) + " / " + num(whole / fig(al, "whole_cpu")),
                "<= 1.0 (SDL2_mixer): " + std::string(verdict(whole <= fig(sdl, "whole_cpu"))));
            // Part of the whole scene: ours reads the records from the archive (inflated and
            // checked), the peers read plain files and decode them whole.
            row("CPU s of the load (the output opened, then ours reads the K records from the archive, "
                "the peers read the K files and decode them), " + scene + " (peer: SDL2_mixer / OpenAL Soft)",
                num(fig(ours, "load_cpu")), num(fig(sdl, "load_cpu")) + " / " + num(fig(al, "load_cpu")), "-", "-");
            row("CPU s paid once (load, starts, decoding), " + scene + " (peer: SDL2_mixer / OpenAL Soft)",
                num(onceCpu(ours)), num(onceCpu(sdl)) + " / " + num(onceCpu(al)), "-", "-");
            const double behind = fig(ours, "behind");
            row("voices behind by > 50 ms, of measured (worst lag ms), " + scene + " (peer: OpenAL Soft)",
                num(behind, "%.0f") + " of " + num(fig(ours, "measured"), "%.0f") + " (" +
                    num(fig(ours, "worst_lag_ms"), "%.0f") + ")",
                num(fig(al, "behind"), "%.0f") + " of " + num(fig(al, "measured"), "%.0f") + " (" +
                    num(fig(al, "worst_lag_ms"), "%.0f") + ")",
                "-", k >= 1024 ? std::string("0: ") + verdict(behind == 0) : "-");
            if (fig(ours, "started") < k || fig(ours, "released") < fig(ours, "started")) {
                row("voices started within 20 s / released within 20 s, " + scene + " (the other figures cover these)",
                    num(fig(ours, "started"), "%.0f") + " / " + num(fig(ours, "released"), "%.0f"),
                    num(fig(sdl, "started"), "%.0f") + " / " + num(fig(sdl, "released"), "%.0f"), "-",
                    std::to_string(k) + " / " + std::to_string(k) + ": NOT met");
            }
            if (fig(ours, "stopped") > 0) {
                row("looping voices that stopped, " + scene, num(fig(ours, "stopped"), "%.0f"),
                    num(fig(sdl, "stopped"), "%.0f"), "-", "0: NOT met");
            }
            const double peak = fig(ours, "scene_peak_kb"), sdlPeak = fig(sdl, "scene_peak_kb");
            row("peak memory MB, " + scene + " (peer: SDL2_mixer / OpenAL Soft)", num(peak / 1024.0, "%.0f"),
                num(sdlPeak / 1024.0, "%.0f") + " / " + num(fig(al, "scene_peak_kb") / 1024.0, "%.0f"),
                num(peak / sdlPeak), "<= 1.0 (SDL2_mixer): " + std::string(verdict(peak <= sdlPeak)));
            row("memory added per playing voice kB, " + scene + " (peer: SDL2_mixer / OpenAL Soft)",
                num(perVoiceKb(ours, k), "%.0f"),
                num(perVoiceKb(sdl, k), "%.0f") + " / " + num(perVoiceKb(al, k), "%.0f"), "-", "-");
        }
        for (const int k : o.voices) {
            const auto& ours = results[k]["ours"];
            const auto& sdl = results[k]["sdl"];
            const bool goalScene = k == 256;
            row("Play ms p50 / p99 / max, " + name + ", 0 to " + std::to_string(k - 1) + " playing (peer: SDL2_mixer)",
                times(ours, "play"), times(sdl, "play"), "-",
                goalScene ? std::string("p50 <= 0.1, p99 <= 0.5: ") + verdict(fig(ours, "play_p50") <= 0.1 &&
                                                                              fig(ours, "play_p99") <= 0.5 &&
                                                                              fig(ours, "started") == k)
                          : "-");
            row("release ms p50 / p99 / max, " + name + ", K = " + std::to_string(k) + " (peer: SDL2_mixer)",
                times(ours, "release"), times(sdl, "release"), "-",
                std::string("p99 <= 0.1: ") + verdict(fig(ours, "release_p99") <= 0.1));
            if (k >= 1024) {
                row("releasing " + std::to_string(k) + " voices, ms in all, " + name + " (peer: SDL2_mixer)",
                    num(fig(ours, "release_all_ms"), "%.1f"), num(fig(sdl, "release_all_ms"), "%.1f"),
                    num(fig(ours, "release_all_ms") / fig(sdl, "release_all_ms")),
                    std::string("<= 50: ") +
                        verdict(fig(ours, "release_all_ms") <= 50.0 && fig(ours, "released") == k));
            }
        }
    }
    periods.print();
    }

    // One sound played by many voices: the component loads it under a record name per voice (the
    // same bytes in each), the peers load it once. Its rows need no whole scene, so its steady
    // stretch is a few seconds.
    const double sharedSeconds = std::min(o.seconds, kWarmUpSeconds + 4.0);
    char oneSound[32], sharedText[32];
    std::snprintf(oneSound, sizeof oneSound, "%.2f", soundSeconds(0));
    std::snprintf(sharedText, sizeof sharedText, "%g", sharedSeconds);
    heading(std::string("**Component path, one sound on many voices**: as above, 256 voices whose records hold "
                        "the same bytes (a ") +
            oneSound + " s sound), the steady stretch to " + sharedText +
            " s after the last start; the peers load that sound once and play it on every voice. " + roundsText(o));
    for (const Format f : o.formats) {
        std::map<std::string, ChildResult> r = scenes(o, f, 256, true, Lengths::Any, turn++, sharedSeconds);
        const std::string scene = std::string(formatName(f)) + ", 256 voices of one sound";
        const double ours = marginalKb(r["ours"], "rss");
        row("memory per playing voice kB (resident, voices 129-256), " + scene + " (peer: SDL2_mixer / OpenAL Soft)",
            num(ours, "%.1f"),
            num(marginalKb(r["sdl"], "rss"), "%.1f") + " / " + num(marginalKb(r["openal"], "rss"), "%.1f"), "-",
            std::string("<= 16: ") + verdict(ours <= 16.0));
        row("heap in use per playing voice kB (voices 129-256), " + scene + " (peer: SDL2_mixer / OpenAL Soft)",
            num(marginalKb(r["ours"], "heap"), "%.1f"),
            num(marginalKb(r["sdl"], "heap"), "%.1f") + " / " + num(marginalKb(r["openal"], "heap"), "%.1f"),
            "-", "-");
        row("peak memory added per voice kB (its one decoded copy and start-up included), " + scene +
                " (peer: SDL2_mixer / OpenAL Soft)",
            num(perVoiceKb(r["ours"], 256), "%.1f"),
            num(perVoiceKb(r["sdl"], 256), "%.1f") + " / " + num(perVoiceKb(r["openal"], 256), "%.1f"), "-",
            "-");
        row("CPU ms per s of audio, " + scene + " (peer: SDL2_mixer / OpenAL Soft)", num(cpuMs(r["ours"])),
            num(cpuMs(r["sdl"])) + " / " + num(cpuMs(r["openal"])),
            num(cpuMs(r["ours"]) / cpuMs(r["sdl"])) + " / " + num(cpuMs(r["ours"]) / cpuMs(r["openal"])), "-");
    }
    std::fprintf(stderr, "scenes took %.0f s\n", msSince(scenesBegun) / 1000.0);
    return 0;
}

// The time from a start call to the sound's first frame in the output, on the sound server that
// bench.sh starts (a PulseAudio null sink at 48 kHz): each side plays into the server as a program
// would, and the sink's monitor is the clock (see MonitorClock). The sides take turns, one process a
// run, each first in its turn; every figure is the median of all counted starts of its side.
int runFirstFrameTable(const Options& o) {
    struct Side {
        const char* name;
        std::vector<std::string> environment;
        std::vector<double> ms;
        std::string output = "failed";
    };
    std::vector<Side> sides{
        {"ours", {"ADR_DEVICE=", "ADR_PARAMETERS=", "ADR_LOG=0", "SDL_AUDIODRIVER="}, {}},
        {"sdl512", {"SDL_AUDIODRIVER="}, {}},
        {"sdl", {"SDL_AUDIODRIVER="}, {}},
        {"openal", {"ALSOFT_DRIVERS=pulse"}, {}},
    };
    const std::string starts = std::to_string(o.firstFrameStarts);
    for (int round = 0; round < o.firstFrameRounds; ++round) {
        for (std::size_t i = 0; i < sides.size(); ++i) {
            Side& side = sides[(i + std::size_t(round)) % sides.size()];
            const ChildResult r =
                runChild({"--first-frame", side.name, o.sounds, o.monitor, starts}, side.environment);
            if (!r.ok) {
                std::fprintf(stderr, "first frame, %s: %s\n", side.name, r.error.c_str());
                continue;
            }
            side.output = r.output;
            for (int s = 0; s < int(fig(r, "starts")); ++s) {
                side.ms.push_back(fig(r, "ms" + std::to_string(s)));
            }
        }
    }
    const auto median = [](const std::vector<double>& v) { return v.empty() ? NAN : quantile(v, 0.5); };
    heading("**Play to first frame**: the time from just before the start call (`TSoundSystem::Play` on an archive "
            "record; `Mix_PlayChannel`; `alSourcePlay`) to the sound's first frame on the monitor of a PulseAudio "
            "null sink at 48 kHz (a server of this run's own), counted on the monitor's recording clock: the "
            "frames recorded between the call and the sound's first frame louder than 256 in 16 bits. The "
            "recording reads " + std::to_string(MonitorClock::kFragmentFrames) +
            "-frame fragments, which also sets the sink's block, so its own delay (at most about a fragment, "
            "1.3 ms) is in every side's figure alike. Ours: the component's default device (here: " +
            sides[0].output + "; the engine's SDL output, a 512-frame buffer); SDL2_mixer on SDL's " +
            sides[1].output + " driver with 512-frame chunks (the engine's buffer there) and with 1,024 (the "
            "buffer of the tables above); OpenAL Soft on its PulseAudio backend alone (ALSOFT_DRIVERS=pulse; "
            "device " + sides[3].output + "; period_size 1024, its 3 periods). The sound: 0.1 s of a 1 kHz tone at 48 kHz, 16-bit "
            "stereo, loud from its first frame, started " + starts + " times per run once the monitor has been "
            "silent for 0.15 s (the first start after the output opened is not counted); " +
            std::to_string(o.firstFrameRounds) + " runs per side, the sides taking turns, the median of all "
            "counted starts.");
    const double ours = median(sides[0].ms);
    const char* peers[] = {"SDL2_mixer, 512-frame chunks", "SDL2_mixer, 1,024-frame chunks", "OpenAL Soft"};
    for (std::size_t i = 1; i < sides.size(); ++i) {
        const double peer = median(sides[i].ms);
        row(std::string("Play to first frame in the output, ms, median (peer: ") + peers[i - 1] + ")", num(ours),
            num(peer), num(ours / peer), goal(ours / peer, 1.0));
    }
    const auto spread = [](std::vector<double> v) {
        if (v.empty()) {
            return std::string("-");
        }
        std::sort(v.begin(), v.end());
        return num(v.front(), "%.1f") + " to " + num(v.back(), "%.1f") + " ms (" + std::to_string(v.size()) +
               " starts)";
    };
    std::printf("\nStarts: ours %s; SDL2_mixer at 512 frames %s, at 1,024 %s; OpenAL Soft %s.\n",
                spread(sides[0].ms).c_str(), spread(sides[1].ms).c_str(), spread(sides[2].ms).c_str(),
                spread(sides[3].ms).c_str());
    return 0;
}

int runIdleTable(const Options& o) {
    // Idle: the default device with nothing playing, against a bare SDL2 device with the engine's
    // SDL buffer on the same kind of output (SDL's dummy driver when the default has no output).
    // A single run of either side varies by a fifth from run to run on a sound server (its client
    // library's wake-ups, and a machine shared with other work), and by where a retry of the output
    // falls without one, so the sides take turns, several runs each, each side first in every other
    // round, and each figure is the median of its side's runs. The peer also runs a second time in
    // every round, and its two sets of runs are set against each other: two identical programs
    // measured the same way, whose ratio is the spread of the measure itself (on a VM a wake-up costs
    // several times more when it finds its CPU asleep than when it does not, and which it finds is
    // chance).
    char idleSeconds[32];
    std::snprintf(idleSeconds, sizeof idleSeconds, "%g", o.idleSeconds);
    std::vector<double> oursCpu, sdlCpu, oursWake, sdlWake, controlCpu, controlWake;
    std::string oursOutput = "failed", sdlOutput = "failed";
    const auto runOurs = [&] { return runChild({"--idle", "ours", idleSeconds}, {"ADR_DEVICE=", "ADR_PARAMETERS="}); };
    bool realOutput = false;
    const auto runPeer = [&] {
        // A default device named "sdl" may still have no output behind it (it keeps time without
        // one); where SDL cannot open a real output either, the peer is SDL's dummy driver.
        ChildResult sdl =
            runChild({"--idle", "sdl", idleSeconds},
                     realOutput ? std::vector<std::string>{} : std::vector<std::string>{"SDL_AUDIODRIVER=dummy"});
        if (!sdl.ok && realOutput) {
            sdl = runChild({"--idle", "sdl", idleSeconds}, {"SDL_AUDIODRIVER=dummy"});
        }
        return sdl;
    };
    for (int round = 0; round < o.idleRounds; ++round) {
        ChildResult ours, sdl;
        if (round % 2 == 0) {
            ours = runOurs();
            if (round == 0) {
                realOutput = ours.ok && ours.output == "sdl";
            }
            sdl = runPeer();
        } else {
            sdl = runPeer();
            ours = runOurs();
        }
        // A run that succeeded adds its CPU (ms per s) and wake-ups (per s) to its side's lists.
        const auto take = [](const ChildResult& r, std::vector<double>& cpu, std::vector<double>& wake) {
            if (r.ok) {
                cpu.push_back(1000.0 * fig(r, "cpu") / fig(r, "seconds"));
                wake.push_back(fig(r, "wakeups") / fig(r, "seconds"));
            }
            return r.ok;
        };
        if (take(ours, oursCpu, oursWake)) {
            oursOutput = ours.output;
        }
        if (take(sdl, sdlCpu, sdlWake)) {
            sdlOutput = sdl.output;
        }
        take(runPeer(), controlCpu, controlWake);
    }
    const auto median = [](const std::vector<double>& v) { return v.empty() ? NAN : quantile(v, 0.5); };
    const auto spread = [](std::vector<double> v, const char* format) {
        if (v.empty()) {
            return std::string("-");
        }
        std::sort(v.begin(), v.end());
        return num(v.front(), format) + " to " + num(v.back(), format);
    };
    heading("**Idle**: the component's default device open (`AdrOpenDevice(\"\", \"\")`, here: " + oursOutput +
            "), nothing playing, against a bare SDL2 device (SDL's " + sdlOutput + " driver, 48 kHz float stereo, " +
            std::to_string(kIdleFrames) + "-frame buffer, a callback writing silence), same run: the median of " +
            std::to_string(o.idleRounds) + " runs of " + idleSeconds + " s each from " + num(kIdleSettleSeconds, "%.0f") +
            " s after the output opened, the two sides taking turns; the peer runs twice in every round, and the "
            "last two rows set its second runs against its first.");
    const double cpuOurs = median(oursCpu), cpuSdl = median(sdlCpu);
    row("idle CPU ms per s (peer: bare SDL2)", num(cpuOurs, "%.3f"), num(cpuSdl, "%.3f"), num(cpuOurs / cpuSdl),
        std::string("<= 1.0: ") + verdict(cpuOurs <= cpuSdl));
    const double wakeOurs = median(oursWake), wakeSdl = median(sdlWake);
    row("idle wake-ups per s (peer: bare SDL2)", num(wakeOurs, "%.0f"), num(wakeSdl, "%.0f"), num(wakeOurs / wakeSdl),
        std::string("<= 1.0: ") + verdict(wakeOurs <= wakeSdl));
    const double cpuControl = median(controlCpu), wakeControl = median(controlWake);
    row("idle CPU ms per s, bare SDL2's second runs (peer: its first runs; the measure's own spread)",
        num(cpuControl, "%.3f"), num(cpuSdl, "%.3f"), num(cpuControl / cpuSdl), "-");
    row("idle wake-ups per s, bare SDL2's second runs (peer: its first runs; the measure's own spread)",
        num(wakeControl, "%.0f"), num(wakeSdl, "%.0f"), num(wakeControl / wakeSdl), "-");
    std::printf("\nRuns: CPU ms per s %s (ours), %s (peer), %s (peer again); wake-ups per s %s (ours), %s (peer), %s "
                "(peer again).\n",
                spread(oursCpu, "%.2f").c_str(), spread(sdlCpu, "%.2f").c_str(), spread(controlCpu, "%.2f").c_str(),
                spread(oursWake, "%.0f").c_str(), spread(sdlWake, "%.0f").c_str(),
                spread(controlWake, "%.0f").c_str());
    return 0;
}

std::vector<int> parseList(const char* text) {
    std::vector<int> v;
    std::istringstream in(text);
    for (std::string item; std::getline(in, item, ',');) {
        v.push_back(std::max(1, std::atoi(item.c_str())));
    }
    return v;
}

[[noreturn]] void usage(const char* program) {
    std::fprintf(stderr,
                 "usage: %s [--sounds DIR] [--formats wav,ogg,mp3] [--voices 16,64,256,1024] [--lengths tenths,any]\n"
                 "          [--seconds S] [--rounds N] [--idle-seconds S] [--idle-rounds N] [--threads N] [--idle-only]\n"
                 "          [--first-frame-only] [--monitor SOURCE] [--first-frame-rounds N] [--first-frame-starts N]\n",
                 program);
    std::exit(2);
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 9 && std::strcmp(argv[1], "--scene") == 0) {
        alarm(600); // a scene that hangs must not hold the run for ever
        Format format{};
        if (!parseFormat(argv[3], format)) {
            usage(argv[0]);
        }
        return runScene(argv[2], format, std::max(1, std::atoi(argv[4])), std::atof(argv[5]),
                        std::strcmp(argv[6], "1") == 0, argv[7], std::atoi(argv[8]),
                        argc >= 10 && std::strcmp(argv[9], "tenths") == 0 ? Lengths::Tenths : Lengths::Any);
    }
    if (argc >= 6 && std::strcmp(argv[1], "--first-frame") == 0) {
        alarm(120);
        return runFirstFrame(argv[2], argv[3], argv[4], std::max(1, std::atoi(argv[5])));
    }
    if (argc >= 4 && std::strcmp(argv[1], "--idle") == 0) {
        alarm(120);
        return runIdle(argv[2], std::atof(argv[3]));
    }
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool more = i + 1 < argc;
        if (a == "--sounds" && more) {
            o.sounds = argv[++i];
        } else if (a == "--formats" && more) {
            o.formats.clear();
            std::istringstream in(argv[++i]);
            for (std::string item; std::getline(in, item, ',');) {
                Format f{};
                if (!parseFormat(item, f)) {
                    usage(argv[0]);
                }
                o.formats.push_back(f);
            }
        } else if (a == "--voices" && more) {
            o.voices = parseList(argv[++i]);
        } else if (a == "--lengths" && more) {
            o.lengths.clear();
            std::istringstream in(argv[++i]);
            for (std::string item; std::getline(in, item, ',');) {
                if (item != "tenths" && item != "any") {
                    usage(argv[0]);
                }
                o.lengths.push_back(item == "tenths" ? Lengths::Tenths : Lengths::Any);
            }
        } else if (a == "--seconds" && more) {
            o.seconds = std::atof(argv[++i]);
        } else if (a == "--long-seconds" && more) {
            // Scenes of 1,024 voices once had a stretch of their own; every scene now plays
            // --seconds after its last start, so that its whole-scene figure covers the same time.
            ++i;
            std::fprintf(stderr, "--long-seconds is ignored: every scene plays --seconds after its last start\n");
        } else if (a == "--rounds" && more) {
            o.rounds = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--first-frame-only") {
            o.firstFrameOnly = true;
        } else if (a == "--monitor" && more) {
            o.monitor = argv[++i];
        } else if (a == "--first-frame-rounds" && more) {
            o.firstFrameRounds = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--first-frame-starts" && more) {
            o.firstFrameStarts = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--idle-seconds" && more) {
            o.idleSeconds = std::atof(argv[++i]);
        } else if (a == "--idle-rounds" && more) {
            o.idleRounds = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--idle-only") {
            o.idleOnly = true;
        } else if (a == "--threads" && more) {
            o.threads = std::max(1, std::atoi(argv[++i]));
        } else {
            usage(argv[0]);
        }
    }
    if (o.sounds.empty()) {
        o.sounds = "/tmp/engine-path-sounds";
    }
    if (o.firstFrameOnly || o.idleOnly) {
        // The idle table first: its figures are then taken as they were before this table existed.
        const int idle = o.idleOnly ? runIdleTable(o) : 0;
        return idle != 0 || !o.firstFrameOnly ? idle : runFirstFrameTable(o);
    }
    const int scenes = runScenes(o);
    return scenes != 0 ? scenes : runIdleTable(o);
}
