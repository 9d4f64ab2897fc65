/*
 * Checks that the component's and the engine's compression values convert into each other with
 * equal ordinals, and that a value outside the four known ones becomes none in both directions.
 */
#include "storage/session/compression_algorithm.h"

#include <gtest/gtest.h>

namespace qvl {
namespace {

TEST(CompressionAlgorithm, OrdinalsOneToThreeMapBothWays) {
    const struct {
        TCompressionAlgorithm Component;
        TQVLCompressionAlgorithm Engine;
    } cases[] = {{caNone, acaNone}, {caZLIB, acaZLIB}, {caBZIP, acaBZIP}, {caPPM, acaPPM}};
    for (const auto& c : cases) {
        EXPECT_EQ(CompressionAlgorithmToQVL(c.Component), c.Engine);
        EXPECT_EQ(QVLCompressionAlgorithmToCompressionAlgorithm(c.Engine), c.Component);
        EXPECT_EQ(static_cast<int>(c.Component), static_cast<int>(c.Engine));
    }
}

TEST(CompressionAlgorithm, EveryOtherValueBecomesNone) {
    // The loop begins just past the known ordinals and ends at 255, the largest value one byte can
    // hold.
    for (int v = 4; v < 256; ++v) {
        EXPECT_EQ(CompressionAlgorithmToQVL(static_cast<TCompressionAlgorithm>(v)), acaNone) << v;
        EXPECT_EQ(
            QVLCompressionAlgorithmToCompressionAlgorithm(static_cast<TQVLCompressionAlgorithm>(v)),
            caNone)
            << v;
    }
}

} // namespace
} // namespace qvl
