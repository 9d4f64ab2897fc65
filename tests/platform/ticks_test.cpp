#include "platform/ticks.h"

#include <gtest/gtest.h>

namespace qvl {
namespace {

TEST(TicksTest, ElapsedAcrossTheWrap) {
    struct Case {
        uint32_t start, now, elapsed;
    };
    const Case cases[] = {
        {0, 0, 0},           {100, 250, 150},     {0xFFFFFFF0u, 0x10u, 0x20u},
        {0xFFFFFFFFu, 0, 1}, {1, 0, 0xFFFFFFFFu},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TicksElapsed(c.start, c.now), c.elapsed) << c.start << " " << c.now;
}

TEST(TicksTest, ShiftMovesTheClockAcrossTheWrap) {
    SetTickCountShift(0);
    const uint32_t raw = GetTickCount();
    // Put the clock 100 s before the wrap, then move it 200 s on.
    SetTickCountShift(0u - raw - 100000u);
    const uint32_t before = GetTickCount();
    SetTickCountShift(0u - raw + 100000u);
    const uint32_t after = GetTickCount();
    SetTickCountShift(0);
    EXPECT_GT(before, 0xFFF00000u);
    EXPECT_LT(after, before); // wrapped
    const uint32_t elapsed = TicksElapsed(before, after);
    EXPECT_GE(elapsed, 200000u);
    EXPECT_LT(elapsed, 200000u + 3600000u); // the clock never runs backwards
}

} // namespace
} // namespace qvl
