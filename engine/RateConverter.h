#pragma once
// Converts a sound from its own rate to the output's once, with the mixer's band-limited kernel
// (Resampler.h), so that voices at pitch 1 over the converted copy take the kernel's plain copy.
//
// Converted frame j is the kernel at source position j * sourceRate / outputRate, taken exactly
// (a ratio of whole numbers), so the kernel's coefficients repeat with the position's fraction and
// are worked out once per fraction and shared by every conversion between the same two rates. The
// sound is converted as a whole, with silence before its first frame and after its last; the copy
// of a sound of N frames has the frames j with j * sourceRate / outputRate < N (convertedFrames),
// and a loop repeats the copy.
//
// The input comes in pieces (a decoder's chunks) and may start anywhere: restart names the first
// converted frame wanted and says from which source frame the input is needed, so that a seek
// gives the same frames as converting from the start. One thread at a time.
//
// A looped sound is another signal: the sound repeated end to end, whose period is
// N * outputRate / sourceRate converted frames, a fraction in general. Converted as that periodic
// signal (the kernel reading across the seam into the next pass and the last one), it differs from
// the sound converted as a whole only within the kernel's reach of its two ends; makeLoop works
// those frames out once (PcmLoop, Mixer.h; rounded to 16 bits as the copy's own frames are, Pcm16.h),
// and a converter fed the passes one after another
// (inputs following each other with no end between) gives the same frames where they fall on whole
// frames of its own.

#include <cstdint>
#include <memory>
#include <vector>

namespace adr {

struct PcmLoop;

class RateConverter {
public:
    // Converted frames of a sound of sourceFrames frames.
    static std::int64_t convertedFrames(std::int64_t sourceFrames, int sourceRate, int outputRate);
    // The first converted frame at or after a source frame, and the source frame a converted one
    // lies in. toSource(toOutput(f)) == f whenever sourceRate <= outputRate.
    static std::int64_t toOutput(std::int64_t sourceFrame, int sourceRate, int outputRate);
    static std::int64_t toSource(std::int64_t outputFrame, int sourceRate, int outputRate);

    RateConverter(int channels, int sourceRate, int outputRate);
    ~RateConverter();

    int channels() const { return m_channels; }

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

    // The frames of the loop that makeLoop keeps before the first frame and after the end of the
    // converted copy: what the mixer's kernel reads around a position within the period, for a
    // block at the highest pitch.
    static constexpr std::int64_t kLoopBefore = 128;
    static constexpr std::int64_t kLoopAfter = 2 * 256 + 128 + 16;
    // The source frames makeLoop reads at each end of a sound.
    std::int64_t loopReach() const;
    // The loop of a sound of sourceFrames frames whose copy converted as a whole has
    // convertedFrames(sourceFrames) frames: head holds the source's first frames (at least
    // loopReach(), or all), tail its last ones (tailFrames of them, ending at sourceFrames).
    // Returns false, and leaves loop as it was, when the sound is empty.
    bool makeLoop(PcmLoop& loop, std::int64_t sourceFrames, const float* head, std::int64_t headFrames,
                  const float* tail, std::int64_t tailFrames) const;

    struct Kernel; // the coefficients for one pair of rates

private:
    std::int64_t sourceOf(std::int64_t frame) const; // the whole source frame of a converted frame

    int m_channels;
    std::int64_t m_up, m_down; // source position of converted frame j: j * m_up / m_down, reduced
    std::shared_ptr<const Kernel> m_kernel;
    std::vector<float> m_scratch; // coefficients of one frame, when the kernel keeps none
    std::int64_t m_next = 0;      // the converted frame to give next
    std::int64_t m_last = 0;      // after end: the number of converted frames
    std::int64_t m_start = 0;     // the source frame of m_window's first frame
    std::int64_t m_skip = 0;      // input frames still to drop (the input started early)
    std::int64_t m_inputEnd = 0;  // the source frame after the last one fed
    bool m_ended = false;
    std::vector<float> m_window;  // source frames from m_start on
};

} // namespace adr
