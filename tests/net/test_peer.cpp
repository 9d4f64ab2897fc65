/*
 * Drives a server at packet level over the loopback. The test peer owns one socket, builds packets
 * with their checksum, frames them on TCP and queues received packets until they are asked for.
 * The reliable client works through such a peer: Connect has to succeed first, as it sets the
 * session ID that later headers carry and starts the request numbers at 1; Command and Disconnect
 * then resend and acknowledge until their deadline. The loss proxy relays UDP datagrams on a
 * thread of its own, which drops, copies and delays them.
 */
#include "net/test_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <thread>
#include <stdexcept>

#include "net/server_side/connect_handshake.h"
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

// Takes ownership of the socket. The port is asked back from the system, which may have chosen it;
// if getsockname fails, FPort stays 0.
TQVLTestPeer::TQVLTestPeer(int Socket, bool TCP) : FSocket(Socket), FTCP(TCP) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(FSocket, reinterpret_cast<sockaddr*>(&local), &length) == 0)
        FPort = ntohs(local.sin_port);
}

TQVLTestPeer::TQVLTestPeer(TQVLTestPeer&& Other) noexcept
    : FSocket(Other.FSocket), FTCP(Other.FTCP), FPort(Other.FPort), FReader(Other.FReader),
      FPending(std::move(Other.FPending)), FLog(std::move(Other.FLog)) {
    // The moved-from peer gives up the descriptor: its destructor would otherwise close the socket
    // that the new peer now uses.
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

std::optional<TQVLTestPeer> TQVLTestPeer::TryTCP(int32_t ServerPort, int32_t LocalPort) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local = Loopback(LocalPort);
    sockaddr_in address = Loopback(ServerPort);
    if (s < 0 ||
        (LocalPort != 0 && bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) ||
        connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // close may overwrite errno, and TCP() puts the reason of the failed bind or connect into
        // its exception.
        const int error = errno;
        if (s >= 0) close(s);
        errno = error;
        return std::nullopt;
    }
    // A packet goes out in one write and the server waits for it: no delayed small writes.
    const int on = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return TQVLTestPeer(s, true);
}

TQVLTestPeer TQVLTestPeer::TCP(int32_t ServerPort, int32_t LocalPort) {
    std::optional<TQVLTestPeer> peer = TryTCP(ServerPort, LocalPort);
    if (!peer)
        throw std::runtime_error(std::string("test peer: cannot connect: ") + std::strerror(errno));
    return std::move(*peer);
}

// Tries up to 200 random ports: a draw of 12345 gives 20000 + 2345 = 22345. A port in use makes
// TryTCP return empty and the next draw follows. A refused connect uses up attempts too, so it
// ends in the same exception.
TQVLTestPeer TQVLTestPeer::TCPFromOwnPort(int32_t ServerPort) {
    // Ports 20000 to 29999 lie below the usual range given out to connects (32768 up).
    std::minstd_rand random(static_cast<uint32_t>(
        std::chrono::steady_clock::now().time_since_epoch().count()));
    for (int attempt = 0; attempt < 200; ++attempt)
        if (std::optional<TQVLTestPeer> peer =
                TryTCP(ServerPort, 20000 + static_cast<int32_t>(random() % 10000)))
            return std::move(*peer);
    throw std::runtime_error("test peer: no free port of its own");
}

Block TQVLTestPeer::MakePacket(const TQVLPacketHeader& Header, const Block& Payload,
                               bool RightCrc) {
    Block packet(PacketHeaderSize + Payload.size());
    WritePacketHeader(Header, packet.data());
    std::copy(Payload.begin(), Payload.end(), packet.begin() + PacketHeaderSize);
    // Computed when header and payload are in place, then stored little-endian in the first four
    // bytes. The wrong checksum is the complement, which differs from the right one in every bit
    // and so cannot match by chance.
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
            // send may take only part of the bytes, so the loop goes on from where it stopped.
            // With MSG_NOSIGNAL a connection closed by the other side gives an error; without it
            // SIGPIPE would end the test program.
            const ssize_t n = send(FSocket, Bytes.data() + done, Bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) {
                FEnded = true;
                return;
            }
            done += static_cast<size_t>(n);
        }
        return;
    }
    sockaddr_in target = Loopback(Port);
    sendto(FSocket, Bytes.data(), Bytes.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&target),
           sizeof target);
}

