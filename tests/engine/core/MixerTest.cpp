// The mixer rendered offline: what comes out for pan, volume, pitch, repeat, reset, position and the
// end of a stream, through both the streaming path (decoded ahead into a ring) and the whole-sound
// path.
#include "Device.h"
#include "Generators.h"
#include "OfflineDevice.h"
#include "RateConverter.h"
#include "SampleBuffer.h"
#include "Signal.h"
#include "SoundEffect.h"
#include "Stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

using namespace audiere;
using adr::RefPtr;
using namespace coretest;

namespace {

constexpr int kRate = 48000;
// Length of the mixer's gain and crossfade ramps in output frames. Multiplying before dividing
// keeps the integer result exact: each millisecond is 48 frames at 48000 Hz.
constexpr int kRamp = kRate * adr::kRampMilliseconds / 1000;

// The bool parameter picks the path: true decodes ahead into a ring, false plays the sound as a
// whole. Both runs share the same expectations, so a test may not assume anything that holds on
// one path only.
class MixerTest : public ::testing::TestWithParam<bool> {
protected:
    bool streaming() const { return GetParam(); }

    // Takes interleaved samples, so the frame count is the size divided by the channels: 88200
    // stereo values make 44100 frames. The checks are EXPECT because the ASSERT macros cannot be
    // used in a function that returns a value. The local buffer reference ends on return, and the
    // stream has to play on without it.
    RefPtr<OutputStream> open(const std::vector<std::int16_t>& samples, int channels, int rate) {
        RefPtr<SampleBuffer> buffer(adr::createSampleBuffer(
            samples.data(), std::int32_t(samples.size()) / channels, channels, rate, SF_S16));
        EXPECT_TRUE(buffer);
        RefPtr<OutputStream> stream(adr::Stream::open(m_device.get(), buffer->openStream(), streaming()));
        EXPECT_TRUE(stream);
        return stream;
    }
    // The length is in frames at the source's own rate, so 24000 frames last half a second at 48
    // kHz but a whole one at 24 kHz. Amplitude is a fraction of full scale.
    RefPtr<OutputStream> openTone(double hz, int frames, double amplitude = 0.5, int rate = kRate,
                                  int channels = 1) {
        return open(sine(channels, rate, frames, hz, amplitude), channels, rate);
    }
    // Advances every stream playing on the fixture's device, not just one, and returns interleaved
    // stereo: frame i is at 2 * i (left) and 2 * i + 1 (right), whatever the channel count of the
    // source.
    std::vector<float> render(int frames) {
        std::vector<float> out(std::size_t(frames) * 2);
        m_device->render(out.data(), frames);
        return out;
    }

