/*
 * Feeds length-prefixed streams to the TCP frame reader and checks which packets come out. Helpers
 * build the input: patterned packets, whole framed streams, and bare prefixes for lengths that are
 * bad or never fulfilled. The tests cover cuts at every offset, lengths outside the accepted
 * range, and how much a half-received frame keeps buffered.
 */
#include <gtest/gtest.h>

#include "net/packet/packet_format.h"
#include "net/socket/tcp_frame_reader.h"
#include "platform/endian.h"

namespace qvl {
namespace {

using Packets = std::vector<std::vector<uint8_t>>;

// Values wrap modulo 256 and neighbouring bytes differ by 13, so a lost or shifted byte shows up
// in the comparison.
std::vector<uint8_t> Packet(size_t Size, uint8_t Seed) {
    std::vector<uint8_t> packet(Size);
    for (size_t i = 0; i < Size; ++i)
        packet[i] = static_cast<uint8_t>(Seed + i * 13);
    return packet;
}

std::vector<uint8_t> Stream(const Packets& Items) {
    std::vector<uint8_t> stream;
    for (const auto& p : Items) {
        const auto frame = FramePacket(p.data(), p.size());
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    return stream;
}

std::vector<uint8_t> Prefix(uint32_t Length) {
    std::vector<uint8_t> prefix(4);
    StoreLE<uint32_t>(prefix.data(), Length);
    return prefix;
}

TEST(TCPFrameReader, YieldsTheSamePacketsHoweverTheStreamIsCut) {
    const Packets sent = {Packet(33, 1), Packet(200, 2)};
    const auto stream = Stream(sent);
    { // whole
        TQVLTCPFrameReader reader(1000);
        Packets got;
        ASSERT_TRUE(reader.Feed(stream.data(), stream.size(), got));
        EXPECT_EQ(got, sent);
        EXPECT_FALSE(reader.IsMidFrame());
    }
    { // byte by byte
        TQVLTCPFrameReader reader(1000);
        Packets got;
        for (uint8_t b : stream)
            ASSERT_TRUE(reader.Feed(&b, 1, got));
        EXPECT_EQ(got, sent);
    }
    // split in two at every offset, and in three around each
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        TQVLTCPFrameReader reader(1000);
        Packets got;
        ASSERT_TRUE(reader.Feed(stream.data(), cut, got));
        // The first frame takes 4 + 33 = 37 bytes and the second 4 + 200, 241 in all. Only at 0,
        // 37 and 241 is the reader between frames; a cut at 2, inside the prefix, already counts
        // as mid-frame.
        EXPECT_EQ(reader.IsMidFrame(), cut != 0 && cut != 37 && cut != stream.size()) << cut;
        // The middle piece is 5 bytes, capped at the end: a cut at 239 leaves 2 bytes and then an
        // empty piece, which Feed must accept.
        const size_t second = std::min(stream.size(), cut + 5);
        ASSERT_TRUE(reader.Feed(stream.data() + cut, second - cut, got));
        ASSERT_TRUE(reader.Feed(stream.data() + second, stream.size() - second, got));
        EXPECT_EQ(got, sent) << cut;
        EXPECT_EQ(reader.BufferedBytes(), 0u);
    }
}

TEST(TCPFrameReader, ABadLengthFailsTheStreamAfterTheWholePacketsBeforeIt) {
    // 0 and 32 are too short, while 33 passes in the test above; 1001 is one past this reader's
    // limit, and the last is the largest a 32-bit prefix can hold.
    for (uint32_t bad : {0u, 32u, 1001u, 0xFFFFFFFFu}) {
        auto stream = Stream({Packet(40, 3)});
        const auto prefix = Prefix(bad);
        stream.insert(stream.end(), prefix.begin(), prefix.end());
        stream.resize(stream.size() + 50, 0xAB);
        TQVLTCPFrameReader reader(1000);
        Packets got;
        EXPECT_FALSE(reader.Feed(stream.data(), stream.size(), got)) << bad;
        EXPECT_TRUE(reader.Failed());
        // Feed returned false yet still delivered the packet ahead of the bad prefix, so a caller
        // has to look at the output even on failure.
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(reader.BufferedBytes(), 0u);
        // Nothing more is taken.
        const auto more = Stream({Packet(40, 4)});
        EXPECT_FALSE(reader.Feed(more.data(), more.size(), got));
        EXPECT_EQ(got.size(), 1u);
    }
    // The limit itself is accepted.
    TQVLTCPFrameReader reader(1000);
    Packets got;
    // The limit applies to the packet alone: with its prefix this frame is 1004 bytes.
    const auto stream = Stream({Packet(1000, 5)});
    EXPECT_TRUE(reader.Feed(stream.data(), stream.size(), got));
    EXPECT_EQ(got.size(), 1u);
}

TEST(TCPFrameReader, HoldsOnlyTheBytesThatCame) {
    // A frame announcing the largest length holds only what has arrived of it.
    TQVLTCPFrameReader reader(1000000000);
    Packets got;
    auto bytes = Prefix(1000000000);
    // Keeps the 4 prefix bytes and appends 10 of the announced packet, hence the 14 buffered
    // below.
    bytes.resize(4 + 10, 1);
    ASSERT_TRUE(reader.Feed(bytes.data(), bytes.size(), got));
    EXPECT_TRUE(reader.IsMidFrame());
    EXPECT_EQ(reader.BufferedBytes(), 14u);
    EXPECT_TRUE(got.empty());
}

} // namespace
} // namespace qvl