// Hands out the oldest queued packet and reads the socket only while none is queued. Packets
// beyond the first stay in FPending for the next calls, so one already there is returned even with
// a deadline of 0.
bool TQVLTestPeer::Receive(Block& Packet, int DeadlineMilliseconds) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(DeadlineMilliseconds);
    std::vector<uint8_t> buffer(65536);
    while (FPending.empty()) {
        // The time left is computed anew on each pass, so a wake without a whole packet does not
        // extend the deadline. Whole milliseconds count: 0.6 ms left becomes 0 and ends the wait.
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
        // On TCP a read of 0 bytes is the end of the stream, while on UDP it is an empty datagram,
        // which is why UDP is handled first. A refusal by the frame reader ends the stream too.
        if (n == 0 || !FReader.Feed(buffer.data(), static_cast<size_t>(n), FPending)) {
            FEnded = true;
            break;
        }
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

// A partly received frame and queued packets belong to the old connection, so reader and queue
// start afresh. FEnded is cleared only once the new connection stands; after a failure Connect
// therefore still sees Ended(), pauses and tries again. The local port may change, as none is
// bound.
bool TQVLTestPeer::Reconnect(int32_t ServerPort) {
    if (!FTCP) return false;
    if (FSocket >= 0) close(FSocket);
    FSocket = -1;
    FReader = TQVLTCPFrameReader(1u << 30);
    FPending.clear();
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(ServerPort);
    if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (s >= 0) close(s);
        return false;
    }
    const int on = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    FSocket = s;
    FEnded = false;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(FSocket, reinterpret_cast<sockaddr*>(&local), &length) == 0)
        FPort = ntohs(local.sin_port);
    FLog.emplace_back("reconnected");
    return true;
}

void TQVLTestPeer::Reset() {
    if (FSocket < 0) return;
    // With lingering on and a time of 0, close drops unsent data and resets the connection instead
    // of ending it in the normal way.
    linger hard{1, 0};
    setsockopt(FSocket, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(FSocket);
    FSocket = -1;
    FLog.emplace_back("reset");
}

} // namespace qvl::test

// ---- the reliable client and the loss proxy ------------------------------------------------

