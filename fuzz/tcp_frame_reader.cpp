// The TCP frame reader: a received stream read whole and read in chunks.
#include <algorithm>
#include <stdexcept>

#include "fuzz/readers.h"
#include "net/packet/packet_format.h"
#include "net/socket/tcp_frame_reader.h"

namespace qvl::fuzz {

namespace {

constexpr uint32_t FuzzMaxFrameLength = 4096;

struct TReadResult {
    std::vector<Bytes> Packets;
    bool Failed = false;
    bool operator==(const TReadResult&) const = default;
};

} // namespace

// Input: byte 0 gives n (its low four bits), the next n bytes give the chunk sizes (1 to 256,
// taken in turn), the rest is the stream. The chunked reading must yield exactly the packets of
// the whole reading and fail exactly when it fails. A failed stream is a clean close.
bool RunTCPFrameStream(const uint8_t* Data, size_t Size) {
    if (Size == 0) return false;
    const size_t n = std::min<size_t>(Data[0] & 0x0F, Size - 1);
    const uint8_t* sizes = Data + 1;
    const uint8_t* stream = Data + 1 + n;
    const size_t streamSize = Size - 1 - n;

    TReadResult whole;
    TQVLTCPFrameReader wholeReader(FuzzMaxFrameLength);
    whole.Failed = !wholeReader.Feed(stream, streamSize, whole.Packets);

    TReadResult chunked;
    TQVLTCPFrameReader chunkReader(FuzzMaxFrameLength);
    size_t at = 0;
    for (size_t i = 0; at < streamSize; ++i) {
        const size_t chunk = n == 0 ? 1 : static_cast<size_t>(sizes[i % n]) + 1;
        const size_t take = std::min(chunk, streamSize - at);
        if (!chunkReader.Feed(stream + at, take, chunked.Packets)) {
            chunked.Failed = true;
            break;
        }
        at += take;
        if (chunkReader.BufferedBytes() > TCPFramePrefixSize + FuzzMaxFrameLength)
            throw std::logic_error("frame reader holds more than one frame");
    }
    if (!(whole == chunked)) throw std::logic_error("chunked stream reads other packets");
    for (const auto& packet : whole.Packets)
        if (packet.size() < static_cast<size_t>(PacketHeaderSize) ||
            packet.size() > FuzzMaxFrameLength)
            throw std::logic_error("frame reader yields a packet outside its bounds");
    return !whole.Failed;
}

std::vector<Bytes> SeedTCPFrameStream() {
    Bytes seed = {3, 0, 6, 200};
    for (size_t size : {33u, 100u, 33u}) {
        Bytes packet(size, 0x5A);
        const Bytes frame = FramePacket(packet.data(), packet.size());
        seed.insert(seed.end(), frame.begin(), frame.end());
    }
    // Read byte by byte: no chunk sizes.
    Bytes bytewise = {0};
    Bytes packet(300, 0xC3);
    const Bytes frame = FramePacket(packet.data(), packet.size());
    bytewise.insert(bytewise.end(), frame.begin(), frame.end());
    return {seed, bytewise};
}

} // namespace qvl::fuzz