    // GoogleTest builds a new fixture for each test, so each starts with an empty mixer at frame
    // 0.
    RefPtr<adr::OfflineDevice> m_device{adr::OfflineDevice::create(kRate)};
};

INSTANTIATE_TEST_SUITE_P(Paths, MixerTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Streaming" : "Decoded"; });

TEST_P(MixerTest, NewStreamHasDefaultsAndGettersReturnWhatWasSet) {
    RefPtr<OutputStream> s = openTone(1000, 4800);
    EXPECT_EQ(s->getVolume(), 1.0f);
    EXPECT_EQ(s->getPan(), 0.0f);
    EXPECT_EQ(s->getPitchShift(), 1.0f);
    EXPECT_FALSE(s->getRepeat());
    EXPECT_FALSE(s->isPlaying());
    EXPECT_EQ(s->getLength(), 4800);
    EXPECT_TRUE(s->isSeekable());
    // The stream is open but play() has not been called, so it must add nothing at all to the mix.
    EXPECT_EQ(peak(render(2000)), 0.0f);
    EXPECT_EQ(s->getPosition(), 0) << "a stream not yet played stays at its start";
    // The comparisons are exact on purpose. Values such as 0.29 have no exact binary form, so a
    // getter that works its answer back from a rounded or converted copy would fail here.
    for (float v : {0.29f, 0.07f, 0.0f, 1.0f, 0.333333f}) {
        s->setVolume(v);
        EXPECT_EQ(s->getVolume(), v);
    }
    for (float v : {-1.0f, -0.29f, 0.57f, 1.0f}) {
        s->setPan(v);
        EXPECT_EQ(s->getPan(), v);
    }
    for (float v : {0.5f, 0.7f, 1.3f, 2.0f}) {
        s->setPitchShift(v);
        EXPECT_EQ(s->getPitchShift(), v);
    }
    s->setRepeat(-1); // any non-zero value is true
    EXPECT_TRUE(s->getRepeat());
}

struct PanCase {
    float pan;
    int channels;
    double left, right; // expected RMS as a fraction of the source's
};

// The expected gains come from the angle (pan + 1) * pi / 4, with cosine for left and sine for
// right. Pan 0.5 gives 3 * pi / 8, so 0.383 and 0.924 for mono. Stereo gains are the same times
// the square root of 2, capped at 1: 0.541 on the left, while 1.307 becomes 1 on the right. A
// centred stereo sound therefore passes unchanged, and a centred mono one is 3 dB down.
TEST_P(MixerTest, PanFollowsTheConstantPowerLaw) {
    const double c = std::cos(3 * M_PI / 8), s = std::sin(3 * M_PI / 8);
    for (const PanCase& row : {PanCase{-1, 1, 1, 0}, PanCase{1, 1, 0, 1}, PanCase{0, 1, M_SQRT1_2, M_SQRT1_2},
                               PanCase{0.5f, 1, c, s}, PanCase{-1, 2, 1, 0}, PanCase{0, 2, 1, 1},
                               PanCase{0.5f, 2, c * M_SQRT2, 1}}) {
        SCOPED_TRACE(testing::Message() << "pan " << row.pan << ", channels " << row.channels);
        RefPtr<OutputStream> stream = openTone(1000, 9600, 0.5, kRate, row.channels);
        stream->setPan(row.pan);
        stream->play();
        const auto out = render(4800);
        // RMS of a sine of amplitude 0.5, about 0.354. The 4800 frames rendered hold exactly 100
        // periods of 1 kHz, so no partial period skews the measured level.
        const double source = 0.5 / std::sqrt(2.0);
        EXPECT_NEAR(rms(channel(out, 0)) / source, row.left, 0.01);
        EXPECT_NEAR(rms(channel(out, 1)) / source, row.right, 0.01);
        // The muted side must be exactly zero from the very first frame, so a pan set before
        // play() has to be in force at once; a ramp from the centre would leak into the start.
        if (row.left == 0) {
            EXPECT_EQ(peak(channel(out, 0)), 0.0f);
        }
        if (row.right == 0) {
            EXPECT_EQ(peak(channel(out, 1)), 0.0f);
        }
    }
}

TEST_P(MixerTest, VolumeScalesTheAmplitude) {
    // The stream is local, so it is released before the next level is measured and two levels
    // never sound together.
    auto level = [&](float volume) {
        RefPtr<OutputStream> stream = openTone(1000, 9600);
        stream->setVolume(volume);
        stream->play();
        return rms(channel(render(4800), 0));
    };
    const double full = level(1.0f);
    // A centred mono tone of amplitude 0.5 has an RMS of 0.25 per side. The test stops here if
    // there is no such signal, because the ratios below divide by this value.
    ASSERT_GT(full, 0.2);
    for (float volume : {0.5f, 0.25f, 0.0f})
        EXPECT_NEAR(level(volume) / full, volume, 0.002) << volume;
}

struct RateCase {
    int sourceRate;
    float pitch;
};

TEST_P(MixerTest, PitchAndSourceRateScaleFrequencyAndDuration) {
    for (const RateCase& row :
         {RateCase{kRate, 2.0f}, RateCase{kRate, 0.5f}, RateCase{44100, 1.0f}, RateCase{22050, 1.5f}}) {
        SCOPED_TRACE(testing::Message() << "rate " << row.sourceRate << ", pitch " << row.pitch);
        const int frames = row.sourceRate; // one second of a 1 kHz tone
        RefPtr<OutputStream> stream = openTone(1000, frames, 0.5, row.sourceRate);
        stream->setPitchShift(row.pitch);
        stream->play();
        const double expectedEnd = double(frames) * kRate / row.sourceRate / row.pitch;
        std::vector<float> all;
        int rendered = 0;
        // The frame limit ends the loop if a stream never stops. The slowest row, pitch 0.5, needs
        // 96000 frames, half of the 192000 allowed.
        while (stream->isPlaying() && rendered < 4 * kRate) {
            const auto block = render(480);
            all.insert(all.end(), block.begin(), block.end());
            rendered += 480;
        }
        // The end is noticed only between blocks of 480 frames, so the count may be off by up to
        // one block.
        EXPECT_NEAR(rendered, expectedEnd, 480);
        EXPECT_NEAR(frequency(channel(all, 0, 1000, std::size_t(expectedEnd) - 1000), kRate),
                    1000.0 * row.pitch, 1000.0 * row.pitch * 0.002);
        EXPECT_EQ(peak(channel(render(960), 0)), 0.0f) << "silent after its end";
        // The position is in source frames, so it ends at the sound's own length and not at the
        // number of frames rendered.
        EXPECT_EQ(stream->getPosition(), frames);
    }
}

TEST_P(MixerTest, StereoChannelsStaySeparate) {
    std::vector<std::int16_t> samples(2 * 44100);
    for (std::size_t f = 0; f < 44100; ++f) {
        samples[2 * f] = std::int16_t(std::lround(16000 * std::sin(2 * M_PI * 600.0 * double(f) / 44100)));
        samples[2 * f + 1] = std::int16_t(std::lround(8000 * std::sin(2 * M_PI * 900.0 * double(f) / 44100)));
    }
    RefPtr<OutputStream> stream = open(samples, 2, 44100);
    stream->setPitchShift(1.25f);
    stream->play();
    const auto out = render(24000);
    EXPECT_NEAR(frequency(channel(out, 0, 100), kRate), 750, 1);
    EXPECT_NEAR(frequency(channel(out, 1, 100), kRate), 1125, 1);
    EXPECT_NEAR(peak(channel(out, 0, 100)), 16000 / 32768.0, 0.005);
    EXPECT_NEAR(peak(channel(out, 1, 100)), 8000 / 32768.0, 0.005);
}

TEST_P(MixerTest, RepeatLoopsWithoutAGap) {
    // 480 frames are exactly ten periods of 1 kHz, so the looped sound is one unbroken sine.
    RefPtr<OutputStream> stream = openTone(1000, 480);
    stream->setRepeat(1);
    stream->play();
    const auto left = channel(render(48000), 0);
    // Largest distance from the ideal sine over 100 passes of the loop. A single frame lost or
    // doubled at a seam would shift the phase of all that follows and show up far above the limit.
    double worst = 0;
    for (std::size_t i = 0; i < left.size(); ++i)
        worst = std::max(
            worst, std::fabs(left[i] - M_SQRT1_2 * 0.5 * std::sin(2 * M_PI * 1000.0 * double(i) / kRate)));
    EXPECT_LT(worst, 0.002);
    EXPECT_TRUE(stream->isPlaying());
    stream->setRepeat(0);
    // 2000 frames cover more than four passes of the loop, so switching repeat off has to take
    // effect within them even if later passes were already decoded ahead.
    render(2000);
    EXPECT_FALSE(stream->isPlaying()) << "ends at the end of the loop once repeat is off";
}

TEST_P(MixerTest, ResetRewindsAndPlayAfterTheEndStartsAgain) {
    RefPtr<OutputStream> stream = openTone(700, 24000);
    stream->play();
    const auto first = render(2000);
    EXPECT_GT(stream->getPosition(), 1500);
    // One more frame, the last output before the reset. The first frame after it is compared with
    // this one, since the step across the reset is where a click would be.
    const auto beforeReset = render(1);
    stream->reset();
    EXPECT_EQ(stream->getPosition(), 0);
    const auto again = render(2000);
    ASSERT_EQ(first.size(), again.size());
    // A reset while the sound plays crossfades over the ramp, as a seek does, so it does not click;
    // from the end of the ramp on, the first frames play again exactly.
    const double level = 0.5 * M_SQRT1_2; // centred mono
    // Steepest change allowed between two frames: the slope of the 700 Hz sine itself, plus that
    // of the crossfade, where two signals at most 2 * level apart are exchanged over kRamp frames.
    // The last factor leaves 10 percent of margin.
    const double bound = (2 * M_PI * 700.0 / kRate * level + 2 * level / kRamp) * 1.1;
    double steepest = std::fabs(again[0] - beforeReset[0]);
    // Looks at the left channel only, hence the step of 2, and goes one frame past the ramp so
    // that the join with the plain sound is checked too.
    for (std::size_t i = 2; i < 2 * std::size_t(kRamp) + 2; i += 2)
        steepest = std::max(steepest, double(std::fabs(again[i] - again[i - 2])));
    EXPECT_LT(steepest, bound);
    for (std::size_t i = 2 * std::size_t(kRamp); i < first.size(); ++i)
        ASSERT_NEAR(first[i], again[i], 1e-6) << i;

    // The stream stands at frame 2000 of 24000, so this runs it past its end. play() then has to
    // rewind by itself, and the replay is compared from frame 0 because nothing was sounding that
    // it could fade from.
    render(24000);
    EXPECT_FALSE(stream->isPlaying());
    stream->play();
    EXPECT_TRUE(stream->isPlaying());
    const auto replay = render(2000);
    for (std::size_t i = 0; i < first.size(); ++i)
        ASSERT_NEAR(first[i], replay[i], 1e-6) << i;

    render(24000);
    ASSERT_FALSE(stream->isPlaying());
    // The seek comes between the end and play(), so play() may rewind only if the position is
    // still at the end. 480 frames at the device's own rate then lead from 12000 to 12480.
    stream->setPosition(12000);
    stream->play();
    render(480);
    EXPECT_EQ(stream->getPosition(), 12480) << "a seek after the end is where play starts";
}

TEST_P(MixerTest, ASoundEndsWithTheBlockThatPlaysItsLastFrame) {
    // Lengths on a block's edge and a frame past it, at pitch 1 and 2: the sound stops with the
    // block holding its last frame, not a block later.
    constexpr int kBlock = adr::Mixer::kBlockFrames;
    struct Row {
        int frames;
        float pitch;
        int outputFrames; // to the end of the block holding the last frame
    };
    for (const Row& row : {Row{10 * kBlock, 1.0f, 10 * kBlock}, Row{10 * kBlock + 1, 1.0f, 11 * kBlock},
                           Row{20 * kBlock, 2.0f, 10 * kBlock}}) {
        SCOPED_TRACE(testing::Message() << row.frames << " frames at pitch " << row.pitch);
        RefPtr<OutputStream> stream = openTone(500, row.frames);
        stream->setPitchShift(row.pitch);
        stream->play();
        render(row.outputFrames - kBlock);
        EXPECT_TRUE(stream->isPlaying());
        render(kBlock);
        EXPECT_FALSE(stream->isPlaying());
        EXPECT_EQ(stream->getPosition(), row.frames);
    }
}

// Expected positions follow from output frames * 24000 / 48000 * pitch: 4800 frames advance the
// source by 2400 at pitch 1 and by 4800 at pitch 2. A new position must be readable at once,
// before anything is rendered.
TEST_P(MixerTest, PositionCountsSourceFrames) {
    for (float pitch : {1.0f, 2.0f}) {
        // A 24 kHz source steps half a frame per output frame at pitch 1.
        RefPtr<OutputStream> stream = openTone(500, 48000, 0.5, 24000);
        stream->setPitchShift(pitch);
        stream->play();
        render(4800);
        EXPECT_EQ(stream->getPosition(), int(2400 * pitch)) << pitch;
        stream->setPosition(10000);
        EXPECT_EQ(stream->getPosition(), 10000);
        render(480);
        EXPECT_EQ(stream->getPosition(), 10000 + int(240 * pitch));
        stream->stop();
        // A stop is ramped, so the place is read only after these frames have given the ramp time
        // to finish; the next 960 must then leave it unchanged.
        render(960);
        const std::int32_t paused = stream->getPosition();
        render(960);
        EXPECT_EQ(stream->getPosition(), paused) << "a stopped stream keeps its place";
        EXPECT_FALSE(stream->isPlaying());
        // A seek as an output callback meets it, with no decoding between the seek and the next
        // block: the new frames are already there.
        stream->play();
        stream->setPosition(20000);
        std::vector<float> out(2 * 480);
        m_device->mixer().render(out.data(), 480);
        EXPECT_EQ(stream->getPosition(), 20000 + int(240 * pitch));
    }
}

TEST_P(MixerTest, ChangesAreRampedWithoutSteps) {
    // A constant source: every change of the output is the ramp itself.
    RefPtr<OutputStream> stream = open(std::vector<std::int16_t>(48000, 16384), 1, kRate);
    // The steps below together may take longer than the sound, and its end would look like an
    // unwanted jump to silence.
    stream->setRepeat(1);
    stream->play();
    const float level = float(0.5 * M_SQRT1_2);
    EXPECT_NEAR(channel(render(960), 0).back(), level, 1e-4);
    // One change and the level the left channel should settle at. Lambdas without captures convert
    // to the plain function pointer.
    struct Change {
        const char* what;
        void (*apply)(OutputStream&);
        float target;
    };
    // The order matters, since each change starts from the level the one before left behind: 0.354
    // to 0, back to 0.354, up to 0.5 hard left, then 0. Stopping first would leave nothing to
    // measure.
    for (const Change& change : {Change{"volume 0", [](OutputStream& s) { s.setVolume(0); }, 0.0f},
                                 Change{"volume 1", [](OutputStream& s) { s.setVolume(1); }, level},
                                 Change{"pan left", [](OutputStream& s) { s.setPan(-1); }, 0.5f},
                                 Change{"stop", [](OutputStream& s) { s.stop(); }, 0.0f}}) {
        SCOPED_TRACE(change.what);
        const float before = channel(render(1), 0).back();
        change.apply(*stream);
        const auto left = channel(render(4 * kRamp), 0);
        // A straight ramp over kRamp frames moves by the distance / kRamp per frame; 1 percent and
        // a tiny constant allow for rounding. As the target must also be reached after kRamp
        // frames, no shape but a nearly linear one can pass.
        const float allowed = std::fabs(change.target - before) / float(kRamp) * 1.01f + 1e-6f;
        float previous = before;
        for (std::size_t i = 0; i < left.size(); ++i) {
            ASSERT_LE(std::fabs(left[i] - previous), allowed) << "frame " << i;
            previous = left[i];
        }
        EXPECT_NEAR(left[std::size_t(kRamp)], change.target, 1e-4) << "the ramp lasts " << kRamp << " frames";
        EXPECT_NEAR(left.back(), change.target, 1e-4);
    }
}

// Eight tones in phase add up to a peak of 8 * 0.9 * 0.707, about 5.1 times full scale. Wrapping
// would flip the sign of the output, so each frame must keep the sign of the ideal sum; frames
// near a zero crossing are left out, as their sign is not reliable.
TEST_P(MixerTest, LoudMixesAreBentNotWrapped) {
    std::vector<RefPtr<OutputStream>> streams;
    for (int i = 0; i < 8; ++i) {
        streams.push_back(openTone(500, 9600, 0.9));
        streams.back()->play();
    }
    const auto out = render(4800);
    const auto left = channel(out, 0);
    EXPECT_LE(peak(left), 1.0f);
    EXPECT_GT(peak(left), 0.95f);
    for (std::size_t i = 0; i < left.size(); ++i) {
        const double sum = 8 * 0.9 * M_SQRT1_2 * std::sin(2 * M_PI * 500.0 * double(i) / kRate);
        if (std::fabs(sum) > 0.01) {
            ASSERT_EQ(left[i] > 0, sum > 0) << "frame " << i;
        }
    }
    std::vector<std::int16_t> pcm(9600);
    // The same streams go on through the 16-bit output, so its frame i is frame i + 4800 of the
    // tones. The two renders together use up all 9600 frames.
    m_device->render(pcm.data(), 4800);
    for (std::size_t i = 0; i < 4800; ++i) {
        const double sum = 8 * 0.9 * M_SQRT1_2 * std::sin(2 * M_PI * 500.0 * double(i + 4800) / kRate);
        if (std::fabs(sum) > 0.01) {
            ASSERT_EQ(pcm[2 * i] > 0, sum > 0) << "16-bit frame " << i;
        }
    }
}

TEST_P(MixerTest, PitchChangesGlideWithoutAStep) {
    // A 1 kHz sine whose pitch is changed while it plays: the output never moves faster from one
    // frame to the next than the fastest sine it glides through (2 kHz at pitch 2) would.
    const double amplitude = 0.5;
    RefPtr<OutputStream> stream = openTone(1000, 4 * kRate, amplitude);
    stream->play();
    std::vector<float> left = channel(render(480), 0);
    for (const float pitch : {2.0f, 0.5f, 1.3f, 1.0f, 2.0f}) {
        stream->setPitchShift(pitch);
        const auto more = channel(render(960), 0);
        // The blocks are joined into one signal so that the steps across block borders, where the
        // pitch is changed, are checked as well.
        left.insert(left.end(), more.begin(), more.end());
    }
    const double bound = 2 * M_PI * 2000.0 / kRate * amplitude * M_SQRT1_2 * 1.02;
    for (std::size_t i = 1; i < left.size(); ++i)
        ASSERT_LT(std::fabs(left[i] - left[i - 1]), bound) << "frame " << i;
    // Silence would meet the slope limit too, so the tone must be shown to sound; its expected
    // peak is about 0.354.
    EXPECT_GT(peak(left), 0.3f);
}

TEST_P(MixerTest, SeekingWhilePlayingCrossfadesInsteadOfJumping) {
    // A -9 dBFS 1 kHz sine moved by half a period and more: a jump would step by up to twice its
    // amplitude; a crossfade moves no faster than the sine itself plus the fade.
    const double amplitude = std::pow(10.0, -9.0 / 20.0);
    RefPtr<OutputStream> stream = openTone(1000, kRate, amplitude);
    stream->play();
    const auto before = channel(render(1000), 0);
    // A period is 48 frames, so the distance of 9624 is 200.5 periods and the old and new signals
    // are opposite in phase, the worst case for a jump.
    const int target = 10624; // 1000 frames on, plus 9624: half a period off in phase
    stream->setPosition(target);
    const auto after = channel(render(2000), 0);
    // The position counts from the target as soon as the seek is made; the frames of the fade are
    // included in the 2000.
    EXPECT_EQ(stream->getPosition(), target + 2000);
    const double level = amplitude * M_SQRT1_2; // centred mono
    const double sineSlope = 2 * M_PI * 1000.0 / kRate * level;
    const double fadeSlope = 2 * level / kRamp;
    double steepest = std::fabs(after[0] - before.back());
    for (std::size_t i = 1; i < after.size(); ++i)
        steepest = std::max(steepest, double(std::fabs(after[i] - after[i - 1])));
    EXPECT_LT(steepest, (sineSlope + fadeSlope) * 1.1);
    // Once the fade is over, what plays is the sound at the new position.
    double worst = 0;
    for (std::size_t i = std::size_t(kRamp); i < after.size(); ++i)
        worst = std::max(worst, std::fabs(after[i] - level * std::sin(2 * M_PI * 1000.0 *
                                                                      double(target + int(i)) / kRate)));
    EXPECT_LT(worst, 1e-3);
    // A stopped stream has nothing to fade: it starts at the new frame.
    stream->stop();
    // Lets the stop's own ramp run out first; a seek made during it would still have sound to fade
    // from.
    render(2 * kRamp);
    stream->setPosition(2400);
    stream->play();
    const auto restart = channel(render(10), 0);
    // Frame 2400 is the start of a period, so output frame 5 is source frame 2405, about 0.153.
    // Fading in from silence would make it clearly smaller.
    EXPECT_NEAR(restart[5], level * std::sin(2 * M_PI * 1000.0 * 2405 / kRate), 1e-3);
}

TEST(MixerSeeks, ASecondSeekSoonAfterTheFirstPlaysAsThatSeekAlone) {
    // Two seeks in a row leave the ring nearly full: the frames the voice still plays, and the
    // first seek's. The second must neither wait for room nor write over frames still read. Once
    // the fades are over, what plays is the sound at the second position, as after that seek
    // alone, and at once. Rows: the device's rate and another; the mixer hearing of the second
    // seek only, or taking the first and fading to it when the second comes; how far the voice
    // played before (which leaves the ring more or less full after the first seek's frames).
    for (const int rate : {kRate, 44100}) {
        const std::vector<std::int16_t> samples = sine(2, rate, 5 * rate, 441, 0.5);
        RefPtr<SampleBuffer> buffer(adr::createSampleBuffer(samples.data(), 5 * rate, 2, rate, SF_S16));
        for (const int between : {0, 64}) {
            for (int played = 1000; played <= 3000; played += 125) {
                SCOPED_TRACE(testing::Message() << rate << " Hz, " << between << " frames between, played "
                                                << played);
                std::vector<float> outputs[2];
                for (int seeks = 1; seeks <= 2; ++seeks) {
                    RefPtr<adr::OfflineDevice> device(adr::OfflineDevice::create(kRate));
                    RefPtr<OutputStream> stream(adr::Stream::open(device.get(), buffer->openStream(), true));
                    ASSERT_TRUE(stream);
                    stream->play();
                    std::vector<float> out(2 * std::size_t(played + between + 4096));
                    device->render(out.data(), played);
                    if (seeks == 2)
                        stream->setPosition(rate);
                    device->render(out.data() + 2 * played, between);
                    stream->setPosition(3 * rate);
                    device->render(out.data() + 2 * (played + between), 4096);
                    EXPECT_EQ(stream->getPosition(), 3 * rate + adr::RateConverter::toSource(4096, rate, kRate));
                    outputs[seeks - 1] = std::move(out);
                }
                // With a fade of the first seek in between, the second fades from another sound.
                const std::size_t from = 2 * std::size_t(played + (between ? between + kRamp : 0));
                std::size_t differs = from;
                while (differs < outputs[0].size() && outputs[0][differs] == outputs[1][differs])
                    ++differs;
                EXPECT_EQ(differs / 2, outputs[0].size() / 2) << "the first frame that differs";
            }
        }
        // Stopped, three seeks: the third waits for the mixer to let go of frames (below), which
        // it does at the first it takes, and the stream plays from the last as soon as it plays.
        {
            std::vector<float> outputs[2];
            for (int seeks = 1; seeks <= 2; ++seeks) {
                RefPtr<adr::OfflineDevice> device(adr::OfflineDevice::create(kRate));
                RefPtr<OutputStream> stream(adr::Stream::open(device.get(), buffer->openStream(), true));
                ASSERT_TRUE(stream);
                stream->play();
                std::vector<float> out(2 * 4096);
                device->render(out.data(), 2000);
                stream->stop();
                device->render(out.data(), 512);
                if (seeks == 2) {
                    stream->setPosition(rate);
                    stream->setPosition(2 * rate);
                }
                stream->setPosition(3 * rate);
                device->render(out.data(), 512);
                stream->play();
                device->render(out.data(), 4096);
                outputs[seeks - 1] = std::move(out);
            }
            EXPECT_EQ(outputs[0], outputs[1]) << "stopped, " << rate << " Hz";
        }
        // A third before the mixer let go of anything waits for it, and no longer.
        RefPtr<adr::OfflineDevice> device(adr::OfflineDevice::create(kRate));
        RefPtr<OutputStream> stream(adr::Stream::open(device.get(), buffer->openStream(), true));
        ASSERT_TRUE(stream);
        stream->play();
        std::vector<float> out(2 * 4096);
        device->render(out.data(), 2000);
        for (const int position : {rate, 2 * rate, 3 * rate})
            stream->setPosition(position);
        device->render(out.data(), 4096);
        EXPECT_GE(stream->getPosition(),
                  3 * rate + adr::RateConverter::toSource(4096 - adr::Mixer::kBlockFrames, rate, kRate));
        EXPECT_GT(peak(channel(out, 0, 4096 - 1024)), 0.3f);
    }
}

// Centred stereo at volume 1, pitch 1 and equal rates has to pass the mixer, the limiter and the
// conversion to 16 bits without changing a single bit.
TEST_P(MixerTest, AStereoSoundAtUnityLeavesTheFileDeviceAsItWentIn) {
    // Every kind of 16-bit value, both extremes included, at the device's own rate.
    std::vector<std::int16_t> samples(2 * 22050);
    std::uint32_t noise = 99;
    for (auto& v : samples) {
        // A linear congruential generator with a fixed start, so each run uses the same samples.
        // The upper 16 bits are taken because the low bits of such a generator repeat after short
        // cycles.
        noise = noise * 1664525u + 1013904223u;
        v = std::int16_t(noise >> 16);
    }
    samples[0] = -32768;
    samples[1] = 32767;
    samples[2] = 32767;
    samples[3] = -32768;
    // The name contains the path under test, so the two runs do not write to the same file.
    const std::string path = testing::TempDir() + "unity-" + (streaming() ? "streaming" : "decoded") + ".wav";
    {
        // The device lives in a block of its own: it is released at the closing brace, after the
        // stream and the buffer, and the file is read only then.
        RefPtr<AudioDevice> device(
            adr::openDevice("file", ("path=" + path + ",realtime=0,rate=44100").c_str()));
        ASSERT_TRUE(device);
        RefPtr<SampleBuffer> buffer(
            adr::createSampleBuffer(samples.data(), std::int32_t(samples.size() / 2), 2, 44100, SF_S16));
        RefPtr<OutputStream> stream(adr::Stream::open(device.get(), buffer->openStream(), streaming()));
        ASSERT_TRUE(stream);
        stream->play();
        // Nothing here calls render(): the device takes the sound by itself, and the test polls
        // for the end for about ten seconds at least before it gives up.
        for (int i = 0; i < 2000 && stream->isPlaying(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_FALSE(stream->isPlaying());
    }
    std::vector<float> check;
    int rate = 0;
    ASSERT_TRUE(readWav(path, check, rate));
    EXPECT_EQ(rate, 44100);
    std::ifstream file(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // 44 bytes of header and two per sample make 88244. The file may be longer, as the device can
    // write on after the sound has ended.
    ASSERT_GE(bytes.size(), 44 + samples.size() * 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Puts a little-endian sample together. The cast to uint8_t comes first because char may
        // be signed and would spread its sign over the high byte; the bytes 00 80 give -32768.
        // Comparison starts with the first data byte, so silence in front of the sound would fail
        // as well.
        const auto v = std::int16_t(std::uint16_t(std::uint8_t(bytes[44 + 2 * i])) |
                                    std::uint16_t(std::uint8_t(bytes[45 + 2 * i])) << 8);
        ASSERT_EQ(v, samples[i]) << "sample " << i;
    }
    std::remove(path.c_str());
}

TEST_P(MixerTest, TwoFullScaleVoicesNeitherWrapNorClipHard) {
    // Two stereo voices of a full-scale 1 kHz sine in phase: twice full scale at the centre.
    std::vector<std::int16_t> loud(2 * 9600);
    for (std::size_t f = 0; f < 9600; ++f)
        loud[2 * f] = loud[2 * f + 1] =
            std::int16_t(std::lround(32767 * std::sin(2 * M_PI * 1000.0 * double(f) / kRate)));
    RefPtr<OutputStream> a = open(loud, 2, kRate), b = open(loud, 2, kRate);
    a->play();
    b->play();
    std::vector<std::int16_t> pcm(2 * 9600);
    m_device->render(pcm.data(), 9600);
    // After the first ramp down the mix is the sine scaled, not squared off: count the frames a
    // hard clip would have flattened at full scale, where the limited mix keeps moving.
    int flat = 0, hardFlat = 0;
    // Starts at 1 because each frame is compared with the one before it.
    for (std::size_t f = 1; f < 9600; ++f) {
        const double sum = 2.0 * std::sin(2 * M_PI * 1000.0 * double(f) / kRate);
        if (std::fabs(sum) > 0.05) {
            ASSERT_EQ(pcm[2 * f] > 0, sum > 0) << "wrapped at frame " << f;
        }
        // The first 2400 frames, 50 ms, are left to the limiter for bringing its gain down.
        if (f >= 2400) {
            flat += pcm[2 * f] == pcm[2 * f - 2] && std::abs(int(pcm[2 * f])) >= 32767 ? 1 : 0;
            // Twice a sine is beyond full scale wherever the sine itself is above one half, which
            // is two thirds of each period: about 4800 of the 7200 frames counted.
            hardFlat += std::fabs(sum) >= 1.0 ? 1 : 0;
        }
    }
    EXPECT_GT(hardFlat, 3000) << "a hard clip would flatten two thirds of the sine";
    EXPECT_LT(flat, 10) << "the limited mix is not flattened";
    const auto peakSample = *std::max_element(pcm.begin() + 4800, pcm.end());
    EXPECT_GT(peakSample, 30000) << "the limited mix stays near full scale";
}

TEST(MixerLimits, VoicesBeyondTheLimitAreRefused) {
    RefPtr<adr::OfflineDevice> device(adr::OfflineDevice::create(kRate));
    const auto samples = sine(1, kRate, 64, 1000, 0.5);
    RefPtr<SampleBuffer> buffer(adr::createSampleBuffer(samples.data(), 64, 1, kRate, SF_S16));
    std::vector<RefPtr<OutputStream>> streams;
    for (int i = 0; i < adr::Mixer::kMaxVoices; ++i) {
        streams.emplace_back(adr::Stream::open(device.get(), buffer->openStream(), false));
        ASSERT_TRUE(streams.back()) << i;
    }
    EXPECT_FALSE(RefPtr<OutputStream>(adr::Stream::open(device.get(), buffer->openStream(), false)));
    // What counts is the voices the host holds, not how late the output is in letting go of the
    // released ones: nothing renders below until said. Voices the output never took in are
    // released, and their room taken again, many times over.
    for (int i = 0; i < 3 * adr::Mixer::kMaxVoices; ++i) {
        streams.pop_back();
        streams.emplace_back(adr::Stream::open(device.get(), buffer->openStream(), false));
        ASSERT_TRUE(streams.back()) << i;
    }
    EXPECT_FALSE(RefPtr<OutputStream>(adr::Stream::open(device.get(), buffer->openStream(), false)));
    // Then voices it did take in, all at once: their room is there before the output lets go of
    // them, and the output takes in every new one at its next block.
    std::vector<float> out(2 * 256);
    device->render(out.data(), 256);
    streams.clear();
    for (int i = 0; i < adr::Mixer::kMaxVoices; ++i) {
        streams.emplace_back(adr::Stream::open(device.get(), buffer->openStream(), false));
        ASSERT_TRUE(streams.back()) << i;
    }
    EXPECT_FALSE(RefPtr<OutputStream>(adr::Stream::open(device.get(), buffer->openStream(), false)));
    for (auto& stream : streams)
        stream->play();
    device->render(out.data(), 32);
    for (std::size_t i = 0; i < streams.size(); ++i)
        ASSERT_EQ(streams[i]->getPosition(), 32) << "stream " << i << " is mixed";
    streams.pop_back();
    EXPECT_TRUE(RefPtr<OutputStream>(adr::Stream::open(device.get(), buffer->openStream(), false)));
}

TEST(MixerLimits, ASourceFeedsOneStreamingStreamAtATime) {
    // Its decoder thread reads the source: nothing else may read it while that stream lives.
    RefPtr<adr::OfflineDevice> device(adr::OfflineDevice::create(kRate));
    RefPtr<SampleSource> tone(adr::createTone(440));
    RefPtr<OutputStream> first(adr::Stream::open(device.get(), tone.get(), true));
    ASSERT_TRUE(first);
    // While the first stream holds the tone, every other way of reading it is refused with null: a
    // second stream on either path, a copy into a buffer and a sound effect.
    EXPECT_FALSE(RefPtr<OutputStream>(adr::Stream::open(device.get(), tone.get(), true)));
    EXPECT_FALSE(RefPtr<OutputStream>(adr::Stream::open(device.get(), tone.get(), false)));
    EXPECT_FALSE(RefPtr<SampleBuffer>(adr::createSampleBuffer(tone.get())));
    EXPECT_FALSE(RefPtr<SoundEffect>(adr::openSoundEffect(device.get(), tone.get(), SINGLE)));
    // Nothing is rendered between this and the next open, so the source must be free again as soon
    // as its stream is released.
    first.reset();
    EXPECT_TRUE(RefPtr<OutputStream>(adr::Stream::open(device.get(), tone.get(), true)));
}

// The source is constant, so the output level tells how many voices sound, whatever their
// position. One voice gives 0.25 * 0.5 * 0.707, about 0.088. The second play() comes 960 frames
// into a sound of 4800: SINGLE still has one voice, MULTIPLE has two and gives 0.177.
TEST(SoundEffects, SinglePlaysOnceAndMultipleOverlaps) {
    for (SoundEffectType type : {SINGLE, MULTIPLE}) {
        RefPtr<adr::OfflineDevice> device(adr::OfflineDevice::create(kRate));
        const std::vector<std::int16_t> dc(4800, 8192); // a quarter of full scale
        RefPtr<SampleBuffer> buffer(adr::createSampleBuffer(dc.data(), 4800, 1, kRate, SF_S16));
        RefPtr<SoundEffect> effect(adr::openSoundEffect(device.get(), buffer->openStream(), type));
        ASSERT_TRUE(effect);
        effect->setVolume(0.5f);
        EXPECT_EQ(effect->getVolume(), 0.5f);
        std::vector<float> out(2 * 960);
        effect->play();
        device->render(out.data(), 960);
        effect->play();
        device->render(out.data(), 960);
        const float one = float(0.25 * 0.5 * M_SQRT1_2);
        // Reads the left sample of the last frame, when any ramp from the second play() should be
        // over.
        EXPECT_NEAR(out[2 * 959], type == SINGLE ? one : 2 * one, 1e-3) << type;
        effect->stop();
        device->render(out.data(), 960);
        EXPECT_EQ(out[2 * 959], 0.0f);
    }
}

// Each row sets the range for the RMS level: 0.707 for a full-scale sine, 1 for a square wave and
// 0.577, one over the square root of 3, for evenly spread white noise. The range for pink noise is
// wide, and the test of its spectrum below says more.
TEST(Generators, MakeTheirSignals) {
    struct Row {
        const char* name;
        SampleSource* (*make)();
        double frequency; // 0: not periodic
        double rmsLow, rmsHigh;
    };
    for (const Row& row : {Row{"tone", [] { return adr::createTone(441); }, 441, 0.70, 0.71},
                           Row{"square", [] { return adr::createSquareWave(441); }, 441, 0.99, 1.0},
                           Row{"white", [] { return adr::createWhiteNoise(); }, 0, 0.55, 0.60},
                           Row{"pink", [] { return adr::createPinkNoise(); }, 0, 0.05, 0.5}}) {
        SCOPED_TRACE(row.name);
        RefPtr<SampleSource> source(row.make());
        ASSERT_TRUE(source);
        // These start with values different from those expected, so the checks fail if getFormat()
        // leaves them alone.
        std::int32_t channels = 0, rate = 0;
        SampleFormat format = SF_U8;
        source->getFormat(channels, rate, format);
        EXPECT_EQ(channels, 1);
        EXPECT_EQ(format, SF_S16);
        std::vector<std::int16_t> raw(44100);
        EXPECT_EQ(source->read(44100, raw.data()), 44100) << "endless";
        EXPECT_EQ(source->getLength(), 0);
        std::vector<float> v(raw.begin(), raw.end());
        double diff = 0;
        for (float& x : v)
            x /= 32767.0f;
        for (std::size_t i = 1; i < v.size(); ++i)
            diff += double(v[i] - v[i - 1]) * (v[i] - v[i - 1]);
        const double level = rms(v);
        EXPECT_GE(level, row.rmsLow);
        EXPECT_LE(level, row.rmsHigh);
        if (row.frequency > 0) {
            EXPECT_NEAR(frequency(v, rate), row.frequency, 0.5);
        }
        // RMS of the difference between neighbouring samples over the RMS of the signal. For
        // independent samples the variance of the difference doubles, which gives the square root
        // of 2; the more the power lies at low frequencies, the smaller the ratio.
        const double diffRatio = std::sqrt(diff / double(v.size())) / level;
        if (std::string(row.name) == "white") {
            EXPECT_NEAR(diffRatio, std::sqrt(2.0), 0.05);
        }
        if (std::string(row.name) == "pink") {
            EXPECT_LT(diffRatio, 0.8) << "pink noise has most of its power at low frequencies";
        }
        // This holds for the noise sources too, so their random sequence must start again from the
        // same state.
        source->reset();
        std::vector<std::int16_t> again(100);
        source->read(100, again.data());
        EXPECT_TRUE(std::equal(again.begin(), again.end(), raw.begin()))
            << "reset starts the same signal again";
    }
    EXPECT_EQ(adr::createTone(0), nullptr);
    EXPECT_EQ(adr::createSquareWave(30000), nullptr);
}

TEST(SampleBuffers, HoldWhatTheyWereGivenAndReadItBack) {
    const auto samples = sine(2, 22050, 1000, 300, 0.5);
    RefPtr<SampleBuffer> buffer(adr::createSampleBuffer(samples.data(), 1000, 2, 22050, SF_S16));
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->getLength(), 1000);
    RefPtr<SampleSource> source(buffer->openStream());
    // Builds the copy by reading the source through, unlike the first buffer, which is made from
    // memory. Both must hold the same 1000 frames, byte for byte.
    RefPtr<SampleBuffer> copy(adr::createSampleBuffer(source.get()));
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->getLength(), 1000);
    EXPECT_EQ(std::memcmp(copy->getSamples(), samples.data(), samples.size() * 2), 0);
    source->setRepeat(1);
    source->setPosition(900);
    std::vector<std::int16_t> out(2 * 200);
    // From frame 900 there are 100 frames to the end, so the read wraps halfway: output frame 100
    // is the sound's first frame, and the position afterwards is 100.
    EXPECT_EQ(source->read(200, out.data()), 200) << "a repeating source reads on through its end";
    EXPECT_EQ(out[2 * 100], samples[0]);
    EXPECT_EQ(source->getPosition(), 100);

    // Each call has one argument out of range: no frames, nine channels, a rate of 10 Hz, an
    // unknown format and no samples. All are refused with null.
    EXPECT_EQ(adr::createSampleBuffer(samples.data(), 0, 2, 22050, SF_S16), nullptr);
    EXPECT_EQ(adr::createSampleBuffer(samples.data(), 10, 9, 22050, SF_S16), nullptr);
    EXPECT_EQ(adr::createSampleBuffer(samples.data(), 10, 2, 10, SF_S16), nullptr);
    EXPECT_EQ(adr::createSampleBuffer(samples.data(), 10, 2, 22050, SampleFormat(7)), nullptr);
    EXPECT_EQ(adr::createSampleBuffer(nullptr, 10, 2, 22050, SF_S16), nullptr);
}

} // namespace

namespace {

// A mixer of its own, rendered directly, with voices over whole sounds.
struct DirectMixer {
    adr::Mixer mixer{kRate};
    std::vector<adr::Voice*> voices;
    // Gives the voice to the mixer and also keeps its pointer, so that a test can change it
    // between renders.
    adr::Voice* add(std::shared_ptr<const adr::PcmData> pcm) {
        auto* voice = new adr::Voice(std::move(pcm));
        EXPECT_TRUE(mixer.add(voice));
        voices.push_back(voice);
        return voice;
    }
};

std::shared_ptr<adr::PcmData> wholeSound(int channels, int rate, int frames, double hz) {
    auto pcm = std::make_shared<adr::PcmData>();
    pcm->channels = channels;
    pcm->sampleRate = rate;
    const std::vector<std::int16_t> samples = sine(channels, rate, frames, hz, 0.6);
    pcm->samples = adr::PcmSamples(samples.size());
    std::copy(samples.begin(), samples.end(), pcm->samples.data());
    pcm->finish(frames);
    return pcm;
}

} // namespace

TEST(MixerPeriods, ALongPeriodMixesAsItsBlocksDo) {
    // A device that takes the mix in long periods has each voice mixed over the whole period at
    // once: with changes made between periods, the output is the same as block by block, through
    // ramps, crossfading seeks, loops, pitch and ends, loud enough for the limiter to work.
    constexpr int kPeriod = 1024 + 96; // a period that is not a whole number of blocks
    // The run covers 40 * 1120 = 44800 output frames. Sound a is shorter than that and loops, c is
    // long enough to play throughout, and b ends on its own: played again at period 15, its 7000
    // frames run out in period 21 at the latest.
    const auto a = wholeSound(2, 44100, 30000, 440), b = wholeSound(1, 48000, 7000, 1000),
               c = wholeSound(2, 48000, 50000, 3000);
    std::vector<float> outputs[2];
    for (int longPeriods = 0; longPeriods < 2; ++longPeriods) {
        DirectMixer m;
        adr::Voice* va = m.add(a);
        adr::Voice* vb = m.add(b);
        adr::Voice* vc = m.add(c);
        va->setRepeat(true);
        vc->setPitch(1.3f);
        for (adr::Voice* v : m.voices)
            v->play();
        std::vector<float> out(2 * kPeriod);
        for (int period = 0; period < 40; ++period) {
            // Changes are made before the period is rendered, so in both runs they fall on the
            // same output frame. At period 9, a has 1000 source frames left, about 1088 output
            // frames, so its loop falls inside that same period of 1120.
            switch (period) {
            case 3: va->setVolume(0.3f); break;
            case 5: vb->seek(2000, true); break;
            case 7: vc->setPan(-0.7f); vc->setPitch(1.0f); break;
            case 9: va->seek(29000, true); break; // near its end: the crossfade reads across the loop
            case 12: vb->stop(); break;
            case 15: vb->play(); break;
            case 20: vc->seek(100, false); break;
            default: break;
            }
            if (longPeriods) {
                m.mixer.render(out.data(), kPeriod);
            } else {
                // Renders the period in pieces of one block; the last piece is shorter, because
                // the period is not a multiple of the block size.
                for (int done = 0; done < kPeriod; done += adr::Mixer::kBlockFrames)
                    m.mixer.render(out.data() + 2 * done, std::min(adr::Mixer::kBlockFrames, kPeriod - done));
            }
            outputs[longPeriods].insert(outputs[longPeriods].end(), out.begin(), out.end());
        }
        EXPECT_FALSE(vb->isPlaying()) << "b ended by itself";
        EXPECT_TRUE(va->isPlaying());
    }
    EXPECT_GT(peak(channel(outputs[0], 0)), 0.9f) << "the limiter had work to do";
    ASSERT_EQ(outputs[0].size(), outputs[1].size());
    // Compared for exact equality, so splitting a period differently may not change even the
    // rounding of a sample.
    for (std::size_t i = 0; i < outputs[0].size(); ++i)
        ASSERT_EQ(outputs[1][i], outputs[0][i]) << "sample " << i << " (period " << i / (2 * kPeriod) << ")";
}

TEST(MixerRates, ASoundAtAnotherRatePlaysTheSameStreamedAndDecodedWhole) {
    // A source that is not a memory file (here a sample buffer) at 44.1 kHz on a 48 kHz device:
    // streamed, its ring is fed converted to the device's rate; opened whole, it is converted at
    // open. Both convert it the same way, so they play the same frames, through a seek and a loop,
    // and keep positions in the sound's frames. 8,967 frames at 44.1 kHz are 9,760 at 48 kHz: the
    // loop's passes start on whole frames, where a ring and a whole sound play the same frames.
    const std::vector<std::int16_t> samples = sine(2, 44100, 8967, 700, 0.5);
    RefPtr<SampleBuffer> buffer(
        adr::createSampleBuffer(samples.data(), std::int32_t(samples.size()) / 2, 2, 44100, SF_S16));
    ASSERT_TRUE(buffer);
    std::vector<float> outputs[2];
    std::int32_t positions[2][3] = {};
    for (int streaming = 0; streaming < 2; ++streaming) {
        RefPtr<adr::OfflineDevice> device(adr::OfflineDevice::create(kRate));
        RefPtr<OutputStream> s(adr::Stream::open(device.get(), buffer->openStream(), streaming != 0));
        ASSERT_TRUE(s);
        EXPECT_EQ(s->getLength(), 8967);
        s->setRepeat(1);
        s->play();
        std::vector<float> out(2 * 4000);
        device->render(out.data(), 4000);
        outputs[streaming] = out;
        positions[streaming][0] = s->getPosition();
        s->setPosition(8000); // near the end: the loop follows soon
        positions[streaming][1] = s->getPosition();
        for (int i = 0; i < 3; ++i) {
            device->render(out.data(), 4000);
            outputs[streaming].insert(outputs[streaming].end(), out.begin(), out.end());
        }
        positions[streaming][2] = s->getPosition();
    }
    EXPECT_NEAR(positions[0][0], 4000 * 44100 / kRate, 1);
    EXPECT_EQ(positions[0][1], 8000);
    EXPECT_NEAR(positions[0][2], (8000 + 3 * 4000 * 44100 / kRate) % 8967, 2);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(positions[1][i], positions[0][i]) << "position " << i;
    ASSERT_EQ(outputs[0].size(), outputs[1].size());
    for (std::size_t i = 0; i < outputs[0].size(); ++i)
        ASSERT_EQ(outputs[1][i], outputs[0][i]) << "sample " << i;
}