namespace qvl::test {

TQVLReliableClient::TQVLReliableClient(int32_t ServerID, int32_t ServerPort, int32_t SourceID,
                                       int32_t ClientSession, int ResendMilliseconds, bool TCP,
                                       int32_t PacketSize)
    : FPeer(TCP ? TQVLTestPeer::TCP(ServerPort) : TQVLTestPeer::UDP()), FServerID(ServerID),
      FServerPort(ServerPort), FSourceID(SourceID), FClientSession(ClientSession),
      FResend(ResendMilliseconds), FTCP(TCP), FPacketSize(PacketSize) {}

TQVLPacketHeader TQVLReliableClient::Header(int32_t RequestID, int8_t Code,
                                            int32_t PacketNo) const {
    return MakeHeader(ClientPacketSignature, FServerID, FSourceID, 5, FSessionID, RequestID, Code,
                      PacketNo);
}

void TQVLReliableClient::SendHeader(int32_t RequestID, int8_t Code, int32_t PacketNo) {
    FPeer.Send(TQVLTestPeer::MakePacket(Header(RequestID, Code, PacketNo), {}), FServerPort);
}

// Repeats the request after each FResend milliseconds of silence until the answer or the deadline
// comes. The request carries the client's own session number; the answer brings the session ID
// used from then on.
bool TQVLReliableClient::Connect(int DeadlineMilliseconds) {
    TQVLConnectRequest r;
    r.PacketSize = FPacketSize;
    r.Protocol = FTCP ? qvlTCP : qvlUDP;
    r.Application = "reliable";
    const Block request = BuildConnectRequest(r);
    TQVLPacketHeader h = Header(0, pccConnect + pccLastPacket);
    h.SessionID = FClientSession;
    Block packet = TQVLTestPeer::MakePacket(h, request);
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(DeadlineMilliseconds);
    while (std::chrono::steady_clock::now() < end) {
        // A server closes a TCP connection over which no session connected in time (its
        // pending connects were at their limit meanwhile): the client connects again.
        if (FTCP && FPeer.Ended()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(FResend));
            if (!FPeer.Reconnect(FServerPort)) continue;
        }
        FPeer.Send(packet, FServerPort);
        Block in;
        while (FPeer.Receive(in, FResend)) {
            TQVLPacketHeader a;
            if (!ReadPacketHeader(in.data(), in.size(), a)) continue;
            if (a.ControlCode == pccCommandReceived && a.RequestID > 0 &&
                a.SessionID == FClientSession) {
                // The server wants the return address proven: the request carries its token.
                h.RequestID = a.RequestID;
                // The stored packet is replaced as well, so that resends from the outer loop carry
                // the token too.
                packet = TQVLTestPeer::MakePacket(h, request);
                FPeer.Send(packet, FServerPort);
                continue;
            }
            // At least 12 payload bytes are needed, because the session ID is copied from payload
            // bytes 8 to 11.
            if (a.ControlCode == pccConnectAnswer + pccLastPacket &&
                in.size() >= static_cast<size_t>(PacketHeaderSize) + 12) {
                std::memcpy(&FSessionID, in.data() + PacketHeaderSize + 8, 4);
                // Commands count from 1, so a request above 1 tells Command that there is an
                // earlier answer to acknowledge.
                FRequest = 1;
                return true;
            }
        }
    }
    return false;
}

