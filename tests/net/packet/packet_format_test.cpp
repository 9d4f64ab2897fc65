/*
 * Checks the packet layer from checksum to classification: a buffer is cut into packets with
 * numbered headers, a packet is stamped with its source and checksum, headers are read back and
 * the payloads are joined again. Cutting has to come before stamping, since the stamp covers a
 * finished packet. Expected bytes, counts and error codes are written out as constants, so a
 * change to the wire format fails here even when reader and writer still agree with each other.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "core/qvl_exception.h"
#include "net/packet/packet_format.h"

namespace qvl {
namespace {

// The pattern repeats after 256 bytes, and 1000 is no multiple of that, so payloads of 1000 bytes
// joined in the wrong order would not equal the source.
std::vector<uint8_t> Bytes(size_t Size) {
    std::vector<uint8_t> out(Size);
    for (size_t i = 0; i < Size; ++i)
        out[i] = static_cast<uint8_t>(i * 7 + 3);
    return out;
}

// The connection and session values sit at the two ends of the int32 range to exercise sign and
// high bytes. Checksum, source and packet number keep their defaults, because stamping and cutting
// fill them in.
TQVLPacketHeader SampleHeader(int8_t Code) {
    TQVLPacketHeader header;
    std::memcpy(header.Signature, ClientPacketSignature, 4);
    header.DestinationID = 21;
    header.ConnectionID = -2147483646;
    header.SessionID = 2147483647;
    header.RequestID = 5;
    header.ControlCode = Code;
    return header;
}

// Gives 0 when nothing was raised; an exception of another type passes through and fails the test.
int32_t NativeErrorOf(auto&& Body) {
    try {
        Body();
    } catch (const EQVLException& e) {
        return e.NativeError();
    }
    return 0;
}

TEST(PacketChecksum, IsTheUninvertedCrcFromZero) {
    // Python: ~zlib.crc32(b"123456789", 0xFFFFFFFF) & 0xFFFFFFFF, and the same for b"abc".
    const std::string digits = "123456789";
    // The first four bytes are the place of the checksum itself and are not part of the sum, so
    // the digits start at offset 4.
    std::vector<uint8_t> packet(4 + digits.size());
    std::memcpy(packet.data() + 4, digits.data(), digits.size());
    EXPECT_EQ(PacketCrc32(packet.data(), packet.size()), 0x2DFD2D88u);
    const uint8_t abc[] = {0, 0, 0, 0, 'a', 'b', 'c'};
    EXPECT_EQ(PacketCrc32(abc, sizeof abc), 0xCA6598D0u);
}

TEST(PacketChecksum, StampIsValidAndAnySingleByteChangeFailsIt) {
    // 40 payload bytes and the 33 of the header make 73, which fits in one packet of 100. The
    // temporary buffer lives until the end of this statement, long enough for the cut.
    auto packets = CutBuffer(SampleHeader(pccCommand), Bytes(40).data(), 40, 100);
    ASSERT_EQ(packets.size(), 1u);
    auto& packet = packets[0];
    StampPacket(packet.data(), packet.size(), 777777);
    TQVLPacketHeader header;
    ASSERT_TRUE(ReadPacketHeader(packet.data(), packet.size(), header));
    EXPECT_EQ(header.SourceID, 777777);
    ASSERT_TRUE(IsPacketCrcValid(packet.data(), packet.size()));
    for (size_t i = 0; i < packet.size(); ++i) {
        // An XOR with a non-zero value changes the byte in each case. For i below 4 the stored
        // checksum is damaged, from there on the content it covers.
        for (uint8_t flip : {0x01, 0x80, 0xFF}) {
            auto damaged = packet;
            damaged[i] ^= flip;
            EXPECT_FALSE(IsPacketCrcValid(damaged.data(), damaged.size())) << i;
        }
    }
    // Shorter than a header, or cut short: never valid.
    EXPECT_FALSE(IsPacketCrcValid(packet.data(), 32));
    EXPECT_FALSE(IsPacketCrcValid(packet.data(), packet.size() - 1));
}

TEST(PacketHeader, WritesEveryFieldAtItsOffsetAndReadsItBack) {
    TQVLPacketHeader header = SampleHeader(-55);
    header.Crc32 = 0x01020304;
    header.SourceID = -7;
    header.PacketNo = 0x0A0B0C0D;
    uint8_t raw[PacketHeaderSize];
    WritePacketHeader(header, raw);
    // Single bytes pin the little-endian layout. -7 is 0xFFFFFFF9, so offset 12 holds 0xF9;
    // -2147483646 is 0x80000002, so offsets 16 and 19 hold 0x02 and 0x80; -55 as one byte is 0xC9.
    EXPECT_EQ(raw[0], 0x04);
    EXPECT_EQ(std::memcmp(raw + 4, "QVK1", 4), 0);
    EXPECT_EQ(raw[8], 21);
    EXPECT_EQ(raw[12], 0xF9);
    EXPECT_EQ(raw[16], 0x02);
    EXPECT_EQ(raw[19], 0x80);
    EXPECT_EQ(raw[23], 0x7F);
    EXPECT_EQ(raw[24], 5);
    EXPECT_EQ(raw[28], 0x0D);
    EXPECT_EQ(raw[32], 0xC9);
    TQVLPacketHeader back;
    ASSERT_TRUE(ReadPacketHeader(raw, sizeof raw, back));
    EXPECT_EQ(back.Crc32, header.Crc32);
    EXPECT_EQ(back.ConnectionID, header.ConnectionID);
    EXPECT_EQ(back.SessionID, header.SessionID);
    EXPECT_EQ(back.PacketNo, header.PacketNo);
    EXPECT_EQ(back.ControlCode, -55);
    // A refused read must leave the caller's header as it was.
    TQVLPacketHeader untouched;
    EXPECT_FALSE(ReadPacketHeader(raw, 32, untouched));
    EXPECT_EQ(untouched.DestinationID, 0);
    int32_t destination = 0;
    // The destination lies in bytes 8 to 11, so 12 bytes are enough to route a packet before its
    // whole header is there, and 11 are not.
    EXPECT_FALSE(ReadPacketDestinationID(raw, 11, destination));
    ASSERT_TRUE(ReadPacketDestinationID(raw, 12, destination));
    EXPECT_EQ(destination, 21);
}

TEST(PacketCutting, CountsFlagsAndJoinsBack) {
    // P = 1000 payload bytes per packet.
    struct Case {
        size_t Size;
        size_t Packets;
    };
    // The sizes lie on both sides of each boundary: 1000 bytes still fit in one packet and 1001
    // need two. An empty buffer still makes one packet.
    for (const Case c : {Case{0, 1}, Case{1000, 1}, Case{1001, 2}, Case{2000, 2}, Case{2001, 3}}) {
        const auto buffer = Bytes(c.Size);
        for (int8_t code : {pccAnswer, pccCommand, pccMessage, pccMessageDone}) {
            const auto packets = CutBuffer(SampleHeader(code), buffer.data(), buffer.size(), 1033);
            ASSERT_EQ(packets.size(), c.Packets) << c.Size;
            EXPECT_EQ(PacketCountOf(c.Size, 1033), c.Packets);
            for (size_t k = 0; k < packets.size(); ++k) {
                TQVLPacketHeader header;
                ASSERT_TRUE(ReadPacketHeader(packets[k].data(), packets[k].size(), header));
                EXPECT_EQ(header.PacketNo, static_cast<int32_t>(k));
                EXPECT_EQ(header.RequestID, 5);
                // The last packet is marked by adding 64 to its code, except for pccMessageDone,
                // which stays as it is. With 2001 bytes, packets 0 and 1 keep the code and packet
                // 2 carries the mark.
                const bool last = k + 1 == packets.size();
                const int8_t expected =
                    last && code != pccMessageDone ? static_cast<int8_t>(code + 64) : code;
                EXPECT_EQ(header.ControlCode, expected) << c.Size << " " << k;
                EXPECT_LE(packets[k].size(), 1033u);
            }
            EXPECT_EQ(JoinPackets(packets), buffer) << c.Size;
        }
    }
}

TEST(PacketCutting, RefusesAPacketSizeThatCannotCarryTheBuffer) {
    const auto buffer = Bytes(10);
    EXPECT_EQ(NativeErrorOf([&] { CutBuffer(SampleHeader(pccCommand), buffer.data(), 10, 32); }),
              40020);
    // 33 bytes carry a header only: enough for an empty buffer, never for a byte.
    EXPECT_EQ(CutBuffer(SampleHeader(pccCommand), nullptr, 0, 33).size(), 1u);
    EXPECT_EQ(NativeErrorOf([&] { CutBuffer(SampleHeader(pccCommand), buffer.data(), 10, 33); }),
              40020);
    // 34 bytes: one payload byte per packet.
    EXPECT_EQ(CutBuffer(SampleHeader(pccCommand), buffer.data(), 10, 34).size(), 10u);
}

TEST(PacketJoining, RefusesAPacketShorterThanItsHeader) {
    // The first packet is exactly one header long and acceptable, so the error comes from the
    // second one.
    std::vector<std::vector<uint8_t>> packets = {std::vector<uint8_t>(33), std::vector<uint8_t>(5)};
    EXPECT_EQ(NativeErrorOf([&] { JoinPackets(packets); }), 50480);
}

TEST(ControlCodes, EveryCodeIsClassifiedAtBothReaders) {
    using K = TQVLPacketKind;
    const std::set<int> control = {7, -1, -2, -3, -4, -5, -55};
    const std::set<int> message = {3, 67};
    std::set<int> clientData = {0, 2, 10, 31, 32, 64, 65, 66};
    std::set<int> serverData = {0, 1, 4, 5, 6, 10, 31, 32};
    // Codes from 64 up count as data for both readers except 67, which is a message. 64 to 66 are
    // already in the client's list above.
    for (int c = 64; c <= 127; ++c) {
        if (c >= 68) clientData.insert(c);
        if (c != 67) serverData.insert(c);
    }
    // The counter is an int because an int8_t cannot reach 128, and the loop would not end.
    for (int c = -128; c <= 127; ++c) {
        const auto code = static_cast<int8_t>(c);
        const K expectedClient = control.count(c)      ? K::Control
                                 : message.count(c)    ? K::Message
                                 : clientData.count(c) ? K::Data
                                                       : K::Unknown;
        const K expectedServer = control.count(c)      ? K::Control
                                 : message.count(c)    ? K::Message
                                 : serverData.count(c) ? K::Data
                                                       : K::Unknown;
        EXPECT_EQ(ClientPacketKind(code), expectedClient) << c;
        EXPECT_EQ(ServerPacketKind(code), expectedServer) << c;
    }
    try {
        // -6 is the first value below the run of control codes from -1 to -5.
        RaiseUnknownControlCode(-6);
        FAIL();
    } catch (const EQVLException& e) {
        EXPECT_EQ(e.NativeError(), 40022);
        // rfind with position 0 can match at the start alone, so this tests how the text begins
        // and leaves the rest of it open.
        EXPECT_EQ(std::string(e.what()).rfind("Unknown control code: -6.", 0), 0u) << e.what();
    }
}

} // namespace
} // namespace qvl
