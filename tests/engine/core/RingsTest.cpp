// The lock-free rings: frames come out of the frame ring as they went in across its wrap, and the
// queue holds exactly its capacity, in order.
#include "Rings.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(FrameRing, CapacityIsAPowerOfTwoAndFramesSurviveTheWrap) {
    adr::FrameRing ring(2, 5); // rounded up to 8 frames
    ASSERT_EQ(ring.capacity(), 8);
    std::vector<float> frames;
    for (int i = 0; i < 2 * 6; ++i)
        frames.push_back(float(i));
    ring.write(frames.data(), 6);
    EXPECT_EQ(ring.freeFrames(), 2);
    ring.release(4);
    EXPECT_EQ(ring.freeFrames(), 6);
    // Six more frames: they run past the end of the storage and on from its start.
    std::vector<float> more;
    for (int i = 12; i < 12 + 2 * 6; ++i)
        more.push_back(float(i));
    ring.write(more.data(), 6);
    EXPECT_EQ(ring.written(), 12);
    EXPECT_EQ(ring.freeFrames(), 0);
    std::vector<float> out(2 * 8);
    ring.copy(4, 8, out.data());
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(out[std::size_t(i)], float(8 + i)) << "sample " << i;
}

TEST(SpscQueue, HoldsItsCapacityInOrder) {
    adr::SpscQueue<int> queue(3); // rounded up to 4
    ASSERT_EQ(queue.capacity(), 4u);
    int item = -1;
    EXPECT_FALSE(queue.pop(item));
    EXPECT_TRUE(queue.empty());
    for (int round = 0; round < 3; ++round) { // the indices keep growing past the storage
        for (int i = 0; i < 4; ++i)
            EXPECT_TRUE(queue.push(10 * round + i));
        EXPECT_FALSE(queue.push(99));
        for (int i = 0; i < 4; ++i) {
            ASSERT_TRUE(queue.pop(item));
            EXPECT_EQ(item, 10 * round + i);
        }
        EXPECT_FALSE(queue.pop(item));
    }
}

} // namespace