// One request is under way at a time. FRequest moves on only when the answer is complete; a failed
// call leaves the number unchanged.
bool TQVLReliableClient::Command(const Block& Body, Block& Answer, int DeadlineMilliseconds) {
    const int32_t request = FRequest;
    const size_t room = static_cast<size_t>(FPacketSize - PacketHeaderSize);
    std::vector<Block> packets;
    // Cuts the body into pieces of room bytes, numbered from 0. With a room of 1000, 2500 bytes
    // become 1000, 1000 and 500, the third marked last as 2000 + 1000 >= 2500. An empty body still
    // gives one packet, which packets.back() below relies on. FPacketSize must be larger than the
    // header.
    for (size_t at = 0; at < Body.size() || packets.empty(); at += room) {
        const size_t n = std::min(room, Body.size() - std::min(at, Body.size()));
        const bool last = at + room >= Body.size();
        packets.push_back(TQVLTestPeer::MakePacket(
            Header(request, static_cast<int8_t>(pccCommand + (last ? pccLastPacket : 0)),
                   static_cast<int32_t>(packets.size())),
            Block(Body.begin() + static_cast<std::ptrdiff_t>(std::min(at, Body.size())),
                  Body.begin() + static_cast<std::ptrdiff_t>(std::min(at, Body.size()) + n))));
        if (last) break;
    }
    // The last answer's acknowledgement goes again with the command: a lost one would keep the
    // server waiting for it, and the command put aside, until a resend time has passed.
    if (request > 1) SendHeader(request - 1, pccCommandReceived);
    for (const auto& p : packets) FPeer.Send(p, FServerPort);
    bool acked = false;
    // Stays -1 until the answer's last packet tells the count: number 4 means 5 packets. The map
    // sorts the pieces by number and holds a repeated one once, so its size can be compared with
    // total.
    int32_t total = -1;
    std::map<int32_t, Block> slots;
    // The answer's holes are asked for as soon as its last packet shows them, then again
    // whenever the server stays silent for a resend time.
    auto askHoles = [&] {
        // With packets 0, 2 and 4 of 5 received, this asks for 1 and 3.
        for (int32_t i = 0; i < total; ++i)
            if (slots.count(i) == 0) SendHeader(request, pccResendCommandPacket, i);
    };
    // A time one hour back lets the first request for holes go out at once; later ones keep
    // FResend apart.
    auto asked = std::chrono::steady_clock::now() - std::chrono::hours(1);
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(DeadlineMilliseconds);
    while (std::chrono::steady_clock::now() < end) {
        Block in;
        if (!FPeer.Receive(in, FResend)) {
            if (!acked) {
                // The last answer's acknowledgement may have been lost: the server may still
                // wait for it and hold this command back, so it goes again too.
                if (request > 1) SendHeader(request - 1, pccCommandReceived);
                // Only the last packet is repeated; others go again when the server asks for them
                // with pccResendCommandPacket.
                FPeer.Send(packets.back(), FServerPort);
            } else if (total > 0) {
                askHoles();
                asked = std::chrono::steady_clock::now();
            }
            continue;
        }
        TQVLPacketHeader h;
        if (!ReadPacketHeader(in.data(), in.size(), h) || h.SessionID != FSessionID) continue;
        const int8_t code = h.ControlCode;
        if (code == pccPing) {
            SendHeader(0, pccPing);
        } else if (code == pccCommandReceived && h.RequestID == request) {
            acked = true;
        } else if (code == pccResendCommandPacket && h.RequestID == request) {
            if (h.PacketNo >= 0 && static_cast<size_t>(h.PacketNo) < packets.size())
                FPeer.Send(packets[static_cast<size_t>(h.PacketNo)], FServerPort);
        } else if (code == pccAnswer || code == pccAnswer + pccLastPacket) {
            // An answer to an earlier request is acknowledged again but its bytes are discarded,
            // so that a late repeat cannot mix into the current answer.
            if (h.RequestID < request) {
                SendHeader(h.RequestID, pccCommandReceived); // a stale answer
                continue;
            }
            if (h.RequestID != request) continue;
            acked = true;
            slots[h.PacketNo] = Block(in.begin() + PacketHeaderSize, in.end());
            if (code == pccAnswer + pccLastPacket) total = h.PacketNo + 1;
            if (total > 0 && static_cast<int32_t>(slots.size()) == total) {
                SendHeader(request, pccCommandReceived);
                Answer.clear();
                for (auto& [no, bytes] : slots) Answer.insert(Answer.end(), bytes.begin(), bytes.end());
                ++FRequest;
                return true;
            }
            if (total > 0 && std::chrono::steady_clock::now() - asked >=
                                 std::chrono::milliseconds(FResend)) {
                askHoles();
                asked = std::chrono::steady_clock::now();
            }
        } else if (code == pccDisconnect) {
            SendHeader(h.RequestID, pccCommandReceived);
            return false;
        }
    }
    return false;
}

// Success is either the acknowledgement of this request or the server's own disconnect. Other
// packets that arrive meanwhile are passed over unanswered.
bool TQVLReliableClient::Disconnect(int DeadlineMilliseconds) {
    if (FSessionID == 0) return false;
    const int32_t request = FRequest;
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(DeadlineMilliseconds);
    while (std::chrono::steady_clock::now() < end) {
        SendHeader(request, pccDisconnect);
        Block in;
        while (FPeer.Receive(in, FResend)) {
            TQVLPacketHeader h;
            if (!ReadPacketHeader(in.data(), in.size(), h) || h.SessionID != FSessionID) continue;
            if (h.ControlCode == pccCommandReceived && h.RequestID == request) {
                FSessionID = 0;
                return true;
            }
            // The server leaving first.
            if (h.ControlCode == pccDisconnect) {
                // Acknowledged before the ID is cleared, because the header takes its session from
                // FSessionID.
                SendHeader(h.RequestID, pccCommandReceived);
                FSessionID = 0;
                return true;
            }
        }
    }
    return false;
}

