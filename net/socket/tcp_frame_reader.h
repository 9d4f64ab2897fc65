// Packets on a TCP stream: each travels behind its 4-byte little-endian length (the packet's
// length, the prefix not counted). The reader of one connection collects bytes however the
// reads cut the stream and yields whole packets; a length outside 33 up to its limit fails the
// stream, and the connection is then closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qvl {

inline constexpr size_t TCPFramePrefixSize = 4;

// The prefix and the packet, ready for one send.
std::vector<uint8_t> FramePacket(const uint8_t* Packet, size_t Size);

class TQVLTCPFrameReader {
public:
    // MaxFrameLength: the largest packet accepted (the server's largest TCP packet size).
    explicit TQVLTCPFrameReader(uint32_t MaxFrameLength) noexcept;

    // Takes the next bytes of the stream and appends every packet they complete. False once
    // the stream has failed (a bad length); bytes given after that are ignored.
    bool Feed(const uint8_t* Data, size_t Size, std::vector<std::vector<uint8_t>>& Packets);

    bool Failed() const noexcept { return FFailed; }
    // True while a frame is partly read (its prefix or its packet).
    bool IsMidFrame() const noexcept { return FPrefixBytes > 0; }
    // Bytes held for the frame being read, the prefix included.
    size_t BufferedBytes() const noexcept { return FPrefixBytes + FPacket.size(); }
    uint32_t MaxFrameLength() const noexcept { return FMaxFrameLength; }

private:
    uint32_t FMaxFrameLength;
    bool FFailed = false;
    uint8_t FPrefix[TCPFramePrefixSize] = {};
    size_t FPrefixBytes = 0;
    uint32_t FLength = 0;
    std::vector<uint8_t> FPacket;
};

} // namespace qvl
