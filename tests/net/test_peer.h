// A packet-level test peer on the loopback: a UDP socket, or a TCP connection that frames its
// packets by length. It sends any header (checksum right or wrong) with any payload, or raw
// bytes, and receives with a deadline; everything it sends and receives is logged.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "net/packet/packet_format.h"
#include "net/socket/tcp_frame_reader.h"

namespace qvl::test {

using Block = std::vector<uint8_t>;

// A header as a peer writes it: Signature names the side that sends.
inline TQVLPacketHeader MakeHeader(const char (&Signature)[4], int32_t DestinationID,
                                   int32_t SourceID, int32_t ConnectionID, int32_t SessionID,
                                   int32_t RequestID, int8_t Code, int32_t PacketNo) {
    TQVLPacketHeader h;
    std::memcpy(h.Signature, Signature, 4);
    h.DestinationID = DestinationID;
    h.SourceID = SourceID;
    h.ConnectionID = ConnectionID;
    h.SessionID = SessionID;
    h.RequestID = RequestID;
    h.PacketNo = PacketNo;
    h.ControlCode = Code;
    return h;
}

class TQVLTestPeer {
public:
    // A UDP peer bound to 127.0.0.1 on a free port.
    static TQVLTestPeer UDP();
    // A TCP peer connected to 127.0.0.1:ServerPort, from LocalPort when it is not 0.
    static TQVLTestPeer TCP(int32_t ServerPort, int32_t LocalPort = 0);
    // The same, empty when the port cannot be bound or the connect fails (another program
    // may hold a given port: tests running beside this one take ports of their own).
    static std::optional<TQVLTestPeer> TryTCP(int32_t ServerPort, int32_t LocalPort);
    // A TCP peer from a port below the system's range of ports given out to connects, so that
    // once it is let go, no other program's connect takes it before the test binds it again.
    static TQVLTestPeer TCPFromOwnPort(int32_t ServerPort);
    ~TQVLTestPeer();
    TQVLTestPeer(TQVLTestPeer&& Other) noexcept;
    TQVLTestPeer& operator=(TQVLTestPeer&&) = delete;

    int32_t LocalPort() const noexcept { return FPort; }
    bool IsTCP() const noexcept { return FTCP; }

    // The header, its checksum (right, or deliberately wrong) and the payload.
    static Block MakePacket(const TQVLPacketHeader& Header, const Block& Payload,
                            bool RightCrc = true);
    // Sends a packet: one datagram to 127.0.0.1:Port (UDP), or one frame (TCP, Port unused).
    void Send(const Block& Packet, int32_t Port = 0);
    // Sends the bytes as they are: a datagram, or bytes on the stream with no frame.
    void SendRaw(const Block& Bytes, int32_t Port = 0);
    // The next packet within DeadlineMilliseconds; False when none came (or the stream ended).
    bool Receive(Block& Packet, int DeadlineMilliseconds = 10000);
    // TCP: resets the connection (SO_LINGER 0).
    void Reset();
    // TCP: the server closed the connection (or a send on it failed).
    bool Ended() const noexcept { return FEnded; }
    // TCP: a new connection to 127.0.0.1:ServerPort in place of the old one, as a client
    // connects again after its server closed the connection; False when it cannot connect.
    bool Reconnect(int32_t ServerPort);
    const std::vector<std::string>& Log() const noexcept { return FLog; }

private:
    TQVLTestPeer(int Socket, bool TCP);
    void Note(const char* What, const Block& Bytes);

    int FSocket = -1;
    bool FTCP = false;
    bool FEnded = false;
    int32_t FPort = 0;
    TQVLTCPFrameReader FReader{1u << 30};
    std::vector<Block> FPending;
    std::vector<std::string> FLog;
};

} // namespace qvl::test

namespace qvl::test {

// The client side of the reliability rules over UDP (or a TCP connection), for tests and
// benchmarks: connects one session (no envelope: no compression, no encryption), sends commands
// cut into packets, repeats its last packet until acknowledged, serves the server's resend
// requests, collects the answer, asks for its holes and acknowledges it; acknowledges stale
// answers and answers pings.
class TQVLReliableClient {
public:
    TQVLReliableClient(int32_t ServerID, int32_t ServerPort, int32_t SourceID,
                       int32_t ClientSession, int ResendMilliseconds = 20, bool TCP = false,
                       int32_t PacketSize = 1400);
    bool Connect(int DeadlineMilliseconds = 10000);
    // Sends Body as the next command; True with the answer's bytes.
    bool Command(const Block& Body, Block& Answer, int DeadlineMilliseconds = 30000);
    // Tells the server the client leaves; True when it acknowledged within the deadline.
    bool Disconnect(int DeadlineMilliseconds = 5000);
    int32_t SessionID() const noexcept { return FSessionID; }

private:
    TQVLPacketHeader Header(int32_t RequestID, int8_t Code, int32_t PacketNo = 0) const;
    void SendHeader(int32_t RequestID, int8_t Code, int32_t PacketNo = 0);

    TQVLTestPeer FPeer;
    int32_t FServerID, FServerPort, FSourceID, FClientSession;
    int FResend;
    int32_t FSessionID = 0;
    int32_t FRequest = 0;
    bool FTCP = false;
    int32_t FPacketSize = 1400;
};

// A UDP relay on the loopback between one client and a server that drops, duplicates and
// delays (so reorders) datagrams, from a seeded generator.
class TQVLLossProxy {
public:
    TQVLLossProxy(int32_t ServerPort, uint32_t Seed, double Drop = 0.25, double Duplicate = 0.05,
                  int MaxDelayMilliseconds = 80);
    ~TQVLLossProxy();
    int32_t Port() const noexcept { return FPort; }

private:
    void Run();
    struct TImpl;
    TImpl* FImpl;
    int32_t FPort = 0;
};

} // namespace qvl::test
