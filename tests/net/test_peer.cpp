#include "net/test_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "platform/endian.h"

namespace qvl::test {

namespace {

sockaddr_in Loopback(int32_t Port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(Port));
    return address;
}

} // namespace

TQVLTestPeer::TQVLTestPeer(int Socket, bool TCP) : FSocket(Socket), FTCP(TCP) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(FSocket, reinterpret_cast<sockaddr*>(&local), &length) == 0)
        FPort = ntohs(local.sin_port);
}

TQVLTestPeer::TQVLTestPeer(TQVLTestPeer&& Other) noexcept
    : FSocket(Other.FSocket), FTCP(Other.FTCP), FPort(Other.FPort), FReader(Other.FReader),
      FPending(std::move(Other.FPending)), FLog(std::move(Other.FLog)) {
    Other.FSocket = -1;
}

TQVLTestPeer::~TQVLTestPeer() {
    if (FSocket >= 0) close(FSocket);
}

TQVLTestPeer TQVLTestPeer::UDP() {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(0);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("test peer: cannot bind a UDP socket");
    return TQVLTestPeer(s, false);
}

TQVLTestPeer TQVLTestPeer::TCP(int32_t ServerPort) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(ServerPort);
    if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (s >= 0) close(s);
        throw std::runtime_error("test peer: cannot connect");
    }
    return TQVLTestPeer(s, true);
}

Block TQVLTestPeer::MakePacket(const TQVLPacketHeader& Header, const Block& Payload,
                               bool RightCrc) {
    Block packet(PacketHeaderSize + Payload.size());
    WritePacketHeader(Header, packet.data());
    std::copy(Payload.begin(), Payload.end(), packet.begin() + PacketHeaderSize);
    const uint32_t crc = PacketCrc32(packet.data(), packet.size());
    StoreLE<uint32_t>(packet.data(), RightCrc ? crc : ~crc);
    return packet;
}

void TQVLTestPeer::Note(const char* What, const Block& Bytes) {
    char line[96];
    std::snprintf(line, sizeof line, "%s %zu bytes", What, Bytes.size());
    FLog.emplace_back(line);
}

void TQVLTestPeer::Send(const Block& Packet, int32_t Port) {
    SendRaw(FTCP ? FramePacket(Packet.data(), Packet.size()) : Packet, Port);
}

void TQVLTestPeer::SendRaw(const Block& Bytes, int32_t Port) {
    Note("sent", Bytes);
    if (FTCP) {
        size_t done = 0;
        while (done < Bytes.size()) {
            const ssize_t n = send(FSocket, Bytes.data() + done, Bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
        return;
    }
    sockaddr_in target = Loopback(Port);
    sendto(FSocket, Bytes.data(), Bytes.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&target),
           sizeof target);
}

bool TQVLTestPeer::Receive(Block& Packet, int DeadlineMilliseconds) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(DeadlineMilliseconds);
    std::vector<uint8_t> buffer(65536);
    while (FPending.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) break;
        pollfd fd{FSocket, POLLIN, 0};
        if (poll(&fd, 1, static_cast<int>(left)) <= 0) continue;
        const ssize_t n = recv(FSocket, buffer.data(), buffer.size(), 0);
        if (n < 0) continue;
        if (!FTCP) {
            FPending.emplace_back(buffer.begin(), buffer.begin() + n);
            break;
        }
        if (n == 0 || !FReader.Feed(buffer.data(), static_cast<size_t>(n), FPending)) break;
    }
    if (FPending.empty()) {
        FLog.emplace_back("received nothing");
        return false;
    }
    Packet = std::move(FPending.front());
    FPending.erase(FPending.begin());
    Note("received", Packet);
    return true;
}

void TQVLTestPeer::Reset() {
    if (FSocket < 0) return;
    linger hard{1, 0};
    setsockopt(FSocket, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(FSocket);
    FSocket = -1;
    FLog.emplace_back("reset");
}

} // namespace qvl::test
