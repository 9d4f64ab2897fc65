// The socket-level readers: the TCP frame reader (a received stream read whole and read in
// chunks) and the UDP socket's reader of its error queue.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <sys/socket.h>

#include "fuzz/readers.h"
#include "net/packet/packet_format.h"
#include "net/socket/tcp_frame_reader.h"
#include "net/socket/udp_socket.h"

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

// Input: byte 0 gives the length of the address (at most the rest), then the address bytes,
// then the control bytes, each range copied to a buffer of exactly its size (so a read past it
// is a sanitizer report). Every report names a port and one of the three errors; at most one
// report fits in each control header.
bool RunErrorQueueMessage(const uint8_t* Data, size_t Size) {
    if (Size == 0) return false;
    const size_t nameLength = std::min<size_t>(Data[0], Size - 1);
    const Bytes name(Data + 1, Data + 1 + nameLength);
    const Bytes control(Data + 1 + nameLength, Data + Size);
    const std::vector<TQVLUndelivered> reports = ReadErrorQueueMessage(
        control.empty() ? nullptr : control.data(), control.size(),
        name.empty() ? nullptr : name.data(), name.size());
    if (reports.size() > control.size() / sizeof(cmsghdr))
        throw std::logic_error("more reports than control headers");
    for (const TQVLUndelivered& u : reports)
        if (u.Port < 0 || u.Port > 65535 ||
            (u.Errno != ECONNREFUSED && u.Errno != EHOSTUNREACH && u.Errno != ENETUNREACH))
            throw std::logic_error("error queue report out of range");
    return !reports.empty();
}

// A message as the system writes it: the destination 127.0.0.1:9, then a report of each kind
// (a refusal, then a local error that is not told).
std::vector<Bytes> SeedErrorQueueMessage() {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Bytes seed{static_cast<uint8_t>(sizeof to)};
    const auto* name = reinterpret_cast<const uint8_t*>(&to);
    seed.insert(seed.end(), name, name + sizeof to);
    for (const auto& [origin, code] : {std::pair<uint8_t, int>{SO_EE_ORIGIN_ICMP, ECONNREFUSED},
                                       std::pair<uint8_t, int>{SO_EE_ORIGIN_LOCAL, EMSGSIZE}}) {
        Bytes message(CMSG_SPACE(sizeof(sock_extended_err)), 0);
        cmsghdr header{};
        header.cmsg_len = CMSG_LEN(sizeof(sock_extended_err));
        header.cmsg_level = IPPROTO_IP;
        header.cmsg_type = IP_RECVERR;
        sock_extended_err error{};
        error.ee_errno = static_cast<uint32_t>(code);
        error.ee_origin = origin;
        std::memcpy(message.data(), &header, sizeof header);
        std::memcpy(message.data() + CMSG_LEN(0), &error, sizeof error);
        seed.insert(seed.end(), message.begin(), message.end());
    }
    return {seed};
}

} // namespace qvl::fuzz
