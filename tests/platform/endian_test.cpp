#include "platform/endian.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace qvl {
namespace {

// Values sit at odd offsets of a byte buffer, as in records and packets.
TEST(EndianTest, UnalignedLittleEndianLoadsAndStores) {
    std::vector<uint8_t> buf(32, 0xEE);
    StoreLE<uint32_t>(buf.data() + 1, 0x11223344u);
    StoreLE<int16_t>(buf.data() + 5, int16_t(-2));
    StoreLE<uint64_t>(buf.data() + 7, 0x0102030405060708ull);
    StoreLE<double>(buf.data() + 15, 2.0);
    const std::vector<uint8_t> expected = {0xEE, 0x44, 0x33, 0x22, 0x11, 0xFE, 0xFF, 0x08,
                                           0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0,
                                           0,    0,    0,    0,    0,    0,    0x40, 0xEE};
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 24), expected);
    EXPECT_EQ(LoadLE<uint32_t>(buf.data() + 1), 0x11223344u);
    EXPECT_EQ(LoadLE<int16_t>(buf.data() + 5), -2);
    EXPECT_EQ(LoadLE<uint64_t>(buf.data() + 7), 0x0102030405060708ull);
    EXPECT_EQ(LoadLE<double>(buf.data() + 15), 2.0);
}

// An Extended value is exactly 10 bytes in every stored form: a store never touches the byte
// after them, and a load ignores it.
TEST(EndianTest, ExtendedTakesTenBytes) {
    struct Case {
        long double value;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {1.0L, {0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F}},
        {-2.0L, {0, 0, 0, 0, 0, 0, 0, 0x80, 0x00, 0xC0}},
        {0.0L, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> buf(13, 0xAB);
        StoreExtended(buf.data() + 1, c.value);
        EXPECT_EQ(buf[0], 0xAB);
        EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 1, buf.begin() + 11), c.bytes);
        EXPECT_EQ(buf[11], 0xAB);
        EXPECT_EQ(LoadExtended(buf.data() + 1), c.value);
    }
}

} // namespace
} // namespace qvl