// State of the relay thread. Once it runs, Stop is the one field that the owner still writes,
// hence the atomic. Due is sorted by sending time, its bool telling whether the datagram goes to
// the client; several may fall due at the same moment, so it is a multimap.
struct TQVLLossProxy::TImpl {
    int Socket = -1;
    sockaddr_in Server{};
    sockaddr_in Client{};
    bool HaveClient = false;
    std::mt19937 Random;
    double Drop, Duplicate;
    int MaxDelay;
    std::atomic<bool> Stop{false};
    std::thread Thread;
    std::multimap<std::chrono::steady_clock::time_point, std::pair<bool, Block>> Due;
};

TQVLLossProxy::TQVLLossProxy(int32_t ServerPort, uint32_t Seed, double Drop, double Duplicate,
                             int MaxDelayMilliseconds)
    : FImpl(new TImpl) {
    FImpl->Random.seed(Seed);
    FImpl->Drop = Drop;
    FImpl->Duplicate = Duplicate;
    FImpl->MaxDelay = MaxDelayMilliseconds;
    FImpl->Socket = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(FImpl->Socket, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(FImpl->Socket, reinterpret_cast<sockaddr*>(&a), &len);
    FPort = ntohs(a.sin_port);
    FImpl->Server.sin_family = AF_INET;
    FImpl->Server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FImpl->Server.sin_port = htons(static_cast<uint16_t>(ServerPort));
    // Started last, since Run reads the fields set above without a lock.
    FImpl->Thread = std::thread([this] { Run(); });
}

TQVLLossProxy::~TQVLLossProxy() {
    // Run uses the socket and FImpl until join returns, so both are released after it. Datagrams
    // still waiting in Due are discarded.
    FImpl->Stop.store(true);
    FImpl->Thread.join();
    close(FImpl->Socket);
    delete FImpl;
}

void TQVLLossProxy::Run() {
    TImpl& m = *FImpl;
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    std::uniform_int_distribution<int> delay(0, std::max(m.MaxDelay, 0));
    std::vector<uint8_t> buffer(65536);
    // Stops when told; each pass waits at most 2 ms.
    while (!m.Stop.load()) {
        pollfd fd{m.Socket, POLLIN, 0};
        if (poll(&fd, 1, 2) > 0) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = recvfrom(m.Socket, buffer.data(), buffer.size(), 0,
                                       reinterpret_cast<sockaddr*>(&from), &len);
            if (n >= 0) {
                // Both ends are on the loopback, so the port alone tells the direction. The latest
                // sender from another port counts as the client.
                const bool toClient = from.sin_port == m.Server.sin_port;
                if (!toClient) {
                    m.Client = from;
                    m.HaveClient = true;
                }
                // The draw lies in [0, 1): a Drop of 0.25 loses draws below 0.25, and 0 loses
                // none.
                if (chance(m.Random) >= m.Drop) {
                    Block bytes(buffer.begin(), buffer.begin() + n);
                    const auto now = std::chrono::steady_clock::now();
                    const int copies = chance(m.Random) < m.Duplicate ? 2 : 1;
                    // Each copy draws its own delay, which changes the order: a datagram read at 0
                    // ms with delay 50 leaves after one read at 10 ms with delay 5.
                    for (int c = 0; c < copies; ++c)
                        m.Due.emplace(now + std::chrono::milliseconds(delay(m.Random)),
                                      std::make_pair(toClient, bytes));
                }
            }
        }
        const auto now = std::chrono::steady_clock::now();
        while (!m.Due.empty() && m.Due.begin()->first <= now) {
            auto& [toClient, bytes] = m.Due.begin()->second;
            if (!toClient || m.HaveClient) {
                const sockaddr_in& to = toClient ? m.Client : m.Server;
                sendto(m.Socket, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&to), sizeof to);
            }
            m.Due.erase(m.Due.begin());
        }
    }
}

} // namespace qvl::test
