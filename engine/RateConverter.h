#pragma once
// Converts a sound from its own rate to the output's once, through the mixer's band-limited kernel
// (Resampler.h), so that voices at pitch 1 over the converted copy take the kernel's plain copy.
//
// Converted frame j is the kernel's value at source position j * step, where step is the 32.32
// fixed-point ratio of the rates that a voice at pitch 1 would take: the copy holds exactly what
// such a voice would have played from the start. The sound is converted as a whole, with silence
// before its first frame and after its last; the copy of a sound of N frames has the frames j with
// j * step < N (convertedFrames), and a loop repeats the copy.
//
// The input comes in pieces (a decoder's chunks) and may start anywhere: restart names the first
// converted frame wanted and says from which source frame the input is needed, so that a seek
// gives the same frames as playing from the start. One thread at a time.

#include <cstdint>
#include <vector>

namespace adr {

class RateConverter {
public:
    static constexpr std::uint64_t kUnit = std::uint64_t(1) << 32;

    // The step a voice at pitch 1 takes from sourceRate to outputRate.
    static std::uint64_t stepFor(int sourceRate, int outputRate);
    // Converted frames of a sound of sourceFrames frames.
    static std::int64_t convertedFrames(std::int64_t sourceFrames, std::uint64_t step);
    // The first converted frame at or after a source frame, and the source frame a converted one
    // lies in. toSource(toOutput(f)) == f whenever step <= kUnit.
    static std::int64_t toOutput(std::int64_t sourceFrame, std::uint64_t step);
    static std::int64_t toSource(std::int64_t outputFrame, std::uint64_t step);

    RateConverter(int channels, int sourceRate, int outputRate);

    int channels() const { return m_channels; }
    std::uint64_t step() const { return m_step; }
    bool identity() const { return m_step == kUnit; }

    // Starts over at converted frame first. Returns the source frame from which the input is
    // needed (it may be before 0: the frames before the first are silence, feed from 0).
    std::int64_t restart(std::int64_t first);
    // The source frame at which the input fed next starts (where a decoder landed). Frames missing
    // before it read as silence; frames before the one needed are skipped.
    void inputFrom(std::int64_t sourceFrame);
    // Input frames, interleaved, following those fed before.
    void push(const float* frames, std::int32_t count);
    // No more input: silence follows, and the copy ends at convertedFrames(the source frame the
    // input ended at).
    void end();
    // Writes up to max converted frames to out (interleaved, channels() wide); returns how many.
    // Fewer than max: it needs more input, or the copy is finished.
    std::int32_t pull(float* out, std::int32_t max);

    bool ended() const { return m_ended; }
    bool finished() const { return m_ended && m_next >= m_last; }
    // The converted frame pull gives next.
    std::int64_t next() const { return m_next; }
    // The source frame the input ended at (after end).
    std::int64_t inputEnd() const { return m_inputEnd; }

private:
    static constexpr std::int32_t kBatch = 512;

    int m_channels;
    std::uint64_t m_step;
    std::int64_t m_next = 0;      // the converted frame to give next
    std::int64_t m_last = 0;      // after end: the number of converted frames
    std::int64_t m_start = 0;     // the source frame of m_window's first frame
    std::int64_t m_skip = 0;      // input frames still to drop (the input started early)
    std::int64_t m_inputEnd = 0;  // the source frame after the last one fed
    bool m_ended = false;
    std::vector<float> m_window;  // source frames from m_start on
    std::vector<float> m_stereo;  // the kernel's output, before a mono copy takes its left side
};

} // namespace adr
