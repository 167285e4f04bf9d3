// Sound kept as 16-bit samples: the conversions to and from float, and the room a decoded sound's
// samples are kept in.
#include "Pcm16.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

using adr::PcmSamples;
using adr::Resampler;

namespace {

TEST(Pcm16, EveryFormOfTheWideningGivesEachValueExactly) {
    // Every 16-bit value, read at every offset and length a block of frames gives the vector forms
    // (their ends included): each is v / 32768, exactly.
    std::vector<std::int16_t> all(65536 + 64);
    for (std::size_t i = 0; i < all.size(); ++i)
        all[i] = std::int16_t(std::uint16_t(i * 40503u)); // every value, in no simple order
    std::vector<Resampler::Isa> forms{Resampler::Isa::Scalar};
#if defined(__x86_64__) || defined(__i386__)
    forms.push_back(Resampler::Isa::Sse2);
    if (Resampler::best() == Resampler::Isa::Avx2)
        forms.push_back(Resampler::Isa::Avx2);
#endif
    for (const Resampler::Isa isa : forms) {
        SCOPED_TRACE(int(isa));
        std::vector<float> out(all.size() + 1, -2.0f);
        adr::fromPcm16(all.data(), out.data(), 65536, isa);
        for (std::size_t i = 0; i < 65536; ++i)
            ASSERT_EQ(out[i], float(double(all[i]) / 32768.0)) << "sample " << i;
        EXPECT_EQ(out[65536], -2.0f) << "nothing written past the end";
        for (std::size_t offset = 0; offset < 3; ++offset)
            for (std::size_t count = 0; count <= 40; ++count) {
                std::fill(out.begin(), out.end(), -2.0f);
                adr::fromPcm16(all.data() + offset, out.data(), count, isa);
                for (std::size_t i = 0; i < count; ++i)
                    ASSERT_EQ(out[i], adr::fromPcm16(all[offset + i])) << count << " from " << offset;
                ASSERT_EQ(out[count], -2.0f) << count << " from " << offset;
            }
    }
}

TEST(Pcm16, RoundingKeepsSixteenBitValuesAndRoundsEverythingElseToTheNearest) {
    // A value that came from 16 bits comes back unchanged, however often it is rounded.
    for (int v = -32768; v <= 32767; ++v) {
        float x = adr::fromPcm16(std::int16_t(v));
        adr::roundToPcm16(&x, 1);
        ASSERT_EQ(x, adr::fromPcm16(std::int16_t(v)));
    }
    struct Row {
        float in;
        std::int16_t out;
    };
    const float step = 1.0f / 32768;
    const Row rows[] = {
        {0.25f * step, 0},         {0.75f * step, 1},       {-0.75f * step, -1},     {1.5f * step, 2}, // ties to even
        {2.5f * step, 2},          {-2.5f * step, -2},      {1.0f, 32767},           {-1.0f, -32768},
        {1.5f, 32767},             {-7.0f, -32768},         {std::numeric_limits<float>::quiet_NaN(), 0},
        {std::numeric_limits<float>::infinity(), 32767},
    };
    std::vector<float> in;
    for (const Row& row : rows)
        in.push_back(row.in);
    std::vector<std::int16_t> out(in.size());
    adr::toPcm16(in.data(), out.data(), in.size());
    std::vector<float> rounded = in;
    adr::roundToPcm16(rounded.data(), rounded.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        EXPECT_EQ(out[i], rows[i].out) << rows[i].in;
        EXPECT_EQ(rounded[i], adr::fromPcm16(rows[i].out)) << rows[i].in;
    }
}

// The process's resident memory in kB, from the system's own account; -1 where there is none.
long residentKb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

TEST(Pcm16, RoomThatIsNeverWrittenTakesNoMemoryAndTrimmingKeepsTheSamplesWhereTheyAre) {
#if defined(_WIN32)
    GTEST_SKIP() << "the account read here is Linux's (under Wine, that of the process hosting the program)";
#endif
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer keeps memory of its own beside every byte written, which the account counts";
#endif
    if (residentKb() < 0)
        GTEST_SKIP() << "no account of resident memory here";
    constexpr std::size_t kRoom = std::size_t(32) << 20, kWritten = std::size_t(8) << 20; // samples
    const long before = residentKb();
    PcmSamples samples(kRoom);
    ASSERT_EQ(samples.size(), kRoom);
    EXPECT_LT(residentKb() - before, 4 << 10) << "64 MiB of room, none of it written";
    for (std::size_t i = 0; i < kWritten; ++i)
        samples.data()[i] = std::int16_t(i * 7);
    const long written = residentKb();
    EXPECT_GE(written - before, long(kWritten * 2 / 1024) - 1024) << "the pages written are there";
    EXPECT_LT(written - before, long(kWritten * 2 / 1024) + (4 << 10));

    // Half of what was written kept: the other half goes back, the kept half stays in place.
    const std::int16_t* at = samples.data();
    samples.trim(kWritten / 2);
    EXPECT_EQ(samples.data(), at);
    EXPECT_EQ(samples.size(), kWritten / 2);
    EXPECT_EQ(samples.bytes(), kWritten);
    EXPECT_LT(residentKb(), written - long(kWritten / 1024) + 1024) << "the half let go of is given back";
    for (std::size_t i = 0; i < kWritten / 2; ++i)
        ASSERT_EQ(samples.data()[i], std::int16_t(i * 7)) << "sample " << i;

    // A small block comes from the heap and keeps what it holds just the same.
    PcmSamples small(100);
    for (std::size_t i = 0; i < 100; ++i)
        small.data()[i] = std::int16_t(-int(i));
    PcmSamples moved = std::move(small);
    moved.trim(60);
    EXPECT_EQ(moved.size(), 60u);
    EXPECT_EQ(moved.data()[59], -59);
    EXPECT_EQ(small.size(), 0u);
    EXPECT_EQ(small.data(), nullptr);
}

} // namespace
