/*
 * Puts a packet behind its length for sending and cuts a received stream back into packets. Feed
 * fills the prefix, then the packet, and keeps both between calls, so one read may hold part of a
 * frame or several frames. Packets completed before a bad length stay in the output although that
 * call returns false.
 */
#include "net/socket/tcp_frame_reader.h"

#include <algorithm>
#include <cstring>

#include "net/packet/packet_format.h"
#include "platform/endian.h"

namespace qvl {

std::vector<uint8_t> FramePacket(const uint8_t* Packet, size_t Size) {
    std::vector<uint8_t> frame(TCPFramePrefixSize + Size);
    StoreLE<uint32_t>(frame.data(), static_cast<uint32_t>(Size));
    if (Size > 0) std::memcpy(frame.data() + TCPFramePrefixSize, Packet, Size);
    return frame;
}

TQVLTCPFrameReader::TQVLTCPFrameReader(uint32_t MaxFrameLength) noexcept
    : FMaxFrameLength(MaxFrameLength) {}

bool TQVLTCPFrameReader::Feed(const uint8_t* Data, size_t Size,
                              std::vector<std::vector<uint8_t>>& Packets) {
    if (FFailed) return false;
    while (Size > 0) {
        if (FPrefixBytes < TCPFramePrefixSize) {
            const size_t take = std::min(Size, TCPFramePrefixSize - FPrefixBytes);
            std::memcpy(FPrefix + FPrefixBytes, Data, take);
            FPrefixBytes += take;
            Data += take;
            Size -= take;
            // The bytes ran out inside the prefix; the next call goes on from FPrefixBytes.
            if (FPrefixBytes < TCPFramePrefixSize) break;
            // The length is checked before a byte of the packet is held.
            FLength = LoadLE<uint32_t>(FPrefix);
            if (FLength < static_cast<uint32_t>(PacketHeaderSize) || FLength > FMaxFrameLength) {
                FFailed = true;
                // A failed stream no longer counts as mid-frame.
                FPrefixBytes = 0;
                return false;
            }
            FPacket.clear();
        }
        // The packet grows with the bytes that come, never ahead of them.
        const size_t take = std::min(Size, static_cast<size_t>(FLength) - FPacket.size());
        FPacket.insert(FPacket.end(), Data, Data + take);
        Data += take;
        Size -= take;
        if (FPacket.size() == FLength) {
            Packets.push_back(std::move(FPacket));
            // A moved-from vector has no promised content, and the next frame counts from this
            // size.
            FPacket = {};
            FPrefixBytes = 0;
        }
    }
    return true;
}

} // namespace qvl
